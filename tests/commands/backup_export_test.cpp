#include "commands/backup_export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_format.hpp"
#include "command_fixture.hpp"
#include "core/sha256.hpp"
#include "db/migrate.hpp"
#include "db/key_ends.hpp"
#include "db/tw_lower.hpp"
#include "platform/paths.hpp"
#include "support/zip_layout.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRemote1 = "00000000-0000-7000-8000-000000000001";
constexpr std::string_view kRemote2 = "00000000-0000-7000-8000-000000000002";
constexpr std::string_view kRemote3 = "00000000-0000-7000-8000-000000000003";
constexpr std::string_view kSyncVersion = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kAttachmentUuid = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
constexpr std::string_view kOtherUuid = "0190a1b2-c3d4-7e5f-8a6b-000000000000";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

// The rows of sqlite_schema in the order the verification compares them.
std::vector<std::string> schema_of(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(stmt);
  std::vector<std::string> rows;
  while (stmt && *stmt->step()) rows.push_back(stmt->text(0));
  return rows;
}

std::string setting(sql::Connection& conn, std::string_view key) {
  auto value = sql::query_opt_text(conn, "SELECT value FROM settings WHERE key = ?1", key);
  EXPECT_TRUE(value);
  return value && *value ? **value : "<absent>";
}

// The names in a folder that start with `prefix`.
std::set<std::string> names_starting(const fs::path& folder, std::string_view prefix) {
  std::set<std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(prefix)) out.insert(name);
  }
  return out;
}

class BackupExportTest : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto final = final_path(out_dir.path());
    ASSERT_TRUE(final);
    out = *final;
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    attachments = guard->attachments_dir();
  }

  std::string create(std::string_view input) {
    return ok("create_entry", R"({"input":)" + std::string(input) + "}")["id"].get<std::string>();
  }

  // An attachment row and its file, as the attachment commands leave them.
  void add_attachment(const std::string& entry, const std::string& file_name, const std::string& bytes,
                      std::string sha256 = {}) {
    if (sha256.empty()) sha256 = sha256_hex(bytes);
    write_file(attachments / file_name, bytes);
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) VALUES ('" +
         file_name + "', '" + entry + "', 'image', '" + file_name + "', 'image/png', " +
         std::to_string(bytes.size()) + ", '" + sha256 + "', 1)");
  }

  std::string export_args(const fs::path& target) const {
    OrderedJson args = OrderedJson::object();
    args["path"] = target.string();
    return json_text(args);
  }

  // Nothing of an export may stay behind: no scratch generation, no temporary archive.
  void expect_no_leftovers() {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    std::set<std::string> generations = names_starting(db().data_dir(), ".tw-data-");
    generations.erase(guard->generation_dir().filename().string());
    EXPECT_TRUE(generations.empty());
    EXPECT_TRUE(names_starting(out, ".tmp").empty());
    EXPECT_TRUE(names_starting(out, ".tarnwick-export-").empty());
  }

  test::TempDir out_dir;
  fs::path out;
  fs::path attachments;
};

