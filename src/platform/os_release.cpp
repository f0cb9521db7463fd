/*
 * Finds the PRETTY_NAME line of an os-release text and joins it with the kernel release from uname
 * to make one line of text.
 */
#include "platform/os_release.hpp"

#include <sys/utsname.h>

#include "platform/file_read.hpp"

namespace tw {

namespace {

// A shell-style value: double or single quotes around it, backslash escapes inside double quotes.
std::string unquote(std::string_view value) {
  // Only a value that starts and ends with the same quote is unquoted; a value with one quote, or
  // with unmatched quotes, is returned as written.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '\'') return std::string(value);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash makes the next character literal. A backslash that is the last character has
      // nothing after it, so it is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::optional<std::string> os_release_pretty_name(std::string_view content) {
  constexpr std::string_view key = "PRETTY_NAME=";
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (!line.starts_with(key)) continue;
    std::string value = unquote(line.substr(key.size()));
    // An empty value counts as absent, so linux_system_text tries the next file. Only the first
    // PRETTY_NAME line is looked at.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string linux_system_text() {
  std::string name = "Linux";
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto content = read_whole_file(path, FollowLinks::Yes);
    if (!content) continue;
    if (auto pretty = os_release_pretty_name(*content)) {
      name = std::move(*pretty);
      break;
    }
  }
  struct utsname system{};
  // If uname fails or reports an empty release, the text is the pretty name alone.
  if (::uname(&system) == 0 && system.release[0] != '\0') name += std::string(" (kernel ") + system.release + ")";
  return name;
}

}  // namespace tw
