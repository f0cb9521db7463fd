#pragma once
// The journal data folder choice of a first installation: turns the requested folder into the registry value
// "DataDirectory" under HKEY_CURRENT_USER "Software\Tarnwick" (the value the journal program reads at start),
// or deletes the value when the request names the default folder. It never moves, opens or changes a journal:
// when the default folder or the folder already stored holds one, it changes nothing. The value written is the
// folder's real path (links resolved). All folder operations protect the installation folder.
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "registry.hpp"

namespace tws {

struct DataDirRequest {
  std::string folder;          // as the installer passed it
  std::string default_folder;  // the default journal folder
};

struct CreatedDir {
  std::string path;
  InstallDir dir;
};

inline constexpr std::string_view kDataDirectoryValue = "DataDirectory";

Status configure_data_directory(const Registry& registry, std::string_view install_dir, const DataDirRequest& request);
// "Enter an absolute folder path on a local drive." unless an absolute path, valid UTF-8, without control
// characters or "." / ".." components, and not on a network file system.
Status validate_data_directory(std::string_view path);
Res<bool> holds_journal_data(std::string_view folder);
Status create_data_directory(std::string_view folder, std::string_view protected_dir,
                             std::vector<CreatedDir>& created, const Registry& registry);
Status probe_writable(std::string_view folder);
Status require_creatable_dir(std::string_view folder);
Res<InstallDir> check_data_directory_unchanged(std::string_view protected_dir, std::string_view folder);
Error remove_created_data_dirs(std::vector<CreatedDir>& created, Error failure, std::string_view protected_dir);

}  // namespace tws