TEST_F(BackupExportTest, ArchiveCarriesThePortableSnapshotEveryAttachmentAndTheManifest) {
  const std::string thought = create(R"({"kind":"thought","body":"hello","tags":["Reise"]})");
  // A spelling changed since the entry's search row was written: the archive's index holds the current one.
  exec("UPDATE entry_tags SET display_name = 'Wanderung'");
  const std::string trashed = create(R"({"kind":"memory","body":"gone"})");
  // Recently trashed, so the expiry purge keeps it.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
  const std::int64_t unlock_at = kStart + 86'400'000;
  const std::string letter =
      create(R"({"kind":"letter","body":"secret","status":"sealed","unlockAt":)" + std::to_string(unlock_at) + "}");
  // Same UUID with two extensions: the jpg sorts first by the bytes of the whole name.
  add_attachment(thought, std::string(kAttachmentUuid) + ".png", "PNG-BYTES");
  add_attachment(thought, std::string(kAttachmentUuid) + ".jpg", "JPG-BYTES-LONGER");
  add_attachment(trashed, std::string(kOtherUuid) + ".gif", "GIF");
  exec(R"(INSERT INTO settings (key, value, updated_at) VALUES ('deviceId', '"0190a1b2-0000-7000-8000-00000000dead"', 1))");
  // Deleted before the export without overwriting: its text lingers in the live file's free space, never in
  // the archive.
  exec("PRAGMA secure_delete = OFF");
  exec(R"(INSERT INTO settings (key, value, updated_at) VALUES ('scratch', '"purged-words-of-the-live-file"', 1))");
  exec("DELETE FROM settings WHERE key = 'scratch'");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("PRAGMA secure_delete = ON");
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    ASSERT_NE(read_file(guard->generation_dir() / "tarnwick.sqlite3").find("purged-words-of-the-live-file"),
              std::string::npos);
  }
  // Cloud state: two purged remote entries (one with a local tombstone), a withheld letter, an attachment seal,
  // and a local tombstone with an id too short to travel.
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_deleted_at, remote_purged_at) VALUES ('" +
       std::string(kRemote1) + "', 'local-1', 'thought', 100, 200)");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_deleted_at, remote_purged_at) VALUES ('" +
       std::string(kRemote2) + "', 'local-2', 'memory', 150, 250)");
  exec("INSERT INTO cloud_local_tombstones (id, kind, deleted_at) VALUES ('" + std::string(kRemote2) +
       "', 'memory', 150), ('short', 'thought', 7)");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind, withheld, dirty) "
       "VALUES ('" + std::string(kRemote3) + "', '" + letter + "', 4, '" + std::string(kSyncVersion) +
       "', 'letter', 1, 1)");
  exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES ('" + letter +
       "', '" + std::string(kRemote3) + "', 2, " + std::to_string(unlock_at) + ", 1)");

  clock.advance(1234);
  const fs::path target = out / "journal.tarnwick";
  const OrderedJson reply = ok("export_backup", export_args(target));

  // The reply: the manifest in the archive's member order, and the digest of its bytes.
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.begin().key(), "manifest");
  const OrderedJson& manifest = reply["manifest"];
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "appVersion", "contractVersion", "schemaVersion",
                                            "exportedAt", "entryCount", "attachmentCount", "files"}));
  EXPECT_EQ(manifest["formatVersion"], 1);
  EXPECT_EQ(manifest["appVersion"], "0.2.0");
  EXPECT_EQ(manifest["contractVersion"], "1.6.0");
  EXPECT_EQ(manifest["schemaVersion"], 3);
  EXPECT_EQ(manifest["exportedAt"], kStart + 1234);
  EXPECT_EQ(manifest["entryCount"], 3);  // the trashed entry counts
  EXPECT_EQ(manifest["attachmentCount"], 3);

  // The records: stored members back to back, fixed fields, in the format's order.
  const auto records = test::read_zip_records(target);
  ASSERT_TRUE(records);
  EXPECT_TRUE(test::zip_members_back_to_back(*records));
  EXPECT_FALSE(records->zip64_end);
  std::vector<std::string> names;
  for (const auto& m : records->members) {
    SCOPED_TRACE(m.name);
    names.push_back(m.name);
    EXPECT_EQ(m.method, 0);
    EXPECT_EQ(m.local_method, 0);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.local_version, 10);
    EXPECT_EQ(m.made_by, 0x032D);
    EXPECT_EQ(m.date, 0x0021);
    EXPECT_EQ(m.time, 0);
    EXPECT_EQ(m.external_attributes, 0x81A40000u);
    EXPECT_EQ(m.crc, test::reference_crc32(m.data));
    EXPECT_EQ(m.local_crc, m.crc);
    EXPECT_EQ(m.local_size, m.data.size());
  }
  const std::string png = "attachments/" + std::string(kAttachmentUuid) + ".png";
  const std::string jpg = "attachments/" + std::string(kAttachmentUuid) + ".jpg";
  const std::string gif = "attachments/" + std::string(kOtherUuid) + ".gif";
  ASSERT_EQ(names, (std::vector<std::string>{"tarnwick.sqlite3", gif, jpg, png, "manifest.json", "manifest.sha256"}));

  // The manifest member is the reply's manifest, and every listed file matches its member.
  const std::string manifest_bytes = records->members[4].data;
  EXPECT_EQ(manifest_bytes, json_text(manifest));
  EXPECT_EQ(records->members[5].data, sha256_hex(manifest_bytes));
  EXPECT_EQ(records->members[5].data.size(), 64u);
  EXPECT_EQ(reply["manifestSha256"], records->members[5].data);
  ASSERT_EQ(manifest["files"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const OrderedJson& file = manifest["files"][i];
    EXPECT_EQ(json_text(file), json_text(OrderedJson{{"path", records->members[i].name},
                                                     {"sizeBytes", records->members[i].data.size()},
                                                     {"sha256", sha256_hex(records->members[i].data)}}));
  }
  EXPECT_EQ(records->members[2].data, "JPG-BYTES-LONGER");
  EXPECT_EQ(records->members[3].data, "PNG-BYTES");

  if (test::has_program("unzip")) {
    EXPECT_TRUE(test::unzip_test_passes(target));
  }
  if (test::has_program("python3")) {
    EXPECT_EQ(test::python_zip_names(target),
              "tarnwick.sqlite3\n" + gif + "\n" + jpg + "\n" + png + "\nmanifest.json\nmanifest.sha256\n");
  }

  // The snapshot: schema 3 exactly as the migrations build it, the journal's rows, no identity or sync state,
  // the portable markers, and nothing deleted left in its bytes (free space included).
  const fs::path snapshot_file = out / "snapshot.sqlite3";
  write_file(snapshot_file, records->members[0].data);
  auto snapshot = sql::Connection::open_read_only(snapshot_file);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(register_journal_functions(*snapshot));
  EXPECT_EQ(*sql::query_int(*snapshot, "PRAGMA user_version"), 3);
  auto reference = sql::Connection::open_in_memory();
  ASSERT_TRUE(reference);
  ASSERT_TRUE(run_migrations(*reference, 3));
  EXPECT_EQ(schema_of(*snapshot), schema_of(*reference));
  EXPECT_EQ(*sql::query_int(*snapshot, "SELECT count(*) FROM entries"), 3);
  EXPECT_EQ(*sql::query_int(*snapshot, "SELECT count(*) FROM entries WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(*sql::query_int(*snapshot, "SELECT count(*) FROM attachments"), 3);
  for (const std::string_view removed : {"00000000dead", "purged-words-of-the-live-file"}) {
    EXPECT_EQ(records->members[0].data.find(removed), std::string::npos) << removed;
  }
  EXPECT_EQ(*sql::query_opt_text(*snapshot, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(*sql::query_opt_text(*snapshot, "SELECT group_concat(extra, '|') FROM entries_fts WHERE extra <> ''"),
            "Wanderung");
  EXPECT_EQ(*sql::query_int(*snapshot, "SELECT count(*) FROM entries_fts WHERE entries_fts MATCH '\"wanderung\"'"), 1);
  EXPECT_EQ(*sql::query_int(*snapshot, "SELECT count(*) FROM entries_fts WHERE entries_fts MATCH '\"reise\"'"), 0);
  EXPECT_EQ(setting(*snapshot, "deviceId"), "<absent>");
  EXPECT_EQ(setting(*snapshot, "tarnwick.windows.cloudProjection.v1"),
            R"([{"type":"tombstone","localId":"local-1","remoteId":")" + std::string(kRemote1) +
                R"(","kind":"thought","deletedAt":100,"purgedAt":200,"androidMirror":true,"withheld":false},)"
                R"({"type":"tombstone","localId":"local-2","remoteId":")" + std::string(kRemote2) +
                R"(","kind":"memory","deletedAt":150,"purgedAt":250,"androidMirror":false,"withheld":false},)"
                R"({"type":"withheldLetter","localId":")" + letter + R"(","remoteId":")" + std::string(kRemote3) +
                R"(","remoteRevision":4,"syncVersion":")" + std::string(kSyncVersion) + R"(","unlockAt":)" +
                std::to_string(unlock_at) + R"(,"dirty":true}])");
  EXPECT_EQ(setting(*snapshot, "tarnwick.windows.attachmentSeals.v1"),
            R"([{"entryId":")" + letter + R"(","remoteId":")" + std::string(kRemote3) +
                R"(","revision":2,"unlockAt":)" + std::to_string(unlock_at) + R"(,"locked":true}])");
  EXPECT_EQ(setting(*snapshot, "tarnwick.android.tombstones.v1"),
            R"([{"id":")" + std::string(kRemote1) + R"(","kind":"thought","deleted_at":100},{"id":")" +
                std::string(kRemote2) + R"(","kind":"memory","deleted_at":150}])");
  snapshot = sql::Connection();

  // The live journal keeps its identity, cloud state and durability; nothing is left behind.
  EXPECT_EQ(count("PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'deviceId'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map"), 3);
  EXPECT_EQ(count("PRAGMA user_version"), kSchemaVersion);
  expect_no_leftovers();
}

