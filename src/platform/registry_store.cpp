/*
 * Stores the registry as folders and files. RegistryStore maps a hive and a backslash-separated
 * key path to a folder under its root through key_folder, and RegistryKey reads, writes and
 * deletes value files inside that folder. Every value file name comes from
 * registry_value_file_name, so the query, set and delete calls for one name all touch the same
 * file. open_key needs the folder to exist already, while create_key builds it with
 * create_private_dirs. registry_sz_bytes gives the data bytes for REG_SZ values.
 */
#include "platform/registry_store.hpp"

#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf16.hpp"

namespace tw {

namespace {

std::string_view hive_folder_name(RegistryHive hive) {
  // Any hive other than CurrentUser maps to the local-machine folder.
  return hive == RegistryHive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

bool is_plain_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}


}  // namespace

std::string registry_value_file_name(std::string_view value_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char ch : value_name) {
    auto c = static_cast<unsigned char>(ch);
    // Example: "Dark Mode" becomes "Dark%20Mode.value". Every byte outside the set is escaped,
    // including "%" itself, so "/", NUL and non-ASCII bytes never appear in file names and two
    // names cannot map to the same file.
    if (is_plain_name_byte(c)) {
      name += ch;
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return name + ".value";
}

std::vector<std::uint8_t> registry_sz_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t unit : utf8_to_utf16(text)) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // Two zero bytes make one UTF-16 NUL unit, the terminator that Windows stores at the end of
  // REG_SZ data.
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

IoResult<RegistryStore> RegistryStore::for_user(const Environment& env) {
  auto root = registry_root_dir(env);
  if (!root) return std::unexpected(root.error());
  return RegistryStore(*root);
}

IoResult<std::filesystem::path> RegistryStore::key_folder(RegistryHive hive, std::string_view sub_key) const {
  std::filesystem::path folder = root_ / std::string(hive_folder_name(hive));
  // An empty sub-key names the hive folder itself.
  if (sub_key.empty()) return folder;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = sub_key.find('\\', start);
    std::string_view component = sub_key.substr(start, end == std::string_view::npos ? end : end - start);
    // Each component is checked before it is appended. A doubled or trailing backslash gives an
    // empty component and is refused, and so are "." or "..", so the key path cannot leave the
    // hive folder by its text.
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return io_fail(IoError::invalid_input("invalid registry key path: " + std::string(sub_key)));
    }
    folder /= std::string(component);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folder;
}

IoResult<RegistryKey> RegistryStore::open_key(RegistryHive hive, std::string_view sub_key) const {
  auto folder = key_folder(hive, sub_key);
  if (!folder) return std::unexpected(folder.error());
  struct stat st{};
  // stat follows symbolic links; a missing folder comes back as the system's ENOENT error.
  if (::stat(folder->c_str(), &st) != 0) return io_fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return io_fail_errno(ENOTDIR);
  return RegistryKey(*folder);
}

IoResult<RegistryKey> RegistryStore::create_key(RegistryHive hive, std::string_view sub_key) const {
  auto folder = key_folder(hive, sub_key);
  if (!folder) return std::unexpected(folder.error());
  if (auto made = create_private_dirs(*folder); !made) return std::unexpected(made.error());
  return RegistryKey(*folder);
}

IoResult<RegistryValue> RegistryKey::query_value(std::string_view name) const {
  auto bytes = read_whole_file(folder_ / registry_value_file_name(name), FollowLinks::No);
  if (!bytes) return std::unexpected(bytes.error());
  // A file of exactly four bytes is a value with empty data; only a shorter file is refused.
  if (bytes->size() < 4) return io_fail(IoError::invalid_data("registry value file is truncated"));
  RegistryValue value;
  // Each char goes through unsigned char first, so bytes of 0x80 and above do not sign-extend into
  // the upper bits.
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i])); };
  value.type = byte_at(0) | (byte_at(1) << 8) | (byte_at(2) << 16) | (byte_at(3) << 24);
  value.data.assign(bytes->begin() + 4, bytes->end());
  return value;
}

IoStatus RegistryKey::set_value(std::string_view name, const RegistryValue& value) const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + value.data.size());
  // Writes the type low byte first, which matches how query_value reads it.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value.type >> shift));
  bytes.insert(bytes.end(), value.data.begin(), value.data.end());
  // The file is written through replace_file_atomically with mode 0600.
  return replace_file_atomically(folder_ / registry_value_file_name(name), bytes, 0600);
}

IoStatus RegistryKey::delete_value(std::string_view name) const {
  // A missing value fails here with the unlink's errno, and the folder is not synced. After a
  // successful unlink the folder is synced and its status is returned.
  if (::unlink((folder_ / registry_value_file_name(name)).c_str()) != 0) return io_fail_errno(errno);
  return sync_folder(folder_);
}

}  // namespace tw
