// inspect_backup through the dispatcher: an archive the export wrote reads back to the same manifest and
// digest, no scratch generation outlives the call but the proven database kept for a restore (one at a time),
// and the live journal is left alone.
#include "commands/backup_inspect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "backup/backup_format.hpp"
#include "command_fixture.hpp"
#include "core/sha256.hpp"
#include "platform/paths.hpp"
#include "support/backup_archive.hpp"

namespace tw {
namespace {

using test::generation_folders;
using test::path_args;

namespace fs = std::filesystem;

constexpr std::string_view kAttachmentUuid = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
constexpr std::string_view kRemotePurged = "00000000-0000-7000-8000-000000000001";
constexpr std::string_view kRemoteLetter = "00000000-0000-7000-8000-000000000003";
constexpr std::string_view kSyncVersion = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kLetterId = "0190a1b2-c3d4-7e5f-8a6b-00000000001e";

class BackupInspectTest : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto final = final_path(out_dir.path());
    ASSERT_TRUE(final);
    out = *final;
    generations_before = generation_folders(db().data_dir());
  }

  // A journal with entries, a trashed one, an attachment file, a device id and cloud state that travels as
  // portable markers (a purged remote entry, a withheld placeholder letter with an attachment seal).
  void fill_journal() {
    ok("create_entry", R"({"input":{"kind":"thought","body":"hello"}})");
    const std::string trashed = ok("create_entry", R"({"input":{"kind":"memory","body":"gone"}})")["id"];
    exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
    const std::string file_name = std::string(kAttachmentUuid) + ".png";
    const std::string bytes = "PNG-BYTES";
    {
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      test::write_file(guard->attachments_dir() / file_name, bytes);
    }
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at, "
         "client_request_id) VALUES ('" + std::string(kAttachmentUuid) + "', '" + trashed + "', 'image', '" +
         file_name + "', 'image/png', " + std::to_string(bytes.size()) + ", '" + sha256_hex(bytes) +
         "', 1, 'request-key-1')");
    exec(R"(INSERT INTO settings (key, value, updated_at) VALUES ('deviceId', '"0190a1b2-0000-7000-8000-00000000dead"', 1))");
    const std::string unlock_at = std::to_string(kStart + 86'400'000);
    exec("INSERT INTO entries (id, dimension, kind, status, unlock_at, occurred_at, created_at, updated_at) VALUES ('" +
         std::string(kLetterId) + "', 'future', 'letter', 'sealed', " + unlock_at + ", 1, 1, 1)");
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_deleted_at, remote_purged_at) VALUES ('" +
         std::string(kRemotePurged) + "', 'local-1', 'thought', 100, 200)");
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind, withheld) VALUES ('" +
         std::string(kRemoteLetter) + "', '" + std::string(kLetterId) + "', 4, '" + std::string(kSyncVersion) +
         "', 'letter', 1)");
    exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES ('" +
         std::string(kLetterId) + "', '" + std::string(kRemoteLetter) + "', 2, " + unlock_at + ", 1)");
  }

  // The scratch generations an inspection left: none, or the one whose proven database is kept for a restore.
  std::set<std::string> scratch_left() {
    std::set<std::string> left;
    for (const std::string& name : generation_folders(db().data_dir())) {
      if (!generations_before.contains(name)) left.insert(name);
    }
    return left;
  }
  void expect_no_scratch_left() {
    const auto left = scratch_left();
    EXPECT_LE(left.size(), 1U);
    for (const std::string& name : left) {
      EXPECT_TRUE(app.proven_snapshots().keeps(db().data_dir() / name)) << name;
      EXPECT_EQ(test::read_file(db().data_dir() / name / "tarnwick.sqlite3").size(), kept_size) << name;
    }
  }

  test::TempDir out_dir;
  fs::path out;
  std::set<std::string> generations_before;
  std::size_t kept_size = 0;
};