// A journal that never synchronised: no attachments gives three members; stale windows markers from an earlier
// restore are dropped, and an existing android key is rewritten (here as an empty list).
// In a journal of some size the sync objects are a small share of the file; its archive must still hold exactly
// schema 3 (the outbox's "sqlite_sequence" goes with the sync state) and pass its own inspection.
TEST_F(BackupExportTest, ALargerJournalInspectsAsExported) {
  const std::string body(4000, 'x');
  for (int i = 0; i < 200; ++i) create(R"({"kind":"thought","body":")" + body + R"("})");
  const fs::path target = out / "larger.tarnwick";
  const OrderedJson exported = ok("export_backup", export_args(target));
  const OrderedJson inspected = ok("inspect_backup", export_args(target));
  EXPECT_EQ(json_text(inspected), json_text(exported));
}

TEST_F(BackupExportTest, JournalWithoutCloudStateCarriesNoStaleMarkers) {
  create(R"({"kind":"thought"})");
  exec(R"(INSERT INTO settings (key, value, updated_at) VALUES )"
       R"(('tarnwick.windows.cloudProjection.v1', '[{"stale":1}]', 3),)"
       R"(('tarnwick.windows.attachmentSeals.v1', '[{"stale":2}]', 3),)"
       R"(('tarnwick.android.tombstones.v1', '[{"stale":3}]', 3))");
  const fs::path target = out / "plain.tarnwick";
  const OrderedJson reply = ok("export_backup", export_args(target));
  EXPECT_EQ(reply["manifest"]["attachmentCount"], 0);
  EXPECT_EQ(reply["manifest"]["files"].size(), 1u);

  const auto records = test::read_zip_records(target);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->members.size(), 3u);
  EXPECT_EQ(records->members[1].name, "manifest.json");
  const fs::path snapshot_file = out / "snapshot.sqlite3";
  write_file(snapshot_file, records->members[0].data);
  auto snapshot = sql::Connection::open_read_only(snapshot_file);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(setting(*snapshot, "tarnwick.windows.cloudProjection.v1"), "<absent>");
  EXPECT_EQ(setting(*snapshot, "tarnwick.windows.attachmentSeals.v1"), "<absent>");
  EXPECT_EQ(setting(*snapshot, "tarnwick.android.tombstones.v1"), "[]");
  EXPECT_EQ(*sql::query_int(*snapshot, "SELECT updated_at FROM settings WHERE key = 'tarnwick.android.tombstones.v1'"), 3);
  // The live settings are untouched.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'tarnwick.%'"), 3);
}

