/*
 * Keeps the file-backed registry store, where each key is a folder under the hive and each value
 * is a file holding a 4-byte little-endian type followed by the data. A single value is written to
 * a temporary file in the key folder, renamed over the old file, and then made durable by syncing
 * the folder (flush). A whole key is built in a hidden sibling folder ".<name>.<guid>.tmp" and put
 * in place with one renameat2. Deletion first renames the key to such a hidden name and only then
 * empties it. remove_abandoned_copies clears the hidden folders that a killed run leaves behind.
 */
#include "registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"
#include "faults.hpp"
#include "files.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace tws {

// The string is encoded with its terminating NUL, as Windows stores REG_SZ data.
RegValue reg_sz(std::string_view text) { return RegValue{REG_SZ, utf16le_bytes(text, true)}; }
RegValue reg_dword(std::uint32_t v) {
  // Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
  return RegValue{REG_DWORD, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}};
}
RegValue reg_binary(const std::uint8_t* data, std::size_t size) {
  return RegValue{REG_BINARY, std::vector<std::uint8_t>(data, data + size)};
}

// Letters, digits, '.', '_' and '-' stay as they are; every other byte, '%' included, becomes '%'
// and two uppercase hex digits, so distinct value names give distinct file names: "Install
// Location" becomes "Install%20Location.value".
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
  // O_NOFOLLOW makes a link at the value file fail instead of being read, and O_NONBLOCK keeps the
  // open from waiting on a FIFO, which the S_ISREG check then refuses.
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
  // Fewer than four bytes cannot hold the type; a file of exactly four bytes is a value with empty
  // data.
  if (bytes.size() < 4) return fail("registry value file is truncated");
  RegValue v;
  v.type = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  // Types 0 through REG_QWORD pass, including numbers that have no constant of their own.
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
  // A message from faults::registry_write ends the call before anything on disk changes.
  if (auto f = faults::registry_write(name)) return fail(*f);
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  std::string target = join_path(folder_, registry_value_file_name(name));
  // The temporary file sits in the same folder as the target, so the rename below stays inside one
  // directory; its leading dot and guid keep it apart from every value file name.
  std::string temp = join_path(folder_, "." + registry_value_file_name(name) + "." + *guid + ".tmp");
  faults::step();
  // O_EXCL refuses to reuse an existing file, and mode 0600 keeps the value private to the user.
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
      // errno is saved first because the unlink below may change it.
      int err = errno;
      ::unlink(temp.c_str());
      return fail_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  faults::step();
  // The data is synced before the rename, so the name never points at unwritten contents; if
  // either step fails, the temporary file is removed and the old value stays.
  if (::fsync(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail_errno(err);
  }
  // Syncing the key folder makes the rename itself durable.
  return flush();
}

Status RegKey::remove_value(std::string_view name) const {
  if (auto f = faults::registry_write(name)) return fail(*f);
  std::string path = join_path(folder_, registry_value_file_name(name));
  faults::step();
  // An absent value fails here with the not-found error, and nothing else is touched.
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return flush();
}

