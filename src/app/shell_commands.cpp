/*
 * Turns a text message from the page into a typed shell request, or into a refusal text for the
 * page. parse_shell_request reads the JSON envelope, then hands an ArgsReader over the arguments
 * to one reader per command name. Each reader first refuses members it does not know, then checks
 * its members one by one and returns the first refusal it meets. save_path_with_extension
 * separately adds the first extension of a chosen filter to a save path that has none.
 */
#include "app/shell_commands.hpp"

#include <filesystem>

#include "core/json.hpp"

namespace tw {

namespace {

using Refusal = std::unexpected<std::string>;

// Every argument refusal has this shape, for example "invalid args for shell command set_theme:
// unknown member x".
Refusal bad_args(std::string_view name, std::string_view what) {
  return Refusal("invalid args for shell command " + std::string(name) + ": " + std::string(what));
}

// Reads an object's members, refusing members the command does not know.
class ArgsReader {
 public:
  // The reader keeps references only, to the arguments object and to the command name. Both must
  // outlive it, as the locals `args` and `name` in parse_shell_request do.
  ArgsReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // Answers the first member, in the object's own order, whose key is not in `known`. An empty
  // list, as close_ready passes, refuses any member at all.
  std::optional<std::string> unknown_member(std::initializer_list<std::string_view> known) const {
    for (const auto& [key, value] : args_.items()) {
      bool found = false;
      for (const auto k : known) found = found || key == k;
      if (!found) return key;
    }
    return std::nullopt;
  }

  // A null pointer means the member is absent. A member that is present but null is returned, and
  // each caller decides what null means.
  const Json* find(std::string_view key) const {
    const auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }

  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const Json& args_;
};

// Accepts only non-empty strings without a NUL character. Numbers, "" and text with an embedded
// NUL are all refused.
bool usable_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.find('\0') == std::string::npos;
}

// An optional text member: absent or null is none.
std::expected<std::optional<std::string>, std::string> optional_text(const ArgsReader& reader, std::string_view key) {
  // Absent and null both give an empty optional, so callers cannot tell them apart.
  const Json* value = reader.find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!usable_text(*value)) return bad_args(reader.command(), std::string(key) + " must be a non-empty text");
  return std::optional<std::string>(value->get<std::string>());
}

