/*
 * Encodes and decodes UTF-8 one scalar value at a time around decode_utf8_at, which every
 * counting, trimming and splitting helper here steps through, so positions always land on sequence
 * boundaries. is_valid_utf8 accepts exactly the sequences that decode_utf8_at reads as one scalar.
 * That lets to_valid_utf8 return well-formed text unchanged and re-encode, with U+FFFD for bad
 * bytes, only when the check fails.
 */
#include "core/unicode_text.hpp"

#include <cstdint>
#include <cstring>

namespace tw {

// Picks the shortest form by range, e.g. U+00E9 gives 0xC3 0xA9; values from decode_utf8_at never
// exceed U+10FFFF, so four bytes always suffice.
void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  // The sequences decode_utf8_at reads as one scalar value, checked byte by byte without decoding (every text
  // read from the journal passes through here).
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      // Runs of ASCII, eight bytes at a time.
      while (end - p >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
        p += 8;
      }
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    const std::ptrdiff_t left = end - p;
    // Leads 0xC0, 0xC1 and 0xF5 and above, and stray continuation bytes, reach the final else and
    // are refused, matching decode_utf8_at's lead ranges.
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || !continuation(p[1])) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
      if (lead == 0xE0 && p[1] < 0xA0) return false;   // below U+0800
      if (lead == 0xED && p[1] >= 0xA0) return false;  // a surrogate
      p += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
      if (lead == 0xF0 && p[1] < 0x90) return false;   // below U+10000
      if (lead == 0xF4 && p[1] >= 0x90) return false;  // beyond U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Each ill-formed byte becomes the three bytes of U+FFFD, so e.g. "a", 0xFF, "b" grows from 3 to
  // 5 bytes.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8_at(text, pos);
    append_utf8(out, c.value);
    pos += c.length;
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  // Each ill-formed byte counts as one scalar, because decode_utf8_at always consumes at least one
  // byte.
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // The cut always falls after a whole sequence, and a count of 0 gives an empty view.
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) pos += decode_utf8_at(text, pos).length;
  return text.substr(0, pos);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8_at(text, pos);
    if (!is_white_space(c.value)) {
      // end moves past every character that is not white space, e.g. "  ab " gives begin 2 and end
      // 4, so "ab"; all-space or empty text gives an empty view, and U+FFFD is not white space, so
      // ill-formed bytes are kept.
      if (!seen) begin = pos, seen = true;
      end = pos + c.length;
    }
    pos += c.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8_at(text, pos);
    if (is_white_space(c.value)) {
      if (in_piece) pieces.push_back(text.substr(start, pos - start)), in_piece = false;
    } else if (!in_piece) {
      start = pos, in_piece = true;
    }
    pos += c.length;
  }
  // A piece that runs to the end of the text has no white space to close it, so it is added here.
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace tw
