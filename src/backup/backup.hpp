#pragma once
// The one writer of backup archives (format in backup/backup_format.hpp), used by the export and by the safety
// backups taken before a restore and before the first cloud import.
//
// The live database is only read: its portable snapshot is written once into a scratch generation folder (a
// journal with synchronisation state through backup/portable_copy.hpp, one of the portable schema by VACUUM
// INTO; either way only rows in use, never the live file's free pages), and the snapshot and every attachment
// file are streamed into a new temporary file beside the destination, which replaces the destination in one
// rename only when it is complete and flushed. Only the archive is flushed to the disk; the scratch copy never
// is. Whatever happens, the scratch folder is gone when the call returns, and on failure the temporary file is
// deleted and the destination keeps its old content (or stays absent).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "backup/backup_format.hpp"
#include "backup/backup_snapshot.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "data_dir/interrupted_exports.hpp"
#include "db/storage.hpp"

namespace tw {

// Names tried for the temporary archive before giving up with IO "too many temporary files exist".
inline constexpr int kTempArchiveNameAttempts = 65536;
// Writes the archive of the journal open in `live` (the active folder and its connection) to `destination`.
//
// Preconditions: the caller holds the storage lock of `data_dir` exclusively and the Db mutex through which it
// reached `live`, for the whole call, and has passed `ensure_not_migrating`; `destination` is absolute and its
// folder exists (the export passes the path that `validate_backup_path` checked). `app_version` goes into the
// manifest unchanged; `clock` gives exportedAt (read after the attachments were copied; 0 before 1970).
//
// Failures (the first ends the call):
//   IO        the scratch folder; the temporary archive ("too many temporary files exist" after 65536 taken
//             names); "backup source is not a regular file" (a folder, link or other non-file); an attachment
//             file that is missing or unreadable (system text followed by " at path" and the file's path); "a stored attachment failed its integrity check"
//             (size or digest differs from its row); "backup manifest exceeds its size limit"; writing,
//             flushing or renaming the archive
//   DATABASE  the copy (the portable copy or VACUUM INTO), the snapshot connections, the scrub, the markers, the
//             checkpoint, the counts
//   INVALID_INPUT "invalid backup: invalid attachment metadata in database" (before the archive is created),
//             "json: {}" when a marker array cannot be written
Result<BackupInspection> write_backup(const std::filesystem::path& data_dir, ConnectionSlot& live,
                                      const std::filesystem::path& destination, std::string_view app_version,
                                      const Clock& clock);

// Writes the live connection's main database into the new file `snapshot_file` with VACUUM INTO: one read
// transaction on the live file (a consistent snapshot: the caller's locks keep every writer out) and one write
// of the pages in use, so the live file's free pages, with whatever purged text they still hold, stay behind.
// DATABASE on failure (a file already at `snapshot_file` included).
Status vacuum_live_into(sql::Connection& live, const std::filesystem::path& snapshot_file);

}  // namespace tw
