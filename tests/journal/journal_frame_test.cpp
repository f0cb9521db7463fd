// The frame of a journal command: the expiry purge before the body, the drain of queued attachment files after
// it, and what a body that ends abnormally leaves behind.
#include "journal/journal_frame.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "commands/command_fixture.hpp"
#include "journal/trash_purge.hpp"
#include "platform/file_lock.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::error_json;

class JournalFrameTest : public test::CommandFixture {
 protected:
  fs::path attachments() { return db().data_dir() / "attachments"; }

  // A thought with one attachment file on disk.
  std::string entry_with_file(std::string_view file_name) {
    const std::string id = ok("create_entry", R"({"input":{"kind":"thought"}})")["id"];
    std::ofstream(attachments() / std::string(file_name)) << "x";
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) VALUES ('" +
         std::string(file_name) + "', '" + id + "', 'image', '" + std::string(file_name) + "', 'image/png', 1, '', 0)");
    return id;
  }
  void trash(const std::string& id, std::int64_t age_ms) {
    exec("UPDATE entries SET deleted_at = " + std::to_string(clock.now_unix_ms() - age_ms) + " WHERE id = '" + id +
         "'");
  }
};

TEST_F(JournalFrameTest, ThePurgeRunsFirstAndItsFilesGoEvenWhenTheBodyFails) {
  const std::string old_entry = entry_with_file("old.png");
  const std::string young_entry = entry_with_file("young.png");
  trash(old_entry, TRASH_RETENTION_MS);
  trash(young_entry, TRASH_RETENTION_MS - 1);
  ASSERT_TRUE(fs::exists(attachments() / "old.png"));

  EXPECT_EQ(failure("create_entry", R"({"input":{"kind":"holiday"}})"),
            error_json("INVALID_INPUT", "unknown kind: holiday"));
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
  EXPECT_FALSE(fs::exists(attachments() / "old.png"));
  EXPECT_TRUE(fs::exists(attachments() / "young.png"));
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);

  // An argument that cannot be read runs nothing, not even the purge.
  clock.advance(1);
  EXPECT_EQ(failure("create_entry", R"({"input":{}})"), error_json("INVALID_INPUT", "json: missing field `kind`"));
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(ok("get_settings", "{}"), OrderedJson::object());
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
  EXPECT_FALSE(fs::exists(attachments() / "young.png"));
}

TEST_F(JournalFrameTest, QueuedFilesAreDrainedOnlyAfterSuccessOrAPurge) {
  std::ofstream(attachments() / "queued.png") << "x";
  exec("INSERT INTO attachment_deletes (file_name, attachment_id, entry_id) VALUES ('queued.png', 'a', 'e')");
  // Nothing purged and the body failed: the queue is left for later.
  failure("get_entry", R"({"id":"missing"})");
  EXPECT_TRUE(fs::exists(attachments() / "queued.png"));
  ok("get_settings", "{}");
  EXPECT_FALSE(fs::exists(attachments() / "queued.png"));
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
}

TEST_F(JournalFrameTest, ABodyThatThrowsPoisonsTheConnectionAndReleasesTheStorageLock) {
  EXPECT_THROW(run_journal_command(db(), clock, [](JournalContext&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The shared storage lock went with the frame: an exclusive lock is granted at once.
  {
    auto exclusive = lock_file(db().data_dir() / ".tw-storage.lock", LockMode::Exclusive, LockWait::NoWait);
    EXPECT_TRUE(exclusive);
  }
  EXPECT_EQ(failure("get_settings", "{}"), error_json("INTERNAL", "db mutex poisoned"));
}

TEST_F(JournalFrameTest, TheFrameAnswersItsOwnErrorsWithoutRunningTheBody) {
  bool ran = false;
  db().set_migrating();
  auto moving = run_journal_command(db(), clock, [&](JournalContext&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(moving);
  EXPECT_EQ(moving.error(), AppError::conflict("正在迁移数据目录或等待重启，请稍后再试。"));
  db().clear_migrating();

  // A purge that fails ends the command with its error.
  exec("CREATE TRIGGER refuse_purge BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT, 'no purge'); END");
  trash(entry_with_file("old.png"), TRASH_RETENTION_MS);
  auto purge_failed = run_journal_command(db(), clock, [&](JournalContext&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(purge_failed);
  EXPECT_EQ(purge_failed.error(), AppError::database("no purge"));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fs::exists(attachments() / "old.png"));
}

}  // namespace
}  // namespace tw