// Every failure leaves the previous archive byte for byte, or no file where there was none, and never a
// temporary file or scratch folder.
TEST_F(BackupExportTest, FailuresLeaveTheDestinationAndNoTemporaryFiles) {
  const std::string entry = create(R"({"kind":"thought"})");
  const std::string png = std::string(kAttachmentUuid) + ".png";
  add_attachment(entry, png, "ORIGINAL");
  const fs::path existing = out / "existing.tarnwick";
  ok("export_backup", export_args(existing));
  const std::string before = read_file(existing);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The missing file is named: otherwise every restore (which exports first) fails without saying which.
      {"file deleted", [&] { fs::remove(attachments / png); },
       test::error_json("IO", "io: No such file or directory (os error 2) at path \"" +
                                  fs::canonical(attachments).string() + "/" + png + "\"")},
      {"bytes changed", [&] { write_file(attachments / png, "CHANGED!"); },
       test::error_json("IO", "io: a stored attachment failed its integrity check")},
      {"file is a link",
       [&] {
         write_file(out / "elsewhere.png", "ORIGINAL");
         fs::remove(attachments / png);
         fs::create_symlink(out / "elsewhere.png", attachments / png);
       },
       test::error_json("IO", "io: backup source is not a regular file")},
      {"upper-case digest",
       [&] {
         exec("UPDATE attachments SET sha256 = upper(sha256)");
       },
       test::error_json("INVALID_INPUT", "invalid backup: invalid attachment metadata in database")},
      {"stem is no UUID",
       [&] {
         exec("UPDATE attachments SET file_name = 'not-a-uuid.png'");
       },
       test::error_json("INVALID_INPUT", "invalid backup: invalid attachment metadata in database")},
      // Rows go over column for column only into a table defined alike; a live table that a later version
      // changed must stop the export, not shift its columns. Last: it is not undone.
      {"a portable table differs in the live file",
       [&] { exec("ALTER TABLE plan_steps ADD COLUMN extra TEXT"); },
       test::error_json("DATABASE", "database: the journal's table plan_steps differs from the portable schema")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state for each case.
    exec("DELETE FROM attachments");
    exec("DELETE FROM attachment_deletes");
    fs::remove(attachments / png);
    add_attachment(entry, png, "ORIGINAL");
    c.arrange();
    EXPECT_EQ(failure("export_backup", export_args(existing)), c.error);
    EXPECT_EQ(read_file(existing), before);
    EXPECT_EQ(failure("export_backup", export_args(out / "fresh.tarnwick")), c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "fresh.tarnwick")));
    expect_no_leftovers();
  }
}

