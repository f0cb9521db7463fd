#pragma once
// The rule a folder path must meet to serve as data directory.
// - The Windows rule is kept as a pure function, because stored data and the setup program speak it: a
//   drive-letter absolute path whose components are valid Windows names and whose drive is not a network
//   drive. The drive question is handed in.
// - At run time on Linux its POSIX counterpart applies: an absolute path, valid UTF-8, no control characters,
//   no "." or ".." component, not on a network file system.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace tw {

// Answers whether a drive root such as "D:\" is a network drive (GetDriveTypeW == DRIVE_REMOTE).
using RemoteDriveProbe = std::function<bool(std::string_view drive_root)>;

// The Windows rule. Returns the accepted form (every "/" replaced by "\", nothing else changed) or none.
std::optional<std::string> windows_data_directory_path(std::string_view text, const RemoteDriveProbe& is_remote);

// True for CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9 and COM/LPT with a superscript ¹ ² ³, compared on the
// part before the first "." after Unicode upper-casing.
bool is_reserved_device_name(std::string_view component);

// The POSIX rule. Returns the accepted form (the text unchanged; doubled and trailing "/" stay) or none.
// Empty components are ignored. The network check probes the path, or its nearest existing ancestor.
std::optional<std::filesystem::path> posix_data_directory_path(std::string_view text, const FsTypeProbe& probe);

}  // namespace tw
