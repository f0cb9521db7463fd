#include "backup/restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "backup/backup.hpp"
#include "backup/backup_paths.hpp"
#include "backup/backup_reader.hpp"
#include "backup/backup_snapshot.hpp"
#include "backup/snapshot_verify.hpp"
#include "core/uuid.hpp"
#include "data_dir/generations.hpp"
#include "db/migrate.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace tw {
namespace {

constexpr std::int64_t kRestoredSchemaVersion = kSchemaVersion;

constexpr std::string_view kInsertWithheldLetterSql =
    "INSERT INTO cloud_entry_map (local_id, remote_id, kind, remote_revision, sync_version, remote_deleted_at, "
    "withheld, dirty) SELECT ?1, ?2, 'letter', ?3, ?4, deleted_at, 1, ?5 FROM entries WHERE id = ?1";
constexpr std::string_view kInsertTombstoneSql =
    "INSERT INTO cloud_entry_map (local_id, remote_id, kind, remote_deleted_at, remote_purged_at, withheld) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kDeleteMirroredTombstoneSql =
    "DELETE FROM cloud_local_tombstones WHERE id = ?1 AND kind = ?2 AND deleted_at = ?3";
constexpr std::string_view kInsertSealSql =
    "INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kDeleteMarkerSettingsSql = "DELETE FROM settings WHERE key IN (?1, ?2)";

Status import_projection(sql::Connection& conn, const Projection& projection) {
  if (const auto* letter = std::get_if<WithheldLetterProjection>(&projection)) {
    auto inserted = sql::execute(conn, kInsertWithheldLetterSql, letter->local_id, letter->remote_id,
                                 letter->remote_revision, letter->sync_version, letter->dirty);
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  }
  const auto& tombstone = std::get<TombstoneProjection>(projection);
  auto inserted = sql::execute(conn, kInsertTombstoneSql, tombstone.local_id, tombstone.remote_id, tombstone.kind,
                               tombstone.deleted_at, tombstone.purged_at, tombstone.withheld);
  if (!inserted) return fail(std::move(inserted.error()));
  if (tombstone.android_mirror) {
    auto deleted =
        sql::execute(conn, kDeleteMirroredTombstoneSql, tombstone.remote_id, tombstone.kind, tombstone.deleted_at);
    if (!deleted) return fail(std::move(deleted.error()));
  }
  return {};
}

// The preparation's last part: the markers become rows, or nothing changes.
Status import_markers(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  auto projections = import_portable_projections(conn);
  if (!projections) return fail(std::move(projections.error()));
  for (const Projection& projection : *projections) {
    if (auto imported = import_projection(conn, projection); !imported) return imported;
  }
  auto seals = import_portable_seals(conn);
  if (!seals) return fail(std::move(seals.error()));
  for (const AttachmentSeal& seal : *seals) {
    auto inserted =
        sql::execute(conn, kInsertSealSql, seal.entry_id, seal.remote_id, seal.revision, seal.unlock_at, seal.locked);
    if (!inserted) return fail(std::move(inserted.error()));
  }
  auto cleared = sql::execute(conn, kDeleteMarkerSettingsSql, kCloudProjectionKey, kAttachmentSealsKey);
  if (!cleared) return fail(std::move(cleared.error()));
  return tx->commit();
}

// Brings the restored file to the newest schema before the journal's connection opens it. Nothing else sees
// the new folder yet and a failure deletes it whole, so this connection may keep the rollback journal without
// flushing (the file is flushed before the switch) and sends the migrations' temporary tables and sorts to
// temporary files: they rebuild the search helpers and the tag counts of the whole journal, and the journal's
// own connections keep such things in memory.
Status migrate_restored(const std::filesystem::path& file) {
  auto conn = sql::Connection::open(file);
  if (!conn) return fail(conn.error());
  constexpr std::string_view kSettings =
      "PRAGMA foreign_keys = ON;"
      "PRAGMA trusted_schema = OFF;"
      "PRAGMA secure_delete = ON;"
      "PRAGMA journal_mode = DELETE;"
      "PRAGMA synchronous = OFF;"
      "PRAGMA temp_store = FILE;";
  if (auto set = conn->exec(kSettings); !set) return set;
  return run_migrations(*conn, kSchemaVersion);
}

Status flush_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(AppError::io_errno(errno));
  if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno));
  if (::close(fd.release()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// "restore-snapshots" in the data directory, created when missing; it must resolve to exactly that place, so a
// link on the way cannot send the safety backup somewhere else.
Result<std::filesystem::path> safety_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path joined = data_dir / kRestoreSnapshotsDirName;
  std::error_code ec;
  std::filesystem::create_directories(joined, ec);
  if (ec) return fail(AppError::io(ec));
  auto canonical = final_path(joined);
  if (!canonical) return fail(canonical.error().to_app_error());
  if (!same_path_components(*canonical, joined)) {
    return fail(AppError::invalid_input("the restore snapshot folder has been redirected"));
  }
  return joined;
}

// The safety backup "before-restore-{uuid v7}.tarnwick" of the live journal in the safety folder, written on
// a thread of its own (inline when none can be started). Unless kept, the archive is deleted when this goes: a
// restore that failed needs none.
class SafetyBackup {
 public:
  SafetyBackup(const std::filesystem::path& data_dir, ConnectionSlot& live, std::string_view app_version,
               const Clock& clock) {
    auto run = [this, data_dir, &live, version = std::string(app_version), &clock] {
      result_ = write_safety_backup(data_dir, live, version, clock);
    };
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  SafetyBackup(const SafetyBackup&) = delete;
  SafetyBackup& operator=(const SafetyBackup&) = delete;
  ~SafetyBackup() {
    (void)finish();
    if (!kept_ && result_) {
      std::error_code ignored;
      std::filesystem::remove(*result_, ignored);
    }
  }

  // Waits for the archive: its path, or the failure of the folder check or of the writing.
  Result<std::filesystem::path> finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  void keep() { kept_ = true; }

 private:
  static Result<std::filesystem::path> write_safety_backup(const std::filesystem::path& data_dir, ConnectionSlot& live,
                                                           std::string_view app_version, const Clock& clock) {
    auto folder = safety_folder(data_dir);
    if (!folder) return fail(std::move(folder.error()));
    std::filesystem::path path =
        *folder / (std::string(kSafetyBackupPrefix) + new_uuid_v7_text(clock) + "." + std::string(kBackupExtension));
    auto written = write_backup(data_dir, live, path, app_version, clock);
    if (!written) return fail(std::move(written.error()));
    return path;
  }

  Result<std::filesystem::path> result_ = fail(AppError::internal("the safety backup did not run"));
  bool kept_ = false;
  std::thread thread_;
};

}  // namespace

OrderedJson restore_outcome_json(const RestoreOutcome& outcome) {
  OrderedJson json = OrderedJson::object();
  json["restored"] = backup_inspection_json(outcome.restored);
  json["schemaVersion"] = outcome.schema_version;
  json["safetyBackupPath"] = outcome.safety_backup_path.string();
  return json;
}

Result<ConnectionSlot> apply_restored_snapshot(const std::filesystem::path& folder) {
  if (auto migrated = migrate_restored(folder / kDatabaseFileName); !migrated) return fail(migrated.error());
  auto opened = open_database(folder, false);
  if (!opened) return fail(std::move(opened.error()));
  sql::Connection& conn = opened->conn;
  if (auto scrubbed = scrub_device_identity(conn); !scrubbed) return fail(scrubbed.error());
  if (auto imported = import_markers(conn); !imported) return fail(imported.error());
  // Outside the transaction: the queue came with the archive and names files of another journal's history;
  // emptying it must not touch a single file.
  if (auto emptied = conn.exec("DELETE FROM attachment_deletes"); !emptied) return fail(emptied.error());
  if (auto checkpoint = conn.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !checkpoint) return fail(checkpoint.error());
  if (auto flushed = flush_file(folder / kDatabaseFileName); !flushed) return fail(flushed.error());
  return std::move(*opened);
}

Result<RestoreOutcome> restore_backup_job(Db& db, std::string_view app_version, std::string_view path,
                                          std::string_view expected_manifest_sha256, const Clock& clock,
                                          ProvenSnapshots* proven) {
  if (!is_lower_hex_sha256(expected_manifest_sha256)) {
    return fail(AppError::invalid_input("expectedManifestSha256 must be a lowercase SHA-256"));
  }
  const std::filesystem::path& data_dir = db.data_dir();
  auto archive = validate_backup_path(data_dir, path, BackupPathRules::Read);
  if (!archive) return fail(std::move(archive.error()));
  // Waits for every command, inspection and attachment request; none starts until the restore is over.
  auto storage = acquire_storage_lock(data_dir, true);
  if (!storage) return fail(std::move(storage.error()));
  if (auto idle = ensure_not_migrating(db); !idle) return fail(idle.error());
  auto connection = lock_connection(db);
  if (!connection) return fail(std::move(connection.error()));
  // Declared after both locks, so it is deleted (unless kept) before they are released.
  auto generation = create_generation_dir(data_dir, clock);
  if (!generation) return fail(generation.error().to_app_error());

  // The safety backup reads only the live journal and the restore writes only the new folder: they run at
  // once, and their outcomes count in the order of the steps.
  SafetyBackup safety(data_dir, connection->slot(), app_version, clock);
  auto restored = read_backup(*archive, generation->path(), std::string(expected_manifest_sha256), proven);
  if (!restored) return fail(std::move(restored.error()));
  // Declared after the folder, so its connection is closed before the folder would be deleted.
  auto applied = apply_restored_snapshot(generation->path());
  if (!applied) return fail(std::move(applied.error()));
  // Only now: the system has had the migrations' time to write the extracted files on its own.
  if (auto flushed = flush_backup_files(generation->path(), restored->manifest); !flushed) return fail(flushed.error());
  auto safety_path = safety.finish();
  if (!safety_path) return fail(std::move(safety_path.error()));

  if (auto switched = write_active_marker(data_dir, generation->name()); !switched) return fail(switched.error());

  // The marker names the new generation now; from here on nothing may fail.
  generation->keep();
  connection->slot() = std::move(*applied);  // closes the previous generation's connection
  remove_retired_data(data_dir, generation->path());
  safety.keep();
  return RestoreOutcome{std::move(*restored), kRestoredSchemaVersion, std::move(*safety_path)};
}

}  // namespace tw
