#include "data_dir/interrupted_exports.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tw {

namespace fs = std::filesystem;

bool is_export_temp_name(std::string_view name) {
  const auto random_part = [](std::string_view part) {
    return part.size() == 6 && std::all_of(part.begin(), part.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
  };
  if (name.starts_with(kExportTempPrefix) && name.ends_with(kExportTempSuffix)) {
    return random_part(name.substr(kExportTempPrefix.size(),
                                   name.size() - kExportTempPrefix.size() - kExportTempSuffix.size()));
  }
  return name.starts_with(".tmp") && random_part(name.substr(4));
}

void remove_interrupted_exports(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_export_temp_name(it->path().filename().string())) continue;
    // unlink: a folder under such a name is not ours to empty.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "could not remove an interrupted backup's temporary file %s: %s\n",
                   it->path().c_str(), std::strerror(errno));
    }
  }
}

}  // namespace tw