// Only our own temporary archives that an export left more than a day ago go: the folder is the user's.
TEST_F(BackupExportTest, RemovesStaleTemporaryArchivesOfInterruptedExports) {
  const auto age = [&](const fs::path& file, std::int64_t hours) {
    const std::int64_t ms = kStart - hours * 3'600'000;
    const timespec times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  test::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  write_file(victim, "not ours");
  age(victim, 48);
  const struct {
    std::string name;
    std::string kind;  // "file", "link" (to the victim) or "folder"
    std::int64_t hours;
    bool removed;
  } cases[] = {
      {".tarnwick-export-aB3xYz.partial", "file", 25, true},
      {".tarnwick-export-000000.partial", "file", 24 * 30, true},
      {".tarnwick-export-fresh1.partial", "file", 23, false},
      {".tarnwick-export-abc12.partial", "file", 48, false},
      {".tarnwick-export-abc1234.partial", "file", 48, false},
      {".tarnwick-export-abc-12.partial", "file", 48, false},
      {".tarnwick-export-abc123.partial~", "file", 48, false},
      {".tmpabc123", "file", 48, false},
      {".tarnwick-export-link12.partial", "link", 48, false},
      {".tarnwick-export-fold12.partial", "folder", 48, false},
  };
  for (const auto& c : cases) {
    const fs::path path = out / c.name;
    if (c.kind == "file") write_file(path, "partial");
    if (c.kind == "link") fs::create_symlink(victim, path);
    if (c.kind == "folder") fs::create_directory(path);
    age(path, c.hours);
  }
  ok("export_backup", export_args(out / "journal.tarnwick"));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(out / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(victim), "not ours");
}

TEST_F(BackupExportTest, ArgumentPathAndMoveErrors) {
  const std::string not_text = "json: invalid type: null, expected a string";
  const std::string not_tarnwick = "select an absolute .tarnwick file path";
  struct Case {
    std::string args;
    std::string error;
  };
  fs::create_directories(db().data_dir() / "restore-snapshots");
  const Case cases[] = {
      {R"({})", test::error_json("INVALID_INPUT", not_text)},
      {R"({"path":null})", test::error_json("INVALID_INPUT", not_text)},
      {R"({"path":7})", test::error_json("INVALID_INPUT", "json: invalid type: integer `7`, expected a string")},
      {R"({"path":"journal.tarnwick"})", test::error_json("INVALID_INPUT", not_tarnwick)},
      {export_args(out / "journal.zip"), test::error_json("INVALID_INPUT", not_tarnwick)},
      {export_args(out / "missing" / "x.tarnwick"), test::error_json("IO", "io: No such file or directory (os error 2)")},
      {export_args(db().data_dir() / "restore-snapshots" / "x.tarnwick"),
       test::error_json("INVALID_INPUT", "backup paths must be outside the app data directory")},
      {export_args(db().data_dir() / "x.tarnwick"),
       test::error_json("INVALID_INPUT", "backup paths must be outside the app data directory")},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("export_backup", c.args), c.error) << c.args;

  // A pending directory move refuses before any scratch folder exists.
  ASSERT_FALSE(db().set_migrating());
  EXPECT_EQ(failure("export_backup", export_args(out / "x.tarnwick")),
            test::error_json("CONFLICT", "正在迁移数据目录或等待重启，请稍后再试。"));
  db().clear_migrating();
  EXPECT_FALSE(fs::exists(out / "x.tarnwick"));
  expect_no_leftovers();
}

}  // namespace
}  // namespace tw
