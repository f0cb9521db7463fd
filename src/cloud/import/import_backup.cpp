/*
 * Writes the journal's safety backup, then records it on the import job. `take_import_backup`
 * takes the storage lock, refuses while a directory move waits and locks the journal's connection.
 * It then has `write_verified_backup` write the archive into the snapshot folder and read it back
 * into a scratch generation. Only after that read succeeds are the archive's path text and
 * manifest digest passed on, to either the job's creation or the repair of invalid items, on the
 * same locked connection.
 */
#include "cloud/import/import_backup.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "backup/backup.hpp"
#include "backup/backup_format.hpp"
#include "backup/backup_reader.hpp"
#include "cloud/import/import_items.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "data_dir/generations.hpp"
#include "data_dir/interrupted_exports.hpp"
#include "platform/paths.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// "restore-snapshots" of the data directory, created when missing; its real path must be the real data
// directory joined with its name.
Result<std::filesystem::path> snapshot_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path joined = data_dir / kRestoreSnapshotsDirName;
  std::error_code ec;
  // The folder may already exist, so only a reported error stops here.
  std::filesystem::create_directories(joined, ec);
  if (ec) return fail(AppError::io(ec));
  auto real_dir = final_path(data_dir);
  if (!real_dir) return fail(real_dir.error().to_app_error());
  auto real_folder = final_path(joined);
  if (!real_folder) return fail(real_folder.error().to_app_error());
  // Both sides are resolved with final_path. A link somewhere in the data directory's own path is
  // therefore accepted, while a link at the folder itself, resolving elsewhere, is refused.
  if (!same_path_components(*real_folder, *real_dir / kRestoreSnapshotsDirName)) {
    return fail(snapshot_folder_redirected_error());
  }
  return *real_folder;
}

struct WrittenBackup {
  std::string path;
  std::string digest;
};

// The archive written, read back in full into a scratch generation, and its path as text.
Result<WrittenBackup> write_verified_backup(Db& db, ConnectionGuard& connection, const Clock& clock) {
  auto folder = snapshot_folder(db.data_dir());
  if (!folder) return fail(folder.error());
  const std::filesystem::path archive = *folder / (std::string(kImportBackupPrefix) + new_uuid_v7_text(clock) + "." +
                                                   std::string(kBackupExtension));
  auto written = write_backup(db.data_dir(), connection.slot(), archive, kImportBackupAppVersion, clock);
  if (!written) return fail(written.error());
  {
    // The scratch generation is only the target of the read-back and lives within this block; the
    // read checks the archive against the digest the write returned.
    auto scratch = create_generation_dir(db.data_dir(), clock);
    if (!scratch) return fail(scratch.error().to_app_error());
    auto read = read_backup(archive, scratch->path(), written->manifest_sha256);
    if (!read) return fail(read.error());
  }
  auto text = snapshot_path_text(archive);
  if (!text) return fail(text.error());
  return WrittenBackup{std::move(*text), written->manifest_sha256};
}

}  // namespace

AppError snapshot_folder_redirected_error() {
  return AppError::invalid_input("the snapshot folder has been redirected");
}

Result<std::string> snapshot_path_text(const std::filesystem::path& path) {
  std::string text = path.native();
  if (!is_valid_utf8(text)) return fail(AppError::invalid_input("invalid snapshot path"));
  return text;
}

CloudStatusResult take_import_backup(Db& db, const Clock& clock, const Session& session, const Checkpoint& checkpoint,
                                     ImportBackupUse use) {
  // The lock is kept in `storage` until the function returns, so it covers the backup and the job
  // step that follows.
  auto storage = acquire_storage_lock(db.data_dir(), true);
  if (!storage) return cloud_fail(ImportBackupFailed);
  if (auto idle = ensure_not_migrating(db); !idle) return cloud_fail(LibraryChanged);
  auto connection = lock_connection(db);
  if (!connection) return cloud_fail(ImportBackupFailed);
  auto backup = write_verified_backup(db, *connection, clock);
  if (!backup) return cloud_fail(ImportBackupFailed);
  sql::Connection& conn = connection->conn();
  // The seal time is built from the local clock and the checkpoint's server offset, and is handed
  // to the job or repair with the backup.
  const std::int64_t seal_time = import_seal_time(clock.now_unix_ms(), checkpoint.server_offset_ms);
  if (use == ImportBackupUse::NewJob) {
    return create_import_job(conn, session, checkpoint, backup->path, backup->digest, seal_time);
  }
  return repair_import_items(conn, session, checkpoint, backup->path, backup->digest, seal_time);
}

}  // namespace tw
