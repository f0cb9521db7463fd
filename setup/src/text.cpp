/*
 * Provides UTF-8 and UTF-16LE conversion, hex text, and path helpers that work on strings only,
 * without touching the filesystem. decode_utf8 is the single decoder: validation, lossy repair and
 * UTF-16 encoding all step through text with it. An invalid sequence always advances one byte, so
 * each bad byte becomes one U+FFFD.
 */
#include "text.hpp"

namespace tws {

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 for an invalid sequence (advancing one byte).
long decode_utf8(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Callers keep i below s.size(), so this first read is always in range.
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  long cp = 0;
  long min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogate code points are rejected: C0 80 decodes to
  // 0, which is below min 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, long cp) {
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

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (decode_utf8(text, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    long cp = decode_utf8(text, i);
    append_utf8(out, cp < 0 ? 0xFFFD : cp);
  }
  return out;
}

std::vector<std::uint16_t> utf16_units(std::string_view utf8) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    long cp = decode_utf8(utf8, i);
    if (cp < 0) cp = 0xFFFD;
    // A supplementary code point becomes a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
    // and then 0xDE00.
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

std::vector<std::uint8_t> utf16le_bytes(std::string_view utf8, bool with_nul) {
  std::vector<std::uint8_t> bytes;
  auto units = utf16_units(utf8);
  if (with_nul) units.push_back(0);
  for (auto u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

std::string utf16le_text(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint16_t> units;
  // An odd final byte is ignored, and every trailing NUL unit is then dropped, so the units "a",
  // 0, 0 read as "a".
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    long u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string hex_digest(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

// Requires exactly 64 lowercase hex characters, the length hex_digest gives for 32 bytes.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Empty parts and "." are dropped but ".." is kept, so "/a//./b/" gives {a, b} and nothing is
// resolved.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// "/a//b/" equals "/a/b", but "a/b" does not, and "/a/../b" differs from "/b".
bool same_path(std::string_view a, std::string_view b) {
  bool abs_a = !a.empty() && a.front() == '/';
  bool abs_b = !b.empty() && b.front() == '/';
  return abs_a == abs_b && path_components(a) == path_components(b);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder yields "/name".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/a/b" gives "/a" and "/a" gives "/", while "a", "/" and "" give "".
std::string parent_path(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty()) return "";
  std::string out = (!path.empty() && path.front() == '/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string file_name(std::string_view path) {
  auto parts = path_components(path);
  return parts.empty() ? "" : parts.back();
}

}  // namespace tws
