#pragma once
// The ".desktop" files of the shortcuts. The entry passes desktop-file-validate: Version 1.0, a name, a comment,
// the program as `Exec` (quoted, with `"`, `` ` ``, `$` and `\` escaped, the string escape applied on top and
// `%` doubled), `Path`, the application icon by theme name and the window class the program's window sets.
// `desktop_entry_program` reads the program back from an entry that a menu editor may have rewritten.
#include <optional>
#include <string>
#include <string_view>

namespace tws {

inline constexpr std::string_view kIconName = "tarnwick";
inline constexpr std::string_view kWindowClass = "tarnwick";

std::string desktop_entry_text(std::string_view program, std::string_view folder);
// The first argument of the Exec key of the [Desktop Entry] group, escapes undone; none without one.
std::optional<std::string> desktop_entry_program(std::string_view text);

}  // namespace tws
