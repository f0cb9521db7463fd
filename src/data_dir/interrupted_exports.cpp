#include "data_dir/interrupted_exports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

// Six letters or digits: the random part of a temporary archive's name.
bool is_random_name_part(std::string_view part) {
  return part.size() == 6 && std::all_of(part.begin(), part.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// ".tarnwick-export-XXXXXX.partial" exactly.
bool is_export_partial_name(std::string_view name) {
  return name.size() == kExportTempPrefix.size() + 6 + kExportTempSuffix.size() &&
         name.starts_with(kExportTempPrefix) && name.ends_with(kExportTempSuffix) &&
         is_random_name_part(name.substr(kExportTempPrefix.size(), 6));
}

constexpr std::string_view kRecordPrefix = ".tw-export-";
constexpr std::string_view kRecordSuffix = ".where";

// The random part of a temporary archive's name, or empty when `name` is none.
std::string_view random_part(std::string_view name) {
  return is_export_partial_name(name) ? name.substr(kExportTempPrefix.size(), 6) : std::string_view();
}

fs::path record_path(const fs::path& data_dir, std::string_view random) {
  return data_dir / (std::string(kRecordPrefix) + std::string(random) + std::string(kRecordSuffix));
}

// The random part a record's name carries, or empty when `name` is not a record's.
std::string_view record_part(std::string_view name) {
  if (name.size() != kRecordPrefix.size() + 6 + kRecordSuffix.size() || !name.starts_with(kRecordPrefix) ||
      !name.ends_with(kRecordSuffix)) {
    return {};
  }
  const std::string_view part = name.substr(kRecordPrefix.size(), 6);
  return is_random_name_part(part) ? part : std::string_view();
}

// Removes the recorded archive; true when it is gone (or was never a file of ours).
bool remove_recorded_archive(const fs::path& record, std::string_view random) {
  auto text = read_whole_file(record, FollowLinks::No);
  if (!text) return true;
  const fs::path archive(*text);
  if (!archive.is_absolute() || random_part(archive.filename().native()) != random) return true;
  UniqueFd dir(::open(archive.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;  // the folder is gone, or cannot be reached: nothing of ours to remove there now
  const std::string name = archive.filename().native();
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return true;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "could not remove an interrupted export's temporary file %s: %s\n", archive.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

IoStatus record_export_temp(const fs::path& data_dir, const fs::path& temp) {
  const std::string text = temp.native();
  return replace_file_atomically(record_path(data_dir, random_part(temp.filename().native())),
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void forget_export_temp(const fs::path& data_dir, const fs::path& temp) {
  ::unlink(record_path(data_dir, random_part(temp.filename().native())).c_str());
}

void remove_recorded_export_temps(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::string_view random = record_part(name);
    if (random.empty()) continue;
    if (remove_recorded_archive(it->path(), random)) ::unlink(it->path().c_str());
  }
}

bool is_export_temp_name(std::string_view name) {
  return is_export_partial_name(name) || (name.starts_with(".tmp") && is_random_name_part(name.substr(4)));
}

void remove_stale_export_temps(const fs::path& folder, std::int64_t now_ms) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_export_partial_name(name)) continue;
    // Looked at through the folder's descriptor without following a link; unlinkat never follows one either
    // and refuses a folder, so whatever took the name in between is at worst a file of ours.
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::int64_t changed_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    if (now_ms - changed_ms <= kStaleExportTempAgeMs) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "could not remove an interrupted export's temporary file %s: %s\n",
                   (folder / name).c_str(), std::strerror(errno));
    }
  }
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
