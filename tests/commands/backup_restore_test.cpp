// restore_backup through the dispatcher: the exported journal comes back in a new generation that the marker
// names and the Db uses at once, the previous data is retired, a safety backup of it stays; every refusal
// leaves the marker, the journal and the data directory's generations as they were.
#include "commands/backup_restore.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "core/sha256.hpp"
#include "db/migrate.hpp"
#include "platform/paths.hpp"
#include "support/backup_archive.hpp"
#include "support/fake_host.hpp"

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
constexpr std::string_view kMoving = "正在迁移数据目录或等待重启，请稍后再试。";

std::string restore_args(const fs::path& path, std::string_view digest) {
  OrderedJson args = OrderedJson::object();
  args["path"] = path.string();
  args["expectedManifestSha256"] = std::string(digest);
  return json_text(args);
}

class BackupRestoreTest : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto final = final_path(out_dir.path());
    ASSERT_TRUE(final);
    out = *final;
    host->windows = {"main"};
    host->on_eviction = [](std::string_view, const EvictionSender& sender) -> std::expected<void, std::string> {
      sender.send(std::nullopt);
      return {};
    };
    app.set_host(host);
  }

  // Entries (one trashed, with an attachment file), a device id, and cloud state that travels as portable
  // markers: a purged remote entry and a withheld placeholder letter with an attachment seal.
  void fill_journal() {
    hello = ok("create_entry", R"({"input":{"kind":"thought","body":"hello"}})")["id"];
    const std::string trashed = ok("create_entry", R"({"input":{"kind":"memory","body":"gone"}})")["id"];
    exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
    {
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      test::write_file(guard->attachments_dir() / attachment_file, attachment_bytes);
    }
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at, "
         "client_request_id) VALUES ('" + std::string(kAttachmentUuid) + "', '" + trashed + "', 'image', '" +
         attachment_file + "', 'image/png', " + std::to_string(attachment_bytes.size()) + ", '" +
         sha256_hex(attachment_bytes) + "', 1, 'request-key-1')");
    exec(R"(INSERT INTO settings (key, value, updated_at) VALUES ('deviceId', '"0190a1b2-0000-7000-8000-00000000dead"', 1))");
    exec("INSERT INTO entries (id, dimension, kind, status, unlock_at, occurred_at, created_at, updated_at, "
         "deleted_at) VALUES ('" + std::string(kLetterId) + "', 'future', 'letter', 'sealed', " +
         std::to_string(kStart + 86'400'000) + ", 1, 1, 1, " + std::to_string(kLetterDeletedAt) + ")");
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_deleted_at, remote_purged_at) VALUES ('" +
         std::string(kRemotePurged) + "', 'local-1', 'thought', 100, 200)");
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind, withheld) VALUES ('" +
         std::string(kRemoteLetter) + "', '" + std::string(kLetterId) + "', 4, '" + std::string(kSyncVersion) +
         "', 'letter', 1)");
    exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES ('" +
         std::string(kLetterId) + "', '" + std::string(kRemoteLetter) + "', 2, " +
         std::to_string(kStart + 86'400'000) + ", 1)");
  }

  std::string marker() {
    const fs::path file = db().data_dir() / ".tw-active";
    return fs::exists(file) ? test::read_file(file) : std::string("<none>");
  }

  std::string library_id() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto id = sql::query_opt_text(guard->conn(), "SELECT library_id FROM cloud_checkpoint");
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }

  // A restore through the dispatcher, noting how many cache evictions were requested when the answer came.
  Answer restore(const fs::path& path, std::string_view digest) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    EXPECT_TRUE(dispatch_command(app, "restore_backup", CallArgs{*parse_json(restore_args(path, digest)), false},
                                 Responder([&](Answer a) {
                                   evictions_at_answer = host->requested.size();
                                   promise.set_value(std::move(a));
                                 })));
    return answer.get();
  }

  // The digest of a fresh export of the live journal to `path`.
  std::string export_to(const fs::path& path) {
    return ok("export_backup", path_args(path))["manifestSha256"];
  }

  test::TempDir out_dir;
  fs::path out;
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::size_t evictions_at_answer = 0;
  // Recent enough that the expiry purge of the trash keeps the letter.
  const std::int64_t kLetterDeletedAt = kStart - 1000;
  std::string hello;
  const std::string attachment_file = std::string(kAttachmentUuid) + ".png";
  const std::string attachment_bytes = "PNG-BYTES";
};

