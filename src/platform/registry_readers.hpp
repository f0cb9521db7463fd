#pragma once
// The small readers beneath every registry look-up of the program. Each reader opens its key, reads and lets
// the key go; nothing is cached. They never raise an error of their own: a failure is "none" (or 0) and each
// caller picks its fallback.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.hpp"

namespace tw {

inline constexpr std::string_view kWindowsVersionKeyPath = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kPersonalizeKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The open key, or the store's error (NotFound for a key that does not exist).
IoResult<RegistryKey> open_registry_key(const RegistryStore& store, RegistryHive hive, std::string_view sub_key);

// The value's type and exactly its bytes; a type above REG_QWORD (11) is refused as a failure (InvalidData).
IoResult<RegistryValue> query_registry_value(const RegistryKey& key, std::string_view name);

// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion", or none.
std::optional<RegistryKey> open_windows_version_key(const RegistryStore& store);

// REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ as UTF-8: UTF-16LE units (an odd last byte ignored),
// unpaired surrogates as U+FFFD, every trailing NUL removed, and for REG_MULTI_SZ each remaining NUL turned
// into a line feed. Any other type or a failed query: none.
std::optional<std::string> read_registry_string(const RegistryKey& key, std::string_view name);

// The 32-bit number under HKCU "...\Themes\Personalize": REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN of
// exactly 4 bytes; anything else, a missing key or value: none.
std::optional<std::uint32_t> read_personalize_dword(const RegistryStore& store, std::string_view name);

// `CurrentBuildNumber` of the Windows version key as an unsigned 32-bit number; 0 when it cannot be read.
std::uint32_t windows_build_number(const RegistryStore& store);

// The build-number text rule: Unicode white space trimmed from both ends, then an unsigned 32-bit decimal with
// an optional leading "+"; an empty text, any other character or an overflow gives 0.
std::uint32_t parse_build_number(std::string_view text);


}  // namespace tw
