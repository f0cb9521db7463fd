/*
 * Thin readers over RegistryStore that turn every store error into an empty result or 0. They open
 * keys, query values and decode values as text, 32-bit numbers or a build number.
 * read_personalize_dword and windows_build_number open their key for each call and let it go on
 * return. windows_build_number chains open_windows_version_key, read_registry_string and
 * parse_build_number, and answers 0 at the first step that fails.
 */
#include "platform/registry_readers.hpp"

#include <limits>

#include "core/unicode_text.hpp"
#include "platform/utf16.hpp"

namespace tw {

IoResult<RegistryKey> open_registry_key(const RegistryStore& store, RegistryHive hive, std::string_view sub_key) {
  return store.open_key(hive, sub_key);
}

IoResult<RegistryValue> query_registry_value(const RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) return value;
  // Types 0 to 11 pass, including ones no reader here decodes; any larger number fails as
  // InvalidData.
  if (value->type > REG_QWORD) {
    return io_fail(IoError::invalid_data("unsupported registry value type " + std::to_string(value->type)));
  }
  return value;
}

std::optional<RegistryKey> open_windows_version_key(const RegistryStore& store) {
  auto key = open_registry_key(store, RegistryHive::LocalMachine, kWindowsVersionKeyPath);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<std::string> read_registry_string(const RegistryKey& key, std::string_view name) {
  auto value = query_registry_value(key, name);
  if (!value) return std::nullopt;
  if (value->type != REG_SZ && value->type != REG_EXPAND_SZ && value->type != REG_MULTI_SZ) return std::nullopt;
  std::string text = utf16_to_utf8_lossy(utf16le_units(value->data));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value->type == REG_MULTI_SZ) {
    for (char& ch : text) {
      // Example: the units a, NUL, b, NUL, NUL become "a", a line feed, then "b".
      if (ch == '\0') ch = '\n';
    }
  }
  return text;
}

std::optional<std::uint32_t> read_personalize_dword(const RegistryStore& store, std::string_view name) {
  auto key = open_registry_key(store, RegistryHive::CurrentUser, kPersonalizeKeyPath);
  if (!key) return std::nullopt;
  auto value = query_registry_value(*key, name);
  // The size check guards the four byte reads below. A 4-byte value of any other type still
  // answers none.
  if (!value || value->data.size() != 4) return std::nullopt;
  const auto& d = value->data;
  if (value->type == REG_DWORD) {
    return static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
           (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  }
  if (value->type == REG_DWORD_BIG_ENDIAN) {
    return (static_cast<std::uint32_t>(d[0]) << 24) | (static_cast<std::uint32_t>(d[1]) << 16) |
           (static_cast<std::uint32_t>(d[2]) << 8) | static_cast<std::uint32_t>(d[3]);
  }
  return std::nullopt;
}

std::uint32_t windows_build_number(const RegistryStore& store) {
  auto key = open_windows_version_key(store);
  if (!key) return 0;
  auto text = read_registry_string(*key, "CurrentBuildNumber");
  if (!text) return 0;
  return parse_build_number(*text);
}

std::uint32_t parse_build_number(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  // Only one "+" is dropped; "++5" or "-5" then fails on its sign character and gives 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // The check runs after every digit, so the 64-bit value never overflows before it is caught.
    // "4294967296" gives 0, while "4294967295" passes.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tw
