#pragma once
// The shell facilities the page may call besides the application's commands, as values: the native open and save
// dialogs, the window theme and the close guard (and, only when the program runs under automation, the preset
// dialog answers that WebDriver tests use). The page calls them as window.tarnwick.shell(name, args); the message
// it posts is the JSON text {"name": text, "args": object}. Every other name is refused with a text.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw {

struct FileFilter {
  std::string name;                     // shown in the dialog, e.g. "Tarnwick"
  std::vector<std::string> extensions;  // without the dot, e.g. "tarnwick"
};

// "dialog_open" {directory?, title?, defaultPath?, filters?} answers the chosen path or null.
struct OpenDialogRequest {
  bool directory = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

// "dialog_save" {title?, defaultPath?, filters?} answers the chosen path or null.
struct SaveDialogRequest {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

// "set_theme" {theme: "light" | "dark" | null} answers null; null follows the system.
struct SetThemeRequest {
  std::optional<std::string> theme;
};

// "close_guard" {hold} answers null; while held, the window's close request is refused and announced.
struct CloseGuardRequest {
  bool hold = false;
};

// "close_ready" {} answers null: the page saved what it holds after the window's close request announced with
// "before-close", so the window may close now.
struct CloseReadyRequest {};

// "automation_dialog_answers" {answers: [path | null, ...]} answers null; under automation only.
struct DialogAnswersRequest {
  std::vector<std::optional<std::string>> answers;
};

using ShellRequest =
    std::variant<OpenDialogRequest, SaveDialogRequest, SetThemeRequest, CloseGuardRequest, CloseReadyRequest,
                 DialogAnswersRequest>;

inline constexpr std::string_view kCloseRequestedEvent = "close-requested";
// Announced when the window is asked to close (and not held): the page saves its drafts, then sends "close_ready".
inline constexpr std::string_view kBeforeCloseEvent = "before-close";

// The request a page message asks for, or the text it is refused with. `automation` admits the preset answers.
std::expected<ShellRequest, std::string> parse_shell_request(std::string_view message, bool automation);

// The path a save dialog answers: the chosen one, with the first extension of `filter` appended when the chosen
// file name has no extension at all (as a person expects of a dialog that offered only that kind of file).
std::string save_path_with_extension(std::string path, const FileFilter* filter);

}  // namespace tw
