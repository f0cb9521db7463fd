#include "desktop_entry.hpp"

#include <vector>

namespace tws {

namespace {

// The Desktop Entry string escape: backslash doubled (control characters never reach here).
std::string string_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// One quoted argument of an Exec key: quoted, with ", `, $ and \ escaped by a backslash, then the string
// escape applied, and every % doubled so it is not read as a field code.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : string_escape(quoted)) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string undo_string_escape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::optional<std::string> first_argument(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == line.size()) return std::nullopt;
  std::string arg;
  if (line[i] != '"') {
    while (i < line.size() && line[i] != ' ') arg += line[i++];
    return arg;
  }
  for (++i; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      arg += line[++i];
    } else if (line[i] == '"') {
      return arg;
    } else {
      arg += line[i];
    }
  }
  return std::nullopt;  // the quote is never closed
}

}  // namespace

std::string desktop_entry_text(std::string_view program, std::string_view folder) {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarnwick\nComment=Journal and planner\nExec=" +
         exec_argument(program) + "\nPath=" + string_escape(folder) + "\nIcon=" + std::string(kIconName) +
         "\nStartupWMClass=" + std::string(kWindowClass) + "\nTerminal=false\nCategories=Office;\n";
}

std::optional<std::string> desktop_entry_program(std::string_view text) {
  bool in_entry = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.substr(0, 4) != "Exec") continue;
    std::string_view rest = line.substr(4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    std::string value = undo_string_escape(rest);
    std::string fields;
    for (std::size_t k = 0; k < value.size(); ++k) {
      if (value[k] == '%' && k + 1 < value.size()) {
        if (value[k + 1] == '%') fields += '%';
        ++k;  // another field code stands for arguments, never for the program
      } else {
        fields += value[k];
      }
    }
    return first_argument(fields);
  }
  return std::nullopt;
}

}  // namespace tws
