// delete_entry, restore_entry and purge_entry through the dispatcher: the life of an entry from live to trashed
// to gone, the outbox operations of each step, the refusals, and the attachment files a purge removes (also
// when their removal failed the first time).
#include "commands/trash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/command_fixture.hpp"
#include "db/connection.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::error_json;

class Trash : public test::CommandFixture {
 protected:
  std::string create(std::string_view input) {
    return ok("create_entry", R"({"input":)" + std::string(input) + "}")["id"].get<std::string>();
  }
  static std::string id_arg(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
  std::string text(std::string_view sql) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard) << guard.error().display();
    if (!guard) return {};
    auto value = sql::query_opt_text(guard->conn(), sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().display();
    return value && *value ? **value : std::string("<null>");
  }
  // The op types queued for an entry in queue order.
  std::string queued_ops(std::string_view id) {
    return text("SELECT coalesce(group_concat(json_extract(action, '$.opType'), ' '), '') FROM (SELECT action FROM "
                "cloud_outbox WHERE local_id = '" + std::string(id) + "' ORDER BY seq)");
  }
  fs::path attachments_dir() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard) << guard.error().display();
    return guard ? guard->attachments_dir() : fs::path();
  }
  // An attachment row of the entry with its file on disk; answers the file's path.
  fs::path attach(std::string_view entry_id, std::string_view attachment_id) {
    const std::string file_name = std::string(attachment_id) + ".png";
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) VALUES ('" +
         std::string(attachment_id) + "', '" + std::string(entry_id) + "', 'image', '" + file_name +
         "', 'image/png', 4, 'x', " + std::to_string(kStart) + ")");
    const fs::path file = attachments_dir() / file_name;
    std::ofstream(file) << "png!";
    return file;
  }
};

TEST_F(Trash, DeleteRestorePurgeWithTheirOutboxOperations) {
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string dream = create(R"({"kind":"dream","title":"Sail"})");
  const std::string goal = create(R"({"kind":"goal","parentId":")" + dream + R"("})");
  const fs::path file = attach(dream, "0190f0e0-0000-7000-8000-00000000000a");

  // Trashing keeps the revision and leaves the child alone; a second delete changes nothing.
  clock.advance(1000);
  EXPECT_EQ(call("delete_entry", id_arg(dream)).json, "null");
  clock.advance(1000);
  EXPECT_EQ(call("delete_entry", id_arg(dream)).json, "null");
  EXPECT_EQ(count("SELECT deleted_at FROM entries WHERE id = '" + dream + "'"), kStart + 1000);
  EXPECT_EQ(count("SELECT updated_at FROM entries WHERE id = '" + dream + "'"), kStart + 1000);
  EXPECT_EQ(count("SELECT revision FROM entries WHERE id = '" + dream + "'"), 1);
  EXPECT_EQ(queued_ops(dream), "entry_create entry_delete");
  EXPECT_EQ(text("SELECT coalesce(parent_id, 'none') || (deleted_at IS NULL) FROM entries WHERE id = '" + goal + "'"),
            dream + "1");

  // Restoring answers the live entry; restoring it again changes nothing.
  clock.advance(1000);
  const OrderedJson restored = ok("restore_entry", id_arg(dream));
  EXPECT_TRUE(restored["deletedAt"].is_null());
  EXPECT_EQ(restored["updatedAt"], kStart + 3000);
  EXPECT_EQ(restored["children"].size(), 1u);
  clock.advance(1000);
  EXPECT_EQ(ok("restore_entry", id_arg(dream))["updatedAt"], kStart + 3000);
  EXPECT_EQ(queued_ops(dream), "entry_create entry_delete entry_restore");

  // Only trashed entries are purged.
  EXPECT_EQ(failure("purge_entry", id_arg(dream)), error_json("CONFLICT", "only trashed entries can be purged"));
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = '" + dream + "'"), 1);
  EXPECT_TRUE(fs::exists(file));

  ok("delete_entry", id_arg(dream));
  EXPECT_EQ(call("purge_entry", id_arg(dream)).json, "null");
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = '" + dream + "'"), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
  EXPECT_EQ(text("SELECT coalesce(parent_id, 'none') FROM entries WHERE id = '" + goal + "'"), "none");
  EXPECT_EQ(queued_ops(dream), "entry_create entry_delete entry_restore entry_delete entry_purge");
  EXPECT_EQ(text("SELECT json_extract(purge_draft, '$.title') || ' ' || json_extract(purge_draft, '$.id') FROM "
                 "cloud_outbox WHERE local_id = '" + dream + "' AND json_extract(action, '$.opType') = 'entry_purge'"),
            "Sail " + dream);

  // Gone for good: every command now reports the id as unknown.
  for (const char* command : {"delete_entry", "restore_entry", "purge_entry"}) {
    EXPECT_EQ(failure(command, id_arg(dream)), error_json("NOT_FOUND", "entry " + dream)) << command;
  }
}