TEST_F(BackupInspectTest, AnExportedArchiveInspectsToTheSameManifestAndDigest) {
  fill_journal();
  const fs::path archive = out / "journal.tarnwick";
  const Answer exported = call("export_backup", path_args(archive));
  ASSERT_TRUE(exported.resolved) << exported.json;
  const OrderedJson manifest = parse_ordered_json(exported.json)->at("manifest");
  EXPECT_EQ(manifest["entryCount"], 3);
  EXPECT_EQ(manifest["attachmentCount"], 1);

  // The journal moves on; the inspection reads the archive, not the live journal.
  ok("create_entry", R"({"input":{"kind":"thought","body":"later"}})");
  const Answer inspected = call("inspect_backup", path_args(archive));
  ASSERT_TRUE(inspected.resolved) << inspected.json;
  EXPECT_EQ(inspected.json, exported.json);
  EXPECT_EQ(scratch_left().size(), 1U);
  for (const auto& file : manifest["files"]) {
    if (file["path"] == "tarnwick.sqlite3") kept_size = file["sizeBytes"].get<std::size_t>();
  }
  expect_no_scratch_left();

  // An archive named in upper case, and one in the restore snapshots folder, are read as well.
  fs::copy_file(archive, out / "JOURNAL.TARNWICK");
  EXPECT_EQ(call("inspect_backup", path_args(out / "JOURNAL.TARNWICK")).json, exported.json);
  fs::create_directory(db().data_dir() / "restore-snapshots");
  fs::copy_file(archive, db().data_dir() / "restore-snapshots" / "before-restore-x.tarnwick");
  EXPECT_EQ(call("inspect_backup", path_args(db().data_dir() / "restore-snapshots" / "before-restore-x.tarnwick")).json,
            exported.json);
  expect_no_scratch_left();
}

TEST_F(BackupInspectTest, AFaultyArchiveLeavesNoScratchFolder) {
  ok("create_entry", R"({"input":{"kind":"thought","body":"hello"}})");
  const fs::path archive = out / "journal.tarnwick";
  ASSERT_TRUE(call("export_backup", path_args(archive)).resolved);
  std::string bytes = test::read_file(archive);
  // One byte of the snapshot's data changed: its CRC-32 and digest no longer match.
  bytes[200] = static_cast<char>(bytes[200] ^ 0x55);
  test::write_file(archive, bytes);
  const std::string error = failure("inspect_backup", path_args(archive));
  EXPECT_TRUE(error.starts_with(R"({"code":"INVALID_INPUT","message":"invalid backup: )")) << error;
  expect_no_scratch_left();

  test::write_file(archive, "not an archive");
  EXPECT_TRUE(failure("inspect_backup", path_args(archive)).starts_with(R"({"code":"INVALID_INPUT")"));
  expect_no_scratch_left();
}

TEST_F(BackupInspectTest, ArgumentsAndPathRules) {
  struct Case {
    const char* what;
    std::string args;
    std::string error;
  };
  const fs::path data_dir = db().data_dir();
  const Case cases[] = {
      {"a number", R"({"path":5})", test::error_json("INVALID_INPUT", "json: invalid type: integer `5`, expected a string")},
      {"no path", "{}", test::error_json("INVALID_INPUT", "json: invalid type: null, expected a string")},
      {"another extension", path_args(out / "journal.zip"),
       test::error_json("INVALID_INPUT", "select an absolute .tarnwick file path")},
      {"inside the data directory", path_args(data_dir / "x.tarnwick"),
       test::error_json("INVALID_INPUT", "backup paths must be outside the app data directory")},
      {"a folder", path_args(out / "folder.tarnwick"),
       test::error_json("INVALID_INPUT", "the backup path must be a regular file")},
  };
  fs::create_directory(out / "folder.tarnwick");
  for (const auto& c : cases) EXPECT_EQ(failure("inspect_backup", c.args), c.error) << c.what;

  const std::string missing = failure("inspect_backup", path_args(out / "missing.tarnwick"));
  EXPECT_TRUE(missing.starts_with(R"({"code":"IO","message":"io: )")) << missing;
  expect_no_scratch_left();
}

TEST_F(BackupInspectTest, RefusedWhileADirectoryMoveWaitsAndNeverTakesTheDbMutex) {
  ok("create_entry", R"({"input":{"kind":"thought","body":"hello"}})");
  const fs::path archive = out / "journal.tarnwick";
  const Answer exported = call("export_backup", path_args(archive));
  ASSERT_TRUE(exported.resolved);

  db().set_migrating();
  EXPECT_EQ(failure("inspect_backup", path_args(archive)),
            test::error_json("CONFLICT", "正在迁移数据目录或等待重启，请稍后再试。"));
  expect_no_scratch_left();
  db().clear_migrating();

  // With the connection mutex and a shared storage lock held elsewhere, the inspection still completes.
  auto shared = acquire_storage_lock(db().data_dir(), false);
  ASSERT_TRUE(shared);
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  ASSERT_TRUE(dispatch_command(app, "inspect_backup", CallArgs{*parse_json(path_args(archive)), false},
                               Responder([&](Answer a) { promise.set_value(std::move(a)); })));
  // A bound on a wait that must not block at all, not a timing assertion.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Answer inspected = answer.get();
  EXPECT_TRUE(inspected.resolved) << inspected.json;
  EXPECT_EQ(inspected.json, exported.json);
}

}  // namespace
}  // namespace tw
