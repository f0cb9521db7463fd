#pragma once
// Restoring the whole journal from a backup archive the user inspected and confirmed.
//
// The live data is never written over: the archive is read into a new data generation beside the active one,
// migrated and proven there, a safety backup of the current journal goes into "restore-snapshots", and only then
// does ".tw-active" switch to the new generation, in one file replacement. Until that switch every failure leaves
// the journal exactly as it was and the new folder is deleted; after it, the `Db` holds the new generation's
// connection and the old generation is removed as retired data.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "backup/backup_format.hpp"
#include "backup/backup_reader.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/storage.hpp"

namespace tw {

inline constexpr std::string_view kSafetyBackupPrefix = "before-restore-";

// The reply of restore_backup.
struct RestoreOutcome {
  BackupInspection restored;                 // as `read_backup` proved it
  std::int64_t schema_version = 0;           // of the restored journal after migration
  std::filesystem::path safety_backup_path;  // the archive of the journal as it was before the switch
};

// {restored, schemaVersion, safetyBackupPath}, in this order.
OrderedJson restore_outcome_json(const RestoreOutcome& outcome);

// The restore, on the blocking pool. In order:
//   the digest must be 64 characters of 0-9 and a-f (INVALID_INPUT "expectedManifestSha256 must be a lowercase
//   SHA-256", before anything else); the read rules of the path; the storage lock exclusively; the move-pending
//   check; the Db mutex; a new generation folder; `read_backup` with the expected digest and `proven` (CONFLICT
//   "backup changed since inspection" for another archive; a snapshot its inspection proved is not verified
//   again); `apply_restored_snapshot`; `flush_backup_files` on the new folder (IO); the folder "restore-snapshots"
//   created and required to resolve to itself (INVALID_INPUT "the restore snapshot folder has been redirected");
//   the safety backup "before-restore-{uuid v7}.tarnwick" by `write_backup`; `.tw-active` switched (IO).
//   The folder check and the safety backup run on a thread of their own from the read on, since they read only
//   the live journal; their failure still counts after those of the read and the preparation, and a safety
//   backup written for a restore that failed is deleted.
// After the switch nothing fails: the new folder stays, the Db's slot is replaced (the old connection closed)
// and the retired data is removed, failures only reported. On every earlier failure the new folder is deleted.
// The new folder goes first, then the Db mutex, then the storage lock.
Result<RestoreOutcome> restore_backup_job(Db& db, std::string_view app_version, std::string_view path,
                                          std::string_view expected_manifest_sha256, const Clock& clock,
                                          ProvenSnapshots* proven = nullptr);

// Turns the database that `read_backup` wrote into `folder` into a live journal: opened and migrated without
// the orphan sweep, device identity scrubbed, the portable cloud markers turned back into cloud rows and their
// settings deleted (one transaction), the attachment delete queue emptied without touching files, the WAL
// checkpointed and the file flushed. Answers the slot the Db keeps for its active generation. Statement
// failures are DATABASE; the marker checks keep their INVALID_INPUT texts; the flush is IO.
Result<ConnectionSlot> apply_restored_snapshot(const std::filesystem::path& folder);

}  // namespace tw
