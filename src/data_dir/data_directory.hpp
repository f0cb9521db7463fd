#pragma once
// Where the data directory is: the registry value "DataDirectory" under HKEY_CURRENT_USER "Software\Tarnwick"
// when it is present and usable, else the default folder (roaming application data joined with the
// application identifier). Texts returned as failures are shown to the user unchanged at start-up.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "data_dir/path_rules.hpp"
#include "platform/environment.hpp"
#include "platform/io_error.hpp"
#include "platform/paths.hpp"
#include "platform/registry_store.hpp"

namespace tw {

inline constexpr std::string_view kDataDirectoryValueName = "DataDirectory";

// "Software\Tarnwick", the key under HKEY_CURRENT_USER that holds "DataDirectory".
std::string_view registry_key_path();

// The roaming application-data folder joined with the application identifier ("app.tarnwick.desktop",
// `kAppIdentifier` of runtime/app.hpp); an error (with the text start-up shows) when the roaming folder cannot be
// determined. Not created here.
IoResult<std::filesystem::path> default_data_directory(const Environment& env, std::string_view app_identifier);

// The path rule (the POSIX rule at run time). Returns the accepted form, or the failure text
// "数据目录必须是有效的本地盘符绝对路径：{}" with the input unchanged. Touches the file system only through
// the network probe.
std::expected<std::filesystem::path, std::string> validate_data_directory_path(
    std::string_view text, const FsTypeProbe& probe = probe_fs_type);

// The canonical form of an existing folder: its final path (realpath), which must be valid UTF-8 ("无法表示
// 目录路径"), meet the path rule again (its failure text) and be a directory ("该路径不是目录"); those three
// are errors of kind InvalidInput. A final path that cannot be resolved answers the system's error unchanged
// (NotFound for a missing folder).
IoResult<std::filesystem::path> canonical_data_directory(const std::filesystem::path& path,
                                                         const FsTypeProbe& probe = probe_fs_type);

// The data directory to use, or the failure text start-up shows unchanged. With no key or no value the
// default folder is created (with its parents, owner-only) and returned as given; otherwise the value must be
// REG_SZ text meeting the path rule and naming an existing, usable folder, whose canonical form is returned.
// Nothing is written to the registry.
std::expected<std::filesystem::path, std::string> read_data_directory_setting(
    const RegistryStore& registry, const std::filesystem::path& default_folder,
    const FsTypeProbe& probe = probe_fs_type);

}  // namespace tw
