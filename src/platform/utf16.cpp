#include "platform/utf16.hpp"

namespace tw {

namespace {

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes; returns the index of the first unpaired surrogate when `strict`, else replaces it.
std::size_t decode(std::span<const std::uint16_t> units, std::string& out, bool strict) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8_code_point(out, cp);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (strict) return i;
      append_utf8_code_point(out, 0xFFFD);
    } else {
      append_utf8_code_point(out, unit);
    }
  }
  return units.size();
}

}  // namespace

void append_utf8_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<std::uint16_t> utf16le_units(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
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
    for (int shift = 12; shift >= 0; shift -= 4) unit_text += kHex[(units[bad] >> shift) & 0xF];
    return std::unexpected("invalid utf-16: lone surrogate found (0x" + unit_text + " at unit " +
                           std::to_string(bad) + ")");
  }
  return out;
}

std::optional<char32_t> next_utf8_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return cp;
}

bool is_well_formed_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_utf8_code_point(text, pos)) return false;
  }
  return true;
}

std::vector<std::uint16_t> utf8_to_utf16(std::string_view text) {
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = next_utf8_code_point(text, pos).value_or(0xFFFD);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

}  // namespace tw
