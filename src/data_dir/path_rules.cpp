/*
 * Checks a candidate data-directory path against the Windows rule or the POSIX rule, each
 * returning the accepted form or none. Both split the text with all_components, which skips empty
 * components. The Windows rule checks each component's characters and reserved device names, then
 * asks the injected probe about the drive root. The POSIX rule rejects control bytes and dot
 * components, then consults the network file-system probe.
 */
#include "data_dir/path_rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "core/unicode_text.hpp"
#include "platform/utf16.hpp"

namespace tw {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_windows_component_valid(std::string_view component) {
  // back() cannot see an empty view because all_components never passes one; a trailing dot or
  // space is refused.
  if (component.back() == '.' || component.back() == ' ') return false;
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) return false;
  }
  return !is_reserved_device_name(component);
}

// Calls `visit` for each non-empty component between separators; stops at the first false.
template <class IsSeparator, class Visit>
bool all_components(std::string_view rest, IsSeparator is_sep, Visit visit) {
  // start runs up to size inclusive so a final component without a trailing separator is visited;
  // "a//b/" splits into "a", "", "b", "" and only "a" and "b" reach visit.
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view component = rest.substr(start, end - start);
    if (!component.empty() && !visit(component)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_reserved_device_name(std::string_view component) {
  // Only the stem counts: "con.txt" gives CON and "Com1.log" gives COM1, both reserved.
  std::string_view stem = component.substr(0, component.find('.'));
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(stem.data(), static_cast<std::int32_t>(stem.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain) {
    if (upper == name) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view suffix = std::string_view(upper).substr(3);
  // Exactly one digit 1 to 9 must follow COM or LPT, so COM0 and COM10 are not reserved.
  if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9') return true;
  // The superscripts are compared as their UTF-8 byte sequences after upper-casing.
  return suffix == "\u00B9" || suffix == "\u00B2" || suffix == "\u00B3";
}

std::optional<std::string> windows_data_directory_path(std::string_view text, const RemoteDriveProbe& is_remote) {
  // The drive letter must be ASCII; "C:\" alone passes, with no components left to check.
  if (text.size() < 3 || !is_ascii_letter(text[0]) || text[1] != ':' || !is_separator(text[2])) {
    return std::nullopt;
  }
  if (!all_components(text.substr(3), is_separator, is_windows_component_valid)) return std::nullopt;
  std::string root = {text[0], ':', '\\'};
  // An empty probe skips the network check; the probe always sees "D:\" with a backslash, even
  // when the text used "/".
  if (is_remote && is_remote(root)) return std::nullopt;
  std::string accepted(text);
  for (char& ch : accepted) {
    if (ch == '/') ch = '\\';
  }
  return accepted;
}

std::optional<std::filesystem::path> posix_data_directory_path(std::string_view text, const FsTypeProbe& probe) {
  if (text.empty() || text.front() != '/' || !is_valid_utf8(text)) return std::nullopt;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  // Dot components are refused after splitting on "/" only, so "/srv/./x" fails while "//srv//x/"
  // passes unchanged.
  bool plain = all_components(
      text, [](char c) { return c == '/'; },
      [](std::string_view component) { return component != "." && component != ".."; });
  if (!plain) return std::nullopt;
  std::filesystem::path accepted{std::string(text)};
  // An empty probe skips the network check.
  if (probe && is_on_network_fs(accepted, probe)) return std::nullopt;
  return accepted;
}

}  // namespace tw
