#pragma once
// Code-point level helpers for UTF-8 text (excerpts, search text, tag names, settings keys, paths, registry text).
// Lengths that users see are counted in Unicode scalar values, never in bytes, so that a Chinese title or an
// emoji is cut at a character boundary. Invalid UTF-8 is read one byte at a time as U+FFFD and never crashes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct DecodedChar {
  char32_t value;     // U+FFFD for a byte that does not start a well-formed sequence
  std::size_t length; // bytes consumed, at least 1
};

// Decodes the code point that starts at byte `pos` (which must be < text.size()). Inline: excerpts and search
// keys decode every character of the texts they read.
inline DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (pos + length > text.size()) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kReplacement, 1};
  return {value, length};
}
void append_utf8(std::string& out, char32_t value);
bool is_valid_utf8(std::string_view text);
// The text with every ill-formed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t count_scalars(std::string_view text);
// The leading `count` scalar values (the whole text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// The pieces between runs of White_Space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tw
