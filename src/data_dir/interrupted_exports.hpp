#pragma once
// The temporary archives a backup writes beside its destination, and their removal after an interrupted backup.
// They live down here because opening the storage clears them from the data directory's "restore-snapshots"
// folder, below everything that writes backups.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"

namespace tw {

// The data directory's folder of safety backups taken before a restore.
inline constexpr std::string_view kRestoreSnapshotsDirName = "restore-snapshots";

// The temporary archive is ".tarnwick-export-XXXXXX.partial" (six random letters or digits): a name that says
// what a file left by an interrupted export is.
inline constexpr std::string_view kExportTempPrefix = ".tarnwick-export-";
inline constexpr std::string_view kExportTempSuffix = ".partial";

// Whether `name` is a temporary archive name of this writer, or the ".tmpXXXXXX" name earlier builds used.
bool is_export_temp_name(std::string_view name);

// How old a temporary archive in an export's folder must be before the next export there removes it: long
// past any export still being written (which keeps touching its file).
inline constexpr std::int64_t kStaleExportTempAgeMs = 24LL * 60 * 60 * 1000;

// Removes from `folder` (an export's destination folder, the user's own) the regular files named exactly
// ".tarnwick-export-XXXXXX.partial" whose last change is more than kStaleExportTempAgeMs before `now_ms`. Links
// are never followed (a link under such a name is left alone), folders and every other name are left alone;
// failures are reported on standard error only.
void remove_stale_export_temps(const std::filesystem::path& folder, std::int64_t now_ms);

// Every temporary archive being written is recorded in the data directory while it exists, so one a killed
// process left in a folder of the person's is found at the next start: the record ".tw-export-XXXXXX.where"
// (the archive's own random part) holds the temporary archive's absolute path. `record_export_temp` writes it
// (flushed) before the archive is created; `forget_export_temp` removes it once the archive was renamed into
// place or deleted (a failure there is harmless: the next start finds nothing at the recorded path).
IoStatus record_export_temp(const std::filesystem::path& data_dir, const std::filesystem::path& temp);
void forget_export_temp(const std::filesystem::path& data_dir, const std::filesystem::path& temp);

// At start, under the storage lock: for each record in `data_dir`, removes the regular file at its recorded
// path when that is a temporary archive name matching the record (never through a link, never a folder), then
// the record. Failures are reported on standard error only; a record whose archive could not be removed stays.
void remove_recorded_export_temps(const std::filesystem::path& data_dir);

// Removes the temporary archives an interrupted safety backup left in `folder` (the data directory's
// "restore-snapshots", which holds only our own files). Nothing else is touched; a missing folder is fine;
// failures are reported on standard error only.
void remove_interrupted_exports(const std::filesystem::path& folder);

}  // namespace tw
