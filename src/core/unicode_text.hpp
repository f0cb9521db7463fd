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

// Decodes the code point that starts at byte `pos` (which must be < text.size()).
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t value);
bool is_valid_utf8(std::string_view text);
// The text with every ill-formed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t value);

std::size_t count_scalars(std::string_view text);
// The leading `count` scalar values (the whole text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// The pieces between runs of White_Space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tw
