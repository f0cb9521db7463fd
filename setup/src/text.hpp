#pragma once
// Text helpers of the setup program: UTF-8 checks, the UTF-16LE forms that registry values and notes use,
// lower-case hexadecimal, and path components.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tws {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text);
std::vector<std::uint16_t> utf16_units(std::string_view utf8);  // lossy
// UTF-16LE bytes; with_nul appends one terminating NUL unit.
std::vector<std::uint8_t> utf16le_bytes(std::string_view utf8, bool with_nul);
// Reads UTF-16LE (an odd last byte is ignored, an unpaired surrogate becomes U+FFFD) and drops every
// trailing U+0000.
std::string utf16le_text(const std::vector<std::uint8_t>& bytes);

std::string hex_digest(const std::uint8_t* data, std::size_t size);
template <class C>
std::string hex_digest(const C& bytes) {
  return hex_digest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
bool is_lower_hex64(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// The components of a "/" path: doubled separators and "." are dropped; ".." is kept for the caller to judge.
std::vector<std::string> path_components(std::string_view path);
// Equal component by component, each compared exactly.
bool same_path(std::string_view a, std::string_view b);
std::string join_path(std::string_view folder, std::string_view name);
std::string parent_path(std::string_view path);  // "" when the path has no parent
std::string file_name(std::string_view path);    // "" when the path has no final name

}  // namespace tws
