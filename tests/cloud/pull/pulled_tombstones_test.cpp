// Pulled tombstones on a real journal: which local situations may follow the cloud's purge and which become a
// conflict, what the trash move and the map row look like afterwards, and the failures that end the whole apply.
#include "cloud/pull/pulled_tombstones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/command_fixture.hpp"
#include "support/image_samples.hpp"

namespace tw {
namespace {

const std::string kRemote = "0190f3a0-0000-7000-8000-0000000000c1";
const std::string kOtherRemote = "0190f3a0-0000-7000-8000-0000000000c2";
constexpr std::int64_t kPurgedAt = 1'700'000'900'000;

wire::Tombstone tombstone(const std::string& id, std::int64_t deleted_at, const std::string& kind = "thought") {
  return wire::Tombstone{id, kind, deleted_at, kPurgedAt};
}

class PulledTombstones : public test::CommandFixture {
 protected:
  std::string new_entry(const std::string& kind = "thought") {
    return ok("create_entry", R"({"input":{"kind":")" + kind + R"(","body":"b"}})")["id"];
  }

  // A map row as a clean earlier pull leaves it; `extra` sets further columns ("dirty = 1").
  void map(const std::string& remote, const std::string& local, const std::string& extra = "",
           const std::string& kind = "thought") {
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_revision, sync_version) VALUES ('" +
         remote + "', '" + local + "', '" + kind + "', 3, '0190f3a0-0000-7000-8000-0000000000f3')");
    if (!extra.empty()) exec("UPDATE cloud_entry_map SET " + extra + " WHERE remote_id = '" + remote + "'");
  }

  // Decides the tombstone in one transaction that commits when the decision succeeds.
  CloudResult<ApplyOutcome> apply(const wire::Tombstone& t) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return cloud_fail(CloudErrorCode::Io);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    auto outcome = apply_pulled_tombstone(guard->conn(), t);
    if (outcome) {
      EXPECT_TRUE(tx->commit());
    }
    return outcome;
  }

  std::string entry_state(const std::string& id) {
    return row("SELECT revision, updated_at, deleted_at FROM entries WHERE id = '" + id + "'");
  }
  std::string map_state(const std::string& remote) {
    return row("SELECT local_id, kind, remote_revision, sync_version IS NOT NULL, remote_deleted_at, "
               "remote_purged_at, dirty FROM cloud_entry_map WHERE remote_id = '" + remote + "'");
  }
};

