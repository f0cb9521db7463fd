#pragma once
// Which Linux system the program runs on, in words: the os-release pretty name and the kernel release.
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The PRETTY_NAME of an os-release text (quotes and backslash escapes undone); none when it has none.
std::optional<std::string> os_release_pretty_name(std::string_view content);

// "{pretty name} (kernel {release})": the pretty name from /etc/os-release (else /usr/lib/os-release, else
// "Linux") and the kernel release from uname (left out when unreadable).
std::string linux_system_text();

}  // namespace tw