TEST_F(BackupRestoreTest, RestoreBringsBackTheExportedJournalInANewGeneration) {
  fill_journal();
  const fs::path archive = out / "journal.tarnwick";
  const Answer exported = call("export_backup", path_args(archive));
  ASSERT_TRUE(exported.resolved) << exported.json;
  const OrderedJson inspection = *parse_ordered_json(exported.json);
  const std::string library_before = library_id();

  // The journal moves on after the export.
  const std::string later = ok("create_entry", R"({"input":{"kind":"thought","body":"later"}})")["id"];
  exec("UPDATE entries SET body = 'changed' WHERE id = '" + hello + "'");
  ASSERT_EQ(count("SELECT count(*) FROM entries"), 4);
  ASSERT_EQ(marker(), "<none>");  // the fresh journal uses the root layout

  const Answer restored = restore(archive, inspection["manifestSha256"].get<std::string>());
  ASSERT_TRUE(restored.resolved) << restored.json;
  EXPECT_EQ(evictions_at_answer, 1u);
  EXPECT_EQ(host->requested, std::vector<std::string>{"main"});
  const OrderedJson outcome = *parse_ordered_json(restored.json);
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome.begin().key(), "restored");
  EXPECT_EQ(outcome["restored"], inspection);
  EXPECT_EQ(outcome["schemaVersion"], kSchemaVersion);

  // The marker names the one generation left, the root layout is retired, and the Db already works there.
  const std::set<std::string> generations = generation_folders(db().data_dir());
  ASSERT_EQ(generations.size(), 1u);
  const std::string first_generation = *generations.begin();
  EXPECT_EQ(marker(), first_generation);
  EXPECT_FALSE(fs::exists(db().data_dir() / "tarnwick.sqlite3"));
  EXPECT_FALSE(fs::exists(db().data_dir() / "attachments"));
  EXPECT_EQ(test::read_file(db().data_dir() / first_generation / "attachments" / attachment_file), attachment_bytes);
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->generation_dir(), db().data_dir() / first_generation);
  }

  // The exported state is back.
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 3);
  EXPECT_EQ(ok("get_entry", R"({"id":")" + hello + R"("})")["body"], "hello");
  EXPECT_TRUE(failure("get_entry", R"({"id":")" + later + R"("})").starts_with(R"({"code":"NOT_FOUND",)"));
  // The device identity and the markers are gone, the markers became cloud rows, nothing is queued for deletion,
  // and the journal has a library identity of its own.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key IN ('deviceId', 'tarnwick.windows.cloudProjection.v1', "
                  "'tarnwick.windows.attachmentSeals.v1')"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map WHERE remote_id = '" + std::string(kRemoteLetter) +
                  "' AND local_id = '" + std::string(kLetterId) +
                  "' AND kind = 'letter' AND withheld = 1 AND remote_revision = 4 AND remote_deleted_at = " + std::to_string(kLetterDeletedAt)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map WHERE remote_id = '" + std::string(kRemotePurged) +
                  "' AND local_id = 'local-1' AND remote_deleted_at = 100 AND remote_purged_at = 200"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_seals WHERE entry_id = '" + std::string(kLetterId) +
                  "' AND revision = 2 AND locked = 1"),
            1);
  EXPECT_NE(library_id(), library_before);

  // The next command writes into the new generation.
  const std::string after = ok("create_entry", R"({"input":{"kind":"thought","body":"after"}})")["id"];
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 4);

  // The safety backup holds the journal as it was before the switch, and is itself restorable although it lies
  // in the data directory; the second restore retires the first new generation and adds a second safety backup.
  const fs::path safety = outcome["safetyBackupPath"].get<std::string>();
  EXPECT_EQ(safety.parent_path(), db().data_dir() / "restore-snapshots");
  EXPECT_TRUE(safety.filename().string().starts_with("before-restore-"));
  EXPECT_EQ(safety.extension(), ".tarnwick");
  const OrderedJson safety_inspection = ok("inspect_backup", path_args(safety));
  EXPECT_EQ(safety_inspection["manifest"]["entryCount"], 4);

  const Answer again = restore(safety, safety_inspection["manifestSha256"].get<std::string>());
  ASSERT_TRUE(again.resolved) << again.json;
  EXPECT_EQ(evictions_at_answer, 2u);
  const std::set<std::string> after_second = generation_folders(db().data_dir());
  ASSERT_EQ(after_second.size(), 1u);
  EXPECT_NE(*after_second.begin(), first_generation);
  EXPECT_EQ(marker(), *after_second.begin());
  EXPECT_EQ(ok("get_entry", R"({"id":")" + later + R"("})")["body"], "later");
  EXPECT_EQ(ok("get_entry", R"({"id":")" + hello + R"("})")["body"], "changed");
  EXPECT_TRUE(failure("get_entry", R"({"id":")" + after + R"("})").starts_with(R"({"code":"NOT_FOUND",)"));

  const fs::path second_safety = parse_ordered_json(again.json)->at("safetyBackupPath").get<std::string>();
  EXPECT_NE(second_safety, safety);
  EXPECT_TRUE(fs::exists(safety));
  EXPECT_EQ(ok("inspect_backup", path_args(second_safety))["manifest"]["entryCount"], 4);
}

