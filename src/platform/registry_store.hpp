#pragma once
// The registry as a file store with the registry's own data model, shared with the setup program's copy:
//   <root>/<hive>/<key path components...>/<percent-encoded value name>.value
// The root is $XDG_CONFIG_HOME/tarnwick-registry (default ~/.config/tarnwick-registry); the hive folders are
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE; key paths are written with "\" between components and keep their
// spelling. A value file holds the type as a 4-byte little-endian number followed by the raw data exactly as
// Windows keeps it (strings UTF-16LE with their terminating NUL). Values are replaced atomically; folders are
// 0700 and files 0600. A missing key or value answers an error of kind NotFound; every other failure answers
// the system's error.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/io_error.hpp"

namespace tw {

enum class RegistryHive { CurrentUser, LocalMachine };

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const RegistryValue&) const = default;
};

// An existing key: its folder in the store.
class RegistryKey {
 public:
  explicit RegistryKey(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // NotFound when the value (or meanwhile the key) does not exist; InvalidData for a file shorter than
  // its type field.
  IoResult<RegistryValue> query_value(std::string_view name) const;
  IoStatus set_value(std::string_view name, const RegistryValue& value) const;
  // Deleting a value that does not exist answers NotFound.
  IoStatus delete_value(std::string_view name) const;

 private:
  std::filesystem::path folder_;
};

class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path root) : root_(std::move(root)) {}
  // The store of the user of `env`; fails when the configuration folder cannot be determined.
  static IoResult<RegistryStore> for_user(const Environment& env);

  const std::filesystem::path& root() const { return root_; }

  // Opens an existing key; NotFound when it does not exist. InvalidInput for a key path with an empty, "."
  // or ".." component or a component holding "/" or NUL.
  IoResult<RegistryKey> open_key(RegistryHive hive, std::string_view sub_key) const;
  // Opens the key, creating it and its missing parents (0700).
  IoResult<RegistryKey> create_key(RegistryHive hive, std::string_view sub_key) const;

 private:
  IoResult<std::filesystem::path> key_folder(RegistryHive hive, std::string_view sub_key) const;

  std::filesystem::path root_;
};

// The value's file name: bytes outside [A-Za-z0-9._-] as %XX (upper-case hex), then ".value".
std::string registry_value_file_name(std::string_view value_name);

// UTF-16LE bytes of `text` (UTF-8) with one terminating NUL: REG_SZ data as Windows stores it. Invalid UTF-8
// is replaced by U+FFFD.
std::vector<std::uint8_t> registry_sz_bytes(std::string_view text);

}  // namespace tw