// An absent or null member gives no filters. For example, {"name": "Images", "extensions": ["png",
// "jpg"]} becomes FileFilter{"Images", {"png", "jpg"}}.
std::expected<std::vector<FileFilter>, std::string> filters_of(const ArgsReader& reader) {
  std::vector<FileFilter> filters;
  const Json* value = reader.find("filters");
  if (value == nullptr || value->is_null()) return filters;
  const auto refuse = [&] {
    return bad_args(reader.command(), "filters must be a list of {name, extensions: [text, ...]}");
  };
  if (!value->is_array()) return refuse();
  for (const auto& item : *value) {
    // The size check of 2 refuses any third member, even when name and extensions are both
    // present.
    if (!item.is_object() || item.size() != 2 || !item.contains("name") || !item.contains("extensions")) {
      return refuse();
    }
    const auto& name = item["name"];
    const auto& extensions = item["extensions"];
    // An empty extensions list is refused, so every returned filter has at least one extension,
    // which save_path_with_extension relies on.
    if (!usable_text(name) || !extensions.is_array() || extensions.empty()) return refuse();
    FileFilter filter{name.get<std::string>(), {}};
    for (const auto& extension : extensions) {
      // Extensions containing '/' are refused, so "a/b" fails the whole list.
      if (!usable_text(extension) || extension.get_ref<const std::string&>().find('/') != std::string::npos) {
        return refuse();
      }
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

std::expected<ShellRequest, std::string> open_dialog(const ArgsReader& reader) {
  if (auto unknown = reader.unknown_member({"directory", "title", "defaultPath", "filters"})) {
    return bad_args(reader.command(), "unknown member " + *unknown);
  }
  OpenDialogRequest request;
  // When directory is absent or null, request.directory keeps its default value.
  if (const Json* directory = reader.find("directory"); directory != nullptr && !directory->is_null()) {
    if (!directory->is_boolean()) return bad_args(reader.command(), "directory must be true or false");
    request.directory = directory->get<bool>();
  }
  // The members are checked in the order title, defaultPath, filters, so only the first faulty one
  // is reported.
  auto title = optional_text(reader, "title");
  if (!title) return Refusal(title.error());
  auto path = optional_text(reader, "defaultPath");
  if (!path) return Refusal(path.error());
  auto filters = filters_of(reader);
  if (!filters) return Refusal(filters.error());
  request.title = std::move(*title);
  request.default_path = std::move(*path);
  request.filters = std::move(*filters);
  return request;
}

std::expected<ShellRequest, std::string> save_dialog(const ArgsReader& reader) {
  if (auto unknown = reader.unknown_member({"title", "defaultPath", "filters"})) {
    return bad_args(reader.command(), "unknown member " + *unknown);
  }
  auto title = optional_text(reader, "title");
  if (!title) return Refusal(title.error());
  auto path = optional_text(reader, "defaultPath");
  if (!path) return Refusal(path.error());
  auto filters = filters_of(reader);
  if (!filters) return Refusal(filters.error());
  return SaveDialogRequest{std::move(*title), std::move(*path), std::move(*filters)};
}

std::expected<ShellRequest, std::string> set_theme(const ArgsReader& reader) {
  if (auto unknown = reader.unknown_member({"theme"})) return bad_args(reader.command(), "unknown member " + *unknown);
  const Json* theme = reader.find("theme");
  // A null or absent theme yields a request with no theme, while any other text than "light" or
  // "dark" is refused.
  if (theme == nullptr || theme->is_null()) return SetThemeRequest{};
  if (theme->is_string() && (*theme == "light" || *theme == "dark")) return SetThemeRequest{theme->get<std::string>()};
  return bad_args(reader.command(), "theme must be \"light\", \"dark\" or null");
}

std::expected<ShellRequest, std::string> close_guard(const ArgsReader& reader) {
  if (auto unknown = reader.unknown_member({"hold"})) return bad_args(reader.command(), "unknown member " + *unknown);
  const Json* hold = reader.find("hold");
  // hold is required: absence and null are both refused, unlike the optional members of the other
  // commands.
  if (hold == nullptr || !hold->is_boolean()) return bad_args(reader.command(), "hold must be true or false");
  return CloseGuardRequest{hold->get<bool>()};
}

std::expected<ShellRequest, std::string> close_ready(const ArgsReader& reader) {
  if (auto unknown = reader.unknown_member({})) return bad_args(reader.command(), "unknown member " + *unknown);
  return CloseReadyRequest{};
}

std::expected<ShellRequest, std::string> dialog_answers(const ArgsReader& reader) {
  if (auto unknown = reader.unknown_member({"answers"})) {
    return bad_args(reader.command(), "unknown member " + *unknown);
  }
  const Json* answers = reader.find("answers");
  const auto refuse = [&] { return bad_args(reader.command(), "answers must be a list of paths and nulls"); };
  if (answers == nullptr || !answers->is_array()) return refuse();
  DialogAnswersRequest request;
  // Answers keep their order; a null becomes a default-constructed entry, and a text becomes a
  // path.
  for (const auto& answer : *answers) {
    if (answer.is_null()) {
      request.answers.emplace_back();
    } else if (usable_text(answer)) {
      request.answers.emplace_back(answer.get<std::string>());
    } else {
      return refuse();
    }
  }
  return request;
}

}  // namespace

// Missing or null args count as an empty object, so {"name": "dialog_save"} is a valid request.
// Unknown names get the same "not allowed" refusal as automation_dialog_answers sent without
// automation.
std::expected<ShellRequest, std::string> parse_shell_request(std::string_view message, bool automation) {
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
    return Refusal("invalid shell message: expected {\"name\": text, \"args\": object}");
  }
  const std::string name = (*parsed)["name"].get<std::string>();
  Json args = Json::object();
  if (const auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return bad_args(name, "the arguments must be an object");
    args = *it;
  }
  const ArgsReader reader(name, args);
  if (name == "dialog_open") return open_dialog(reader);
  if (name == "dialog_save") return save_dialog(reader);
  if (name == "set_theme") return set_theme(reader);
  if (name == "close_guard") return close_guard(reader);
  if (name == "close_ready") return close_ready(reader);
  if (automation && name == "automation_dialog_answers") return dialog_answers(reader);
  return Refusal("shell command " + name + " is not allowed");
}

// Only the first extension of the filter is used. Example: "/tmp/report" with {"csv"} becomes
// "/tmp/report.csv", while "/tmp/report.txt" stays unchanged.
std::string save_path_with_extension(std::string path, const FileFilter* filter) {
  if (filter == nullptr || filter->extensions.empty()) return path;
  const std::string& extension = filter->extensions.front();
  if (extension.find_first_of("*?[") != std::string::npos) return path;  // a pattern, not a suffix
  const std::filesystem::path chosen(path);
  const std::string file_name = chosen.filename().string();
  // A path that ends in a separator, such as "/tmp/dir/", has an empty file name and is returned
  // unchanged.
  if (file_name.empty() || chosen.has_extension()) return path;
  // A name like ".profile" has no extension by this rule either; it keeps its dot and gains the suffix.
  return path + "." + extension;
}

}  // namespace tw
