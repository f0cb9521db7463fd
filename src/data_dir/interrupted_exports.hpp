#pragma once
// The temporary archives a backup writes beside its destination, and their removal after an interrupted backup.
// They live down here because opening the storage clears them from the data directory's "restore-snapshots"
// folder, below everything that writes backups.
#include <cstdint>
#include <filesystem>
#include <string_view>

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

// Removes the temporary archives an interrupted safety backup left in `folder` (the data directory's
// "restore-snapshots", which holds only our own files). Nothing else is touched; a missing folder is fine;
// failures are reported on standard error only.
void remove_interrupted_exports(const std::filesystem::path& folder);

}  // namespace tw
