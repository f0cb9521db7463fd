/*
 * Converts between UTF-16 code units and UTF-8. Both UTF-16-to-UTF-8 functions share decode, which
 * joins surrogate pairs and either replaces a lone surrogate with U+FFFD or stops at it.
 * utf16le_units turns raw little-endian bytes into the units that decode takes, and utf8_to_utf16
 * goes the other way using decode_utf8_at.
 */
#include "platform/utf16.hpp"

#include "core/unicode_text.hpp"

namespace tw {

namespace {

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes; returns the index of the first unpaired surrogate when `strict`, else replaces it.
std::size_t decode(std::span<const std::uint16_t> units, std::string& out, bool strict) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t unit = units[i];
    // A high surrogate pairs only with the low surrogate right after it. A high surrogate at the
    // end, or before any other unit, falls through to the lone case.
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (strict) return i;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  // Returning units.size() tells the caller that no lone surrogate was found.
  return units.size();
}

}  // namespace

std::vector<std::uint16_t> utf16le_units(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  // Stops one byte short for an odd length, so a 5-byte buffer gives 2 units.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return units;
}

std::string utf16_to_utf8_lossy(std::span<const std::uint16_t> units) {
  std::string out;
  decode(units, out, false);
  return out;
}

std::expected<std::string, std::string> utf16_to_utf8_strict(std::span<const std::uint16_t> units) {
  std::string out;
  std::size_t bad = decode(units, out, true);
  if (bad != units.size()) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string unit_text;
    // Prints the bad unit as four lower-case hex digits; a lone 0xDC00 at index 3 reads "0xdc00 at
    // unit 3".
    for (int shift = 12; shift >= 0; shift -= 4) unit_text += kHex[(units[bad] >> shift) & 0xF];
    return std::unexpected("invalid utf-16: lone surrogate found (0x" + unit_text + " at unit " +
                           std::to_string(bad) + ")");
  }
  return out;
}

std::vector<std::uint16_t> utf8_to_utf16(std::string_view text) {
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar decoded = decode_utf8_at(text, pos);
    pos += decoded.length;
    char32_t cp = decoded.value;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Example: U+1F600 minus 0x10000 is 0xF600, which gives high 0xD800 + 0x3D = 0xD83D and low
      // 0xDC00 + 0x200 = 0xDE00.
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

}  // namespace tw
