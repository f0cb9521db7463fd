#include "registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"
#include "faults.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace tws {

RegValue reg_sz(std::string_view text) { return RegValue{REG_SZ, utf16le_bytes(text, true)}; }
RegValue reg_dword(std::uint32_t v) {
  return RegValue{REG_DWORD, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}};
}
RegValue reg_binary(const std::uint8_t* data, std::size_t size) {
  return RegValue{REG_BINARY, std::vector<std::uint8_t>(data, data + size)};
}

std::string registry_value_file_name(std::string_view value_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char ch : value_name) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (plain) {
      name += ch;
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return name + ".value";
}

Res<RegValue> RegKey::query(std::string_view name) const {
  std::string path = join_path(folder_, registry_value_file_name(name));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail_errno(EINVAL);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (bytes.size() < 4) return fail("registry value file is truncated");
  RegValue v;
  v.type = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  if (v.type > REG_QWORD) return fail("invalid registry value type number");
  v.data.assign(bytes.begin() + 4, bytes.end());
  return v;
}

Status RegKey::flush() const {
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd dir(fd);
  if (::fsync(fd) != 0) return fail_errno(errno);
  return {};
}

Status RegKey::set(std::string_view name, const RegValue& value) const {
  if (auto f = faults::registry_write(name)) return fail(*f);
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  std::string target = join_path(folder_, registry_value_file_name(name));
  std::string temp = join_path(folder_, "." + registry_value_file_name(name) + "." + *guid + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  UniqueFd file(fd);
  std::vector<std::uint8_t> bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value.type >> shift));
  bytes.insert(bytes.end(), value.data.begin(), value.data.end());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(temp.c_str());
      return fail_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail_errno(err);
  }
  return flush();
}

Status RegKey::remove_value(std::string_view name) const {
  if (auto f = faults::registry_write(name)) return fail(*f);
  std::string path = join_path(folder_, registry_value_file_name(name));
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return flush();
}

Res<std::string> Registry::folder_of(std::string_view path) const {
  std::string folder = join_path(root_, "HKEY_CURRENT_USER");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
      return fail("invalid registry key path");
    }
    folder = join_path(folder, part);
    i = j + 1;
  }
  return folder;
}

Res<RegKey> Registry::open_key(std::string_view path) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  struct stat st{};
  if (::stat(folder->c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  return RegKey(*folder);
}

Res<std::pair<RegKey, bool>> Registry::create_key(std::string_view path) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  bool created = false;
  std::string built;
  for (const auto& part : path_components(*folder)) {
    built += "/" + part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      created = true;
    } else if (errno == EEXIST) {
      created = false;
    } else {
      return fail_errno(errno);
    }
  }
  struct stat st{};
  if (::stat(folder->c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  return std::pair<RegKey, bool>{RegKey(*folder), created};
}

Status Registry::delete_key(std::string_view path) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  std::vector<std::string> values;
  bool has_subkey = false;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) has_subkey = true;
    else values.push_back(n);
  }
  if (has_subkey) {
    ::closedir(d);
    return fail_errno(EACCES);
  }
  for (const auto& n : values) {
    if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) {
      int err = errno;
      ::closedir(d);
      return fail_errno(err);
    }
  }
  ::closedir(d);
  if (::rmdir(folder->c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace tws
