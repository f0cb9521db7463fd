#pragma once
// UTF-16 as the registry and the Windows-facing formats keep it, converted to and from UTF-8.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Little-endian code units of a byte buffer; an odd last byte is ignored.
std::vector<std::uint16_t> utf16le_units(std::span<const std::uint8_t> bytes);

// UTF-8 of UTF-16 code units, unpaired surrogates replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::span<const std::uint16_t> units);

// UTF-8 of UTF-16 code units, or the decoder's error text for an unpaired surrogate.
std::expected<std::string, std::string> utf16_to_utf8_strict(std::span<const std::uint16_t> units);

// UTF-16 code units of UTF-8 text; invalid UTF-8 sequences become U+FFFD.
std::vector<std::uint16_t> utf8_to_utf16(std::string_view text);

}  // namespace tw
