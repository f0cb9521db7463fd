#pragma once
// The temporary archives a backup writes beside its destination, and their removal after an interrupted safety
// backup. They live down here because opening the storage clears them from the data directory's
// "restore-snapshots" folder, below everything that writes backups.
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

// Removes the temporary archives an interrupted safety backup left in `folder` (the data directory's
// "restore-snapshots", which holds only our own files). Nothing else is touched; a missing folder is fine;
// failures are reported on standard error only.
void remove_interrupted_exports(const std::filesystem::path& folder);

}  // namespace tw
