#pragma once
// The setup program's own access to the file-backed registry store that the journal program also reads:
//   <root>/HKEY_CURRENT_USER/<key path components...>/<percent-encoded value name>.value
// A value file holds the type as 4 bytes little-endian, then the raw data as Windows keeps it (strings UTF-16LE
// with their terminating NUL). Values are replaced atomically (temporary file, fsync, rename, fsync of the
// folder); folders are 0700 and files 0600; links are never followed at the value file. A whole key is replaced
// or deleted in one rename of its folder. A missing key or value answers the not-found error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace tws {

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_QWORD = 11;

struct RegValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

RegValue reg_sz(std::string_view text);
RegValue reg_dword(std::uint32_t value);
RegValue reg_binary(const std::uint8_t* data, std::size_t size);
std::string registry_value_file_name(std::string_view value_name);

class RegKey {
 public:
  explicit RegKey(std::string folder) : folder_(std::move(folder)) {}
  const std::string& folder() const { return folder_; }
  // A type number above REG_QWORD is refused ("invalid registry value type number").
  Res<RegValue> query(std::string_view name) const;
  Status set(std::string_view name, const RegValue& value) const;
  Status remove_value(std::string_view name) const;  // not-found when absent
  Status flush() const;

 private:
  std::string folder_;
};

// The HKEY_CURRENT_USER hive of the store.
class Registry {
 public:
  explicit Registry(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  Res<RegKey> open_key(std::string_view path) const;
  // The key, and whether it was newly created.
  Res<std::pair<RegKey, bool>> create_key(std::string_view path) const;
  // Writes every value of the key into a new hidden sibling folder and puts it in place in one rename (an
  // exchange with the key that is there, which is then deleted): readers see the old key or the new one.
  // `only_new`: the key must not exist yet (no exchange); `before_swap` runs once the copy is complete, and its
  // failure drops the copy.
  Status replace_key(std::string_view path, const std::vector<std::pair<std::string, RegValue>>& values,
                     bool only_new = false, const std::function<Status()>& before_swap = {}) const;
  // Deletes a key that has no subkeys; its values go with it. The key is renamed out of sight first, so a kill
  // never leaves half of it.
  Status delete_key(std::string_view path) const;
  // The hidden sibling copies (".<name>.<guid>.tmp") that a killed replace_key or delete_key left behind.
  Status remove_abandoned_copies(std::string_view path) const;

 private:
  Res<std::string> folder_of(std::string_view path) const;
  std::string root_;
};

inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnwick";
inline constexpr std::string_view kAppKey = "Software\\Tarnwick";

}  // namespace tws