TEST_F(BackupRestoreTest, RefusalsLeaveMarkerJournalAndGenerationsAlone) {
  ok("create_entry", R"({"input":{"kind":"thought","body":"hello"}})");
  const fs::path archive = out / "journal.tarnwick";
  const std::string digest = export_to(archive);
  // A first restore, so that a marker exists whose unchanged content the refusals can show.
  ASSERT_TRUE(restore(archive, digest).resolved);
  ok("create_entry", R"({"input":{"kind":"thought","body":"after the restore"}})");
  const std::string marker_before = marker();
  const std::set<std::string> generations_before = generation_folders(db().data_dir());
  const std::size_t evictions_before = host->requested.size();

  // Another valid archive at the inspected path.
  const fs::path replaced = out / "replaced.tarnwick";
  fs::copy_file(archive, replaced);
  export_to(replaced);
  // A damaged copy of the inspected archive.
  const fs::path damaged = out / "damaged.tarnwick";
  std::string bytes = test::read_file(archive);
  bytes[200] = static_cast<char>(bytes[200] ^ 0x55);
  test::write_file(damaged, bytes);
  // The safety folder as a link to a folder elsewhere.
  const fs::path elsewhere = out / "elsewhere";
  fs::create_directory(elsewhere);

  struct Case {
    const char* what;
    std::string args;
    std::string error;  // the whole error object, or its beginning when `prefix`
    bool prefix = false;
    std::function<void()> before = {};
    std::function<void()> after = {};
  };
  const std::string upper = [&] {
    std::string text = digest;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  const fs::path snapshots = db().data_dir() / "restore-snapshots";
  const auto safety_backups = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(snapshots)) names.insert(item.path().filename().string());
    return names;
  };
  const std::set<std::string> safety_backups_before = safety_backups();
  const Case cases[] = {
      {"an upper-case digest, before the path is looked at", restore_args("relative.zip", upper),
       test::error_json("INVALID_INPUT", "expectedManifestSha256 must be a lowercase SHA-256")},
      {"a short digest", restore_args(archive, digest.substr(1)),
       test::error_json("INVALID_INPUT", "expectedManifestSha256 must be a lowercase SHA-256")},
      {"no digest", path_args(archive),
       test::error_json("INVALID_INPUT", "json: invalid type: null, expected a string")},
      {"a path that is a number", R"({"path":5,"expectedManifestSha256":")" + digest + R"("})",
       test::error_json("INVALID_INPUT", "json: invalid type: integer `5`, expected a string")},
      {"a path inside the data directory", restore_args(db().data_dir() / "x.tarnwick", digest),
       test::error_json("INVALID_INPUT", "backup paths must be outside the app data directory")},
      {"the archive changed since the inspection", restore_args(replaced, digest),
       test::error_json("CONFLICT", "backup changed since inspection")},
      {"a damaged archive", restore_args(damaged, digest), R"({"code":"INVALID_INPUT","message":"invalid backup: )",
       true},
      {"a directory move waits", restore_args(archive, digest), test::error_json("CONFLICT", kMoving), false,
       [&] { db().set_migrating(); }, [&] { db().clear_migrating(); }},
      {"the safety folder is redirected", restore_args(archive, digest),
       test::error_json("INVALID_INPUT", "the restore snapshot folder has been redirected"), false,
       [&] {
         fs::rename(snapshots, out / "kept-snapshots");
         fs::create_directory_symlink(elsewhere, snapshots);
       },
       [&] {
         fs::remove(snapshots);
         fs::rename(out / "kept-snapshots", snapshots);
       }},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    const std::string error = failure("restore_backup", c.args);
    if (c.after) c.after();
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(marker(), marker_before) << c.what;
    EXPECT_EQ(generation_folders(db().data_dir()), generations_before) << c.what;
    // A safety backup written beside a read that then failed is gone again.
    EXPECT_EQ(safety_backups(), safety_backups_before) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 2) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(host->requested.size(), evictions_before);  // only a successful restore clears the caches
  // The journal goes on where it was.
  ok("create_entry", R"({"input":{"kind":"thought","body":"still here"}})");
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 3);
}

}  // namespace
}  // namespace tw
