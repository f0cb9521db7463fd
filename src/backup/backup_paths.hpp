#pragma once
// The one gate that a backup path from the user passes before any file is opened.
//
// Accepted: an absolute path to a file named "*.tarnwick" (extension compared ignoring ASCII case) that lies
// outside the data directory and is not a folder, a symbolic link or any other non-regular file. The read rules
// make one exception to the data-directory ban: the safety backups directly in its "restore-snapshots" folder.
//
// The check only reads file-system metadata: it creates, changes and locks nothing.
#include <filesystem>
#include <string_view>

#include "core/app_error.hpp"

namespace tw {

enum class BackupPathRules {
  Export,  // the destination of an export: may be new, or an existing regular file that will be replaced
  Read,    // an archive to inspect or restore: must exist
};

// The text rules, without touching the file system: an absolute path ("/" first); a last component whose
// extension (after its last ".", a leading only "." not counting) is "tarnwick" ignoring ASCII case; no
// component, and no piece between any "/" or "\", that is "." or ".."; no ":" in any component (no stream
// names); valid UTF-8 without control characters (below U+0020 and U+007F..U+009F).
bool is_backup_path_text_allowed(std::string_view path);

// Checks `path` against the rules and answers the checked path: the final path (every link resolved) of the
// parent folder joined with the last component exactly as given. Every later step uses the checked path.
// `data_dir` is the data directory's final path, as `Db` holds it.
//
// Failures, in the order they are checked:
//   INVALID_INPUT "select an absolute .tarnwick file path"   a text rule
//   IO (system text)                                         the parent folder cannot be resolved
//   INVALID_INPUT "backup paths must be outside the app data directory"
//       the parent is the data directory or lies below it (components compared after Unicode lower-casing);
//       for the read rules only the folder "restore-snapshots" directly in it (exact case) is allowed
//   IO (system text)                                         the name's own metadata cannot be read (for the
//                                                            export rules a missing file is no failure)
//   INVALID_INPUT "the backup path must be a regular file"   a folder, a symbolic link, or another non-file
Result<std::filesystem::path> validate_backup_path(const std::filesystem::path& data_dir, std::string_view path,
                                                   BackupPathRules rules);

}  // namespace tw
