#include "platform/registry_readers.hpp"

#include <limits>

#include "platform/utf16.hpp"

namespace tw {

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

IoResult<RegistryKey> open_registry_key(const RegistryStore& store, RegistryHive hive, std::string_view sub_key) {
  return store.open_key(hive, sub_key);
}

IoResult<RegistryValue> query_registry_value(const RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) return value;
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
      if (ch == '\0') ch = '\n';
    }
  }
  return text;
}

std::optional<std::uint32_t> read_personalize_dword(const RegistryStore& store, std::string_view name) {
  auto key = open_registry_key(store, RegistryHive::CurrentUser, kPersonalizeKeyPath);
  if (!key) return std::nullopt;
  auto value = query_registry_value(*key, name);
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

std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading: advance past white-space code points.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    auto cp = next_utf8_code_point(text, next);
    if (!cp || !is_white_space(*cp)) break;
    start = next;
  }
  // Trailing: scan forward, remembering where the last non-white-space code point ended.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    auto cp = next_utf8_code_point(text, pos);
    if (!cp || !is_white_space(*cp)) end = pos;
  }
  return text.substr(start, end - start);
}

std::uint32_t parse_build_number(std::string_view text) {
  std::string_view digits = trim_unicode_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tw