TEST_F(PulledTombstones, AMappedCleanEntryIsPurgedWithWhatItHoldsAndTheMappingRecordsThePurge) {
  struct Case {
    std::string name;
    bool trashed_here;  // the entry already waits in this device's trash
  };
  const Case cases[] = {{"live entry", false}, {"entry in the trash", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local =
        ok("create_entry", R"({"input":{"kind":"dream","body":"private words","tags":["secret"]}})")["id"];
    const std::string remote = "0190f3a0-0000-7000-8000-00000000010" + std::to_string(n++);
    map(remote, local, "", "dream");
    Json source = {{"type", "bytes"}, {"bytes", test::png_image(4, 4)}, {"fileName", "a.png"}};
    const std::string attachment =
        ok("add_attachment", json_text(Json{{"input", Json{{"entryId", local}, {"source", source}}}}))["id"];
    const std::string file = row("SELECT file_name FROM attachments WHERE id = '" + attachment + "'");
    // A child under it, known to the cloud and clean: losing its parent follows the cloud, nothing to send.
    const std::string child = ok("create_entry", R"({"input":{"kind":"goal","parentId":")" + local + R"("}})")["id"];
    map("0190f3a0-0000-7000-8000-00000000020" + std::to_string(n), child, "", "goal");
    if (c.trashed_here) ok("delete_entry", R"({"id":")" + local + R"("})");
    exec("DELETE FROM cloud_outbox");
    exec("UPDATE cloud_entry_map SET dirty = 0");
    // A stray local tombstone of the entry must not outlive the cloud's purge.
    exec("INSERT INTO cloud_local_tombstones (id, kind, deleted_at) VALUES ('" + local + "', 'dream', 1)");

    auto outcome = apply(tombstone(remote, kStart + 5'000, "dream"));
    ASSERT_TRUE(outcome) << cloud_error_code_name(outcome.error().code);
    EXPECT_EQ(*outcome, ApplyOutcome::applied());
    EXPECT_EQ(entry_state(local), "none");
    for (const char* table : {"entry_tags", "attachments", "plan_steps"}) {
      EXPECT_EQ(count("SELECT count(*) FROM " + std::string(table) + " WHERE entry_id = '" + local + "'"), 0)
          << table;
    }
    EXPECT_EQ(row("SELECT file_name FROM attachment_deletes WHERE entry_id = '" + local + "'"), file);
    EXPECT_EQ(map_state(remote), local + "|dream|3|1|" + std::to_string(kStart + 5'000) + "|" +
                                     std::to_string(kPurgedAt) + "|0");
    EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
    EXPECT_EQ(row("SELECT e.parent_id, m.dirty FROM entries e JOIN cloud_entry_map m ON m.local_id = e.id "
                  "WHERE e.id = '" + child + "'"),
              "NULL|0");
    // The words are no longer found; the next journal command removes the files.
    EXPECT_EQ(ok("search", R"({"query":{"text":"private"}})").size(), 0u);
    EXPECT_EQ(ok("count_trash", "{}"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);

    // The same tombstone again: the purge is known, nothing moves.
    auto again = apply(tombstone(remote, kStart + 5'001, "dream"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ApplyOutcome::current());
  }
}

TEST_F(PulledTombstones, LocalStateTheCloudNeverSawBecomesATombstonedConflict) {
  struct Case {
    std::string name;
    std::string map_extra;   // how the entry is mapped under kRemote; "unmapped": not at all
    std::string entry_kind;  // the local entry's kind
    bool tombstone_of_local_id = false;  // the tombstone names the local id instead of kRemote
  };
  const Case cases[] = {
      {"unpushed local changes", "dirty = 1", "thought"},
      {"body kept back by the first import", "import_body_omitted = 1", "thought"},
      {"local kind differs", "", "dream"},
      {"local entry no map row binds", "unmapped", "thought", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_entry_map");
    const std::string local = new_entry(c.entry_kind);
    if (c.map_extra != "unmapped") map(kRemote, local, c.map_extra, c.entry_kind);
    const std::string before_map = map_state(kRemote);
    const std::string before_entry = entry_state(local);

    auto outcome = apply(tombstone(c.tombstone_of_local_id ? local : kRemote, kStart + 1));
    ASSERT_TRUE(outcome) << cloud_error_code_name(outcome.error().code);
    EXPECT_EQ(*outcome, ApplyOutcome::conflict(local, ConflictCode::Tombstoned));
    EXPECT_EQ(entry_state(local), before_entry);
    EXPECT_EQ(map_state(kRemote), before_map);
  }
}

TEST_F(PulledTombstones, AnIdBoundToAnotherCloudIdIsAConflictAboutThatId) {
  const std::string local = new_entry();
  map(kOtherRemote, local);
  auto outcome = apply(tombstone(local, kStart + 1));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ApplyOutcome::conflict(local, ConflictCode::Tombstoned));
  EXPECT_EQ(entry_state(local), "1|" + std::to_string(kStart) + "|NULL");
  EXPECT_EQ(map_state(local), "none");
}

TEST_F(PulledTombstones, WithoutALocalEntryOnlyTheMappingIsWritten) {
  // Never seen here: the mapping remembers the purge; a local tombstone of that id goes.
  exec("INSERT INTO cloud_local_tombstones (id, kind, deleted_at) VALUES ('" + kRemote + "', 'thought', 1)");
  auto fresh = apply(tombstone(kRemote, kStart + 1));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, ApplyOutcome::applied());
  EXPECT_EQ(map_state(kRemote),
            kRemote + "|thought|NULL|0|" + std::to_string(kStart + 1) + "|" + std::to_string(kPurgedAt) + "|0");
  EXPECT_EQ(row("SELECT count(*) FROM cloud_local_tombstones"), "0");
  EXPECT_EQ(row("SELECT count(*) FROM entries"), "0");

  // Mapped, but the local entry is already gone (even with local changes flagged): the mapping keeps its
  // revision and version and takes the purge.
  const std::string gone = new_entry();
  map(kOtherRemote, gone, "dirty = 1");
  ok("delete_entry", R"({"id":")" + gone + R"("})");
  ok("purge_entry", R"({"id":")" + gone + R"("})");
  ASSERT_EQ(row("SELECT count(*) FROM cloud_local_tombstones WHERE id = '" + gone + "'"), "1");
  auto outcome = apply(tombstone(kOtherRemote, kStart + 2));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ApplyOutcome::applied());
  EXPECT_EQ(map_state(kOtherRemote),
            gone + "|thought|3|1|" + std::to_string(kStart + 2) + "|" + std::to_string(kPurgedAt) + "|0");
  EXPECT_EQ(row("SELECT count(*) FROM cloud_local_tombstones WHERE id = '" + gone + "'"), "0");
}

TEST_F(PulledTombstones, FailuresEndTheWholeApply) {
  const std::string local = new_entry();
  map(kRemote, local);

  // A kind this journal does not know: the service's reply cannot be used.
  auto unknown = apply(tombstone(kRemote, kStart + 1, "memo"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (CloudError{CloudErrorCode::CloudReplyUnreadable, "无法读取云端响应，请稍后重试。"}));

  // The entry changed after it was read: the rows are not written.
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  auto stale = load_entry_row(guard->conn(), local);
  ASSERT_TRUE(stale);
  stale->revision = 7;
  auto written = apply_tombstone_rows(guard->conn(), tombstone(kRemote, kStart + 1), local, &*stale);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (CloudError{CloudErrorCode::Conflict, "账号资料已存在，请检查后重试。"}));

  auto broken = sql::Connection::open_in_memory();
  ASSERT_TRUE(broken);
  auto io = apply_pulled_tombstone(*broken, tombstone(kRemote, kStart + 1));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error(), (CloudError{CloudErrorCode::Io, "无法读取或保存本机的云同步数据。"}));
}

}  // namespace
}  // namespace tw
