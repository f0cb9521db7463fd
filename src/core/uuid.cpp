/*
 * Builds version 7 UUIDs from a clock reading and ten bytes from getrandom, and parses four
 * textual forms back into sixteen bytes. parse_uuid chooses the form by length, and every
 * hyphenated form goes through parse_hyphenated to parse_simple. is_canonical_uuid renders the
 * parsed bytes again with uuid_text and compares the result with the input.
 */
#include "core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <stdexcept>

namespace tw {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<UuidBytes> parse_simple(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// A dash must sit at exactly 8, 13, 18 and 23 and nowhere else; the 32 remaining characters go to
// parse_simple.
std::optional<UuidBytes> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position != (text[i] == '-')) return std::nullopt;
    if (!dash_position) hex.push_back(text[i]);
  }
  return parse_simple(hex);
}

}  // namespace

UuidBytes uuid_v7_from(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  UuidBytes b{};
  const auto ms = static_cast<std::uint64_t>(unix_ms);
  // The low 48 bits of the milliseconds fill bytes 0-5 big-endian, e.g. 1 ms gives 00 00 00 00 00
  // 01; the version and variant bits then overwrite 4 and 2 of the 80 random bits, leaving 74.
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  std::copy(random.begin(), random.end(), b.begin() + 6);
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3f));  // RFC 9562 variant
  return b;
}

std::string uuid_text(const UuidBytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string new_uuid_v7_text(const Clock& clock) {
  std::array<std::uint8_t, 10> random{};
  // The kernel's source directly: it keeps no per-thread state, so worker threads that end while the process
  // exits have nothing to clean up. Without randomness an id could repeat, so a failure is not survivable.
  std::size_t filled = 0;
  while (filled < random.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes from `filled`; EINTR retries,
    // while any other error or a zero return throws.
    const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the system's random source failed");
    filled += static_cast<std::size_t>(got);
  }
  return uuid_text(uuid_v7_from(clock.now_unix_ms(), random));
}

std::string new_uuid_v7_text() { return new_uuid_v7_text(system_clock()); }

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_simple(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, urn.size()) == urn) return parse_hyphenated(text.substr(urn.size()));
  return std::nullopt;
}

bool is_canonical_uuid(std::string_view text) {
  const auto parsed = parse_uuid(text);
  if (!parsed) return false;
  // Only the lower-case 36-character form survives the round trip: upper-case digits, braces, the
  // urn prefix or 32 bare digits all parse but render differently, and all-zero bytes are refused
  // before the comparison.
  if (std::all_of(parsed->begin(), parsed->end(), [](std::uint8_t b) { return b == 0; })) return false;
  return uuid_text(*parsed) == text;
}

}  // namespace tw
