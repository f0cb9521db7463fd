#pragma once
// The safety backup taken before the first import sends anything, or before a repair of invalid items: a
// backup archive "before-cloud-import-<UUIDv7>.tarnwick" in the folder "restore-snapshots" of the data
// directory, written from the open journal and read back in full (every member checked against the manifest
// digest) into a scratch data generation before the job records its path and digest.
//
// The storage lock is held exclusively from the archive to the job's commit, so nothing writes the journal
// between the copy and the items made from it. The folder must be the data directory's own: its real path is
// compared with the real data directory joined with the folder's name, so a link that redirects it refuses.
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/session/checkpoint.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/storage.hpp"

namespace tw {

// The application version written into the safety backup's manifest.
inline constexpr std::string_view kImportBackupAppVersion = "0.1.0";
inline constexpr std::string_view kImportBackupPrefix = "before-cloud-import-";

// The two local refusals of the backup's path.
AppError snapshot_folder_redirected_error();
Result<std::string> snapshot_path_text(const std::filesystem::path& path);

enum class ImportBackupUse { NewJob, Repair };

// Writes and verifies the safety backup, then creates the job (`NewJob`) or repairs the invalid items
// (`Repair`) with its path and digest. A local failure of the backup is IMPORT_BACKUP_FAILED, a waiting
// directory move LIBRARY_CHANGED; a failure of the job's own step is answered as it is.
CloudStatusResult take_import_backup(Db& db, const Clock& clock, const Session& session, const Checkpoint& checkpoint,
                                     ImportBackupUse use);

}  // namespace tw
