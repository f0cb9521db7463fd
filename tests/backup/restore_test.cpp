// apply_restored_snapshot on hand-built portable snapshots: an older portable version is migrated to the
// current schema, the markers become cloud rows (a mirrored Android tombstone leaves the local tombstone list),
// the device identity goes, and the delete queue is emptied without touching a file; a bad marker changes
// nothing in the copy.
#include "backup/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "db/migrate.hpp"
#include "support/backup_archive.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryId = "018bcfe5-6800-7abc-8def-0123456789ab";
constexpr std::string_view kMirrored = "018bcfe5-6800-7abc-8def-aaaaaaaaaaaa";
constexpr std::string_view kKept = "018bcfe5-6800-7abc-8def-bbbbbbbbbbbb";
const std::string kQueuedFile = "018bcfe5-6800-7abc-8def-00000000000a.png";

std::int64_t int_of(sql::Connection& conn, std::string_view sql) {
  auto value = sql::query_int(conn, sql);
  EXPECT_TRUE(value) << sql << ": " << value.error().display();
  return value ? *value : -1;
}

// A schema-2 snapshot in `folder` with one entry, a device id, two Android tombstones, a queued file that exists
// on disk, and the projection marker `projections`.
void build_snapshot(const fs::path& folder, std::string_view projections) {
  fs::create_directories(folder / "attachments");
  test::write_file(folder / "attachments" / kQueuedFile, "still here");
  test::SnapshotBuilder snapshot(folder / "tarnwick.sqlite3", 2);
  snapshot.add_entry(kEntryId);
  snapshot.set_setting("deviceId", R"("018bcfe5-6800-7abc-8def-0000000000de")");
  snapshot.set_setting("tarnwick.android.tombstones.v1",
                       R"([{"id":")" + std::string(kMirrored) + R"(","kind":"memory","deleted_at":100},)" +
                           R"({"id":")" + std::string(kKept) + R"(","kind":"memory","deleted_at":100}])");
  snapshot.set_setting("tarnwick.windows.cloudProjection.v1", projections);
  snapshot.exec("INSERT INTO attachment_deletes (file_name) VALUES ('" + kQueuedFile + "')");
  snapshot.finish();
}

TEST(ApplyRestoredSnapshot, MigratesImportsMarkersAndEmptiesTheQueueWithoutTouchingFiles) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "generation";
  build_snapshot(folder, R"([{"type":"tombstone","localId":"local-1","remoteId":")" + std::string(kMirrored) +
                             R"(","kind":"memory","deletedAt":100,"purgedAt":200,"androidMirror":true,"withheld":false}])");

  auto applied = apply_restored_snapshot(folder);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->generation_dir, folder);
  sql::Connection& conn = applied->conn;
  EXPECT_EQ(int_of(conn, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM settings WHERE key IN ('deviceId', "
                         "'tarnwick.windows.cloudProjection.v1', 'tarnwick.windows.attachmentSeals.v1')"),
            0);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM settings WHERE key = 'tarnwick.android.tombstones.v1'"), 1);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM cloud_entry_map WHERE local_id = 'local-1' AND remote_id = '" +
                             std::string(kMirrored) +
                             "' AND kind = 'memory' AND remote_deleted_at = 100 AND remote_purged_at = 200 AND "
                             "withheld = 0"),
            1);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM cloud_local_tombstones WHERE id = '" + std::string(kMirrored) + "'"),
            0);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM cloud_local_tombstones WHERE id = '" + std::string(kKept) + "'"), 1);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM attachment_deletes"), 0);
  EXPECT_EQ(test::read_file(folder / "attachments" / kQueuedFile), "still here");
  // Checkpointed: the main file alone holds the restored journal, which is a live journal in WAL mode again
  // although its migrations ran with a rollback journal.
  EXPECT_EQ(fs::file_size(folder / "tarnwick.sqlite3-wal"), 0u);
  auto mode = sql::query_opt_text(conn, "PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ(**mode, "wal");
}

TEST(ApplyRestoredSnapshot, ABadMarkerIsRefusedWithoutTheArchivePrefixAndImportsNothing) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "generation";
  build_snapshot(folder, R"({"not":"an array"})");

  auto applied = apply_restored_snapshot(folder);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), AppError::invalid_input("invalid portable cloud markers"));

  auto conn = sql::Connection::open(folder / "tarnwick.sqlite3");
  ASSERT_TRUE(conn);
  EXPECT_EQ(int_of(*conn, "SELECT count(*) FROM settings WHERE key = 'tarnwick.windows.cloudProjection.v1'"), 1);
  EXPECT_EQ(int_of(*conn, "SELECT count(*) FROM cloud_entry_map"), 0);
}

}  // namespace
}  // namespace tw