// Splits the key path on backslashes below <root>/HKEY_CURRENT_USER and refuses any part that is
// empty, ".", ".." or contains '/', so the result never leaves the hive.
Res<std::string> Registry::folder_of(std::string_view path) const {
  std::string folder = join_path(root_, "HKEY_CURRENT_USER");
  std::size_t i = 0;
  // The bound includes path.size(), so a trailing backslash yields one last empty part and fails:
  // "Software\" is refused, and so is the empty path.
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
  // A missing key answers the stat error, ENOENT.
  if (::stat(folder->c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  return RegKey(*folder);
}

Res<std::pair<RegKey, bool>> Registry::create_key(std::string_view path) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  bool created = false;
  std::string built;
  // Each ancestor folder is made in turn from the filesystem root, and EEXIST is accepted;
  // `created` therefore ends up describing only the last component, the key folder itself.
  for (const auto& part : path_components(*folder)) {
    built += "/" + part;
    faults::step();
    if (::mkdir(built.c_str(), 0700) == 0) {
      created = true;
    } else if (errno == EEXIST) {
      created = false;
    } else {
      return fail_errno(errno);
    }
  }
  struct stat st{};
  // mkdir also reports EEXIST for a plain file, so the result is checked to be a folder.
  if (::stat(folder->c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  return std::pair<RegKey, bool>{RegKey(*folder), created};
}

namespace {

Status fsync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd dir(fd);
  if (::fsync(fd) != 0) return fail_errno(errno);
  return {};
}

// The names in a key folder: its value files, and whether it has a subkey.
Res<std::pair<std::vector<std::string>, bool>> key_entries(int fd) {
  auto names = list_names(fd);
  if (!names) return fail(names.error());
  std::pair<std::vector<std::string>, bool> out{{}, false};
  for (auto& n : *names) {
    struct stat st{};
    // An entry whose fstatat fails is counted as a value name, not as a subkey.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) out.second = true;
    else out.first.push_back(std::move(n));
  }
  return out;
}

// Deletes a key folder that has no subkeys, its values first.
Status remove_key_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd dir(fd);
  auto entries = key_entries(fd);
  if (!entries) return fail(entries.error());
  // A subkey makes the removal refuse with EACCES before any value is deleted.
  if (entries->second) return fail_errno(EACCES);
  for (const auto& n : entries->first) {
    faults::step();
    if (::unlinkat(fd, n.c_str(), 0) != 0) return fail_errno(errno);
  }
  faults::step();
  if (::rmdir(folder.c_str()) != 0) return fail_errno(errno);
  return {};
}

// "Software\Tarnwick" gives "Software"; a path without a backslash gives the empty string, which
// replace_key refuses.
std::string parent_key_path(std::string_view path) {
  auto cut = path.rfind('\\');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

// For key_name "Tarnwick" this matches ".Tarnwick.<anything>.tmp", with at least one character
// between prefix and suffix.
bool is_abandoned_copy(std::string_view entry, std::string_view key_name) {
  const std::string prefix = "." + std::string(key_name) + ".";
  return entry.size() > prefix.size() + 4 && entry.substr(0, prefix.size()) == prefix &&
         entry.substr(entry.size() - 4) == ".tmp";
}

}  // namespace

Status Registry::replace_key(std::string_view path, const std::vector<std::pair<std::string, RegValue>>& values,
                             bool only_new, const std::function<Status()>& before_swap) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  const std::string parent_path_text = parent_key_path(path);
  if (parent_path_text.empty()) return fail("invalid registry key path");
  // The parent key is created if it is absent, so a key whose parents do not exist yet can still
  // be written.
  auto parent = create_key(parent_path_text);
  if (!parent) return fail(parent.error());
  const std::string& parent_folder = parent->first.folder();
  const std::string name = file_name(*folder);
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  const std::string temp_name = "." + name + "." + *guid + ".tmp";
  const std::string temp = join_path(parent_folder, temp_name);
  faults::step();
  if (::mkdir(temp.c_str(), 0700) != 0) return fail_errno(errno);
  // Every value is written and the copy is synced before before_swap runs; if any step fails,
  // before_swap included, the copy is removed and any removal error is joined to the first one.
  auto fill = [&]() -> Status {
    RegKey key(temp);
    for (const auto& [value_name, value] : values) {
      if (auto s = key.set(value_name, value); !s) return s;
    }
    if (auto s = key.flush(); !s) return s;
    if (before_swap) return before_swap();
    return {};
  };
  if (auto filled = fill(); !filled) {
    auto removed = remove_key_folder(temp);
    return fail(join_errors(filled.error(), removed ? std::nullopt : std::optional<Error>(removed.error())));
  }
  int pfd = ::open(parent_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return fail_errno(errno);
  UniqueFd pdir(pfd);
  faults::step();
  // An existing key is exchanged with the copy atomically; when only_new is set, or no key exists
  // (ENOENT), the second rename moves the copy in with RENAME_NOREPLACE, which fails with EEXIST
  // if a key is there.
  bool replaced = !only_new && ::renameat2(pfd, temp_name.c_str(), pfd, name.c_str(), RENAME_EXCHANGE) == 0;
  if (!replaced) {
    // With only_new set, the errno test is skipped and the code goes straight to RENAME_NOREPLACE.
    if ((!only_new && errno != ENOENT) ||
        ::renameat2(pfd, temp_name.c_str(), pfd, name.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      auto removed = remove_key_folder(temp);
      return fail(join_errors(sys_error(err), removed ? std::nullopt : std::optional<Error>(removed.error())));
    }
  }
  // Syncing the parent makes the swap durable before the old key, now under the hidden name, is
  // deleted.
  if (::fsync(pfd) != 0) return fail_errno(errno);
  // The previous key now has the temporary name; a kill here leaves it for remove_abandoned_copies.
  if (replaced) return remove_key_folder(temp);
  return {};
}

Status Registry::delete_key(std::string_view path) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd dir(fd);
  auto entries = key_entries(fd);
  if (!entries) return fail(entries.error());
  // A key with subkeys is refused with EACCES before anything is renamed.
  if (entries->second) return fail_errno(EACCES);
  dir.reset();
  // Out of sight in one rename, then emptied: a kill in between leaves no half-deleted key.
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  const std::string parent = parent_path(*folder);
  const std::string temp = join_path(parent, "." + file_name(*folder) + "." + *guid + ".tmp");
  faults::step();
  // RENAME_NOREPLACE keeps the rename from landing on an existing folder of the same hidden name.
  if (::renameat2(AT_FDCWD, folder->c_str(), AT_FDCWD, temp.c_str(), RENAME_NOREPLACE) != 0) return fail_errno(errno);
  // The rename is synced before the contents go, so after a crash the key is either whole under
  // its own name or hidden as a copy.
  if (auto synced = fsync_folder(parent); !synced) return synced;
  return remove_key_folder(temp);
}

Status Registry::remove_abandoned_copies(std::string_view path) const {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  const std::string parent = parent_path(*folder);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing parent folder means no copies can exist, which counts as success.
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  UniqueFd dir(fd);
  const std::string key_name = file_name(*folder);
  auto names = list_names(fd, [&](std::string_view n) { return is_abandoned_copy(n, key_name); });
  if (!names) return fail(names.error());
  // Stops at the first copy that cannot be removed and leaves the later ones for the next call; a
  // copy that holds a subkey fails with EACCES.
  for (const auto& n : *names) {
    if (auto removed = remove_key_folder(join_path(parent, n)); !removed) return removed;
  }
  return {};
}

}  // namespace tws