TEST_F(Trash, AnUntrackedEntryQueuesItsHistoryWhenItIsFirstRestoredWhileTracked) {
  const std::string thought = create(R"({"kind":"thought"})");
  ok("delete_entry", id_arg(thought));
  EXPECT_EQ(queued_ops(thought), "");
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  ok("restore_entry", id_arg(thought));
  EXPECT_EQ(queued_ops(thought), "entry_create entry_delete entry_restore");
}

TEST_F(Trash, APurgedEntryLeavesNoTextInTheDatabaseFile) {
  // Without secure delete the purged row's text stayed readable in the file's free pages.
  const std::string secret = "purged-text-that-must-not-stay-7f3a9c";
  const std::string id = create(R"({"kind":"thought","title":")" + secret + R"(","body":")" + secret + R"("})");
  ASSERT_TRUE(call("delete_entry", id_arg(id)).resolved);
  ASSERT_TRUE(call("purge_entry", id_arg(id)).resolved);
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const fs::path file = attachments_dir().parent_path() / "tarnwick.sqlite3";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
}

TEST_F(Trash, RestoreRefusals) {
  // Another live page took the day meanwhile.
  const std::string input = R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})";
  const std::string old_page = ok("get_or_create_journal", input)["id"];
  ok("delete_entry", id_arg(old_page));
  const std::string new_page = ok("get_or_create_journal", input)["id"];
  EXPECT_NE(new_page, old_page);
  EXPECT_EQ(failure("restore_entry", id_arg(old_page)),
            error_json("CONFLICT", "a live journal page for 2023-11-14 already exists"));
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE deleted_at IS NOT NULL"), 1);

  // The cloud purged the entry: refused whether it is trashed or live.
  const std::string thought = create(R"({"kind":"thought"})");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_purged_at) VALUES ('r1', '" + thought +
       "', 'thought', 1)");
  EXPECT_EQ(failure("restore_entry", id_arg(thought)), error_json("CONFLICT", "此记录已在云端永久删除。"));
  ok("delete_entry", id_arg(thought));
  EXPECT_EQ(failure("restore_entry", id_arg(thought)), error_json("CONFLICT", "此记录已在云端永久删除。"));
}

TEST_F(Trash, APurgeWhoseFileRemovalFailedIsFinishedByTheNextPurge) {
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string memory = create(R"({"kind":"memory"})");
  const std::string other = create(R"({"kind":"memory"})");
  const fs::path stuck = attach(memory, "0190f0e0-0000-7000-8000-00000000000b");
  const fs::path loose = attach(memory, "0190f0e0-0000-7000-8000-00000000000c");
  const fs::path kept = attach(other, "0190f0e0-0000-7000-8000-00000000000d");
  ok("delete_entry", id_arg(memory));

  // A folder where a file should be cannot be unlinked: the entry is gone, that file stays queued.
  fs::remove(stuck);
  fs::create_directory(stuck);
  const Answer failed = call("purge_entry", id_arg(memory));
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(parse_json(failed.json).value().value("code", ""), "IO") << failed.json;
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = '" + memory + "'"), 0);
  EXPECT_FALSE(fs::exists(loose));
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes WHERE entry_id = '" + memory + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + memory +
                  "' AND json_extract(action, '$.opType') = 'entry_purge'"),
            1);

  // Still stuck: still IO, nothing queued twice.
  EXPECT_FALSE(call("purge_entry", id_arg(memory)).resolved);
  fs::remove(stuck);
  std::ofstream(stuck) << "png!";
  EXPECT_EQ(call("purge_entry", id_arg(memory)).json, "null");
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + memory +
                  "' AND json_extract(action, '$.opType') = 'entry_purge'"),
            1);
  EXPECT_TRUE(fs::exists(kept));

  // With nothing left to remove the id is simply unknown.
  EXPECT_EQ(failure("purge_entry", id_arg(memory)), error_json("NOT_FOUND", "entry " + memory));
}

}  // namespace
}  // namespace tw
