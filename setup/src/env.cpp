/*
 * Builds the environment map from the process's environ and derives the user's folders from it.
 * Each known folder starts from an absolute XDG variable or an absolute HOME, then goes through
 * resolved(), which replaces the longest existing prefix with its real path and appends the
 * missing rest. user_temp_folder prefers XDG_RUNTIME_DIR when lstat shows a folder owned by the
 * effective user. Otherwise it creates <local>/Temp level by level with mode 0700 and checks it
 * the same way. Failures come back as Res errors carrying ENOENT or the errno of the call that
 * failed.
 */
#include "env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "text.hpp"

extern char** environ;

namespace tws {

Env Env::from_process() {
  std::map<std::string, std::string> vars;
  // Entries without '=' are skipped. With duplicate names, emplace keeps the first one seen, so
  // later duplicates in environ are ignored.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return Env(std::move(vars));
}

std::optional<std::string> Env::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  // The map is ordered, so the entries come out sorted by name.
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

namespace {

std::optional<std::string> absolute_var(const Env& env, const std::string& name) {
  auto v = env.get(name);
  // Unset, empty or relative values all count as absent, so XDG_DATA_HOME=rel/path falls back to
  // HOME.
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return v;
}

Res<std::string> xdg(const Env& env, const std::string& var, std::string_view home_rel, std::string_view what) {
  if (auto v = absolute_var(env, var)) return *v;
  // Example: with XDG_STATE_HOME unset, HOME=/home/u and home_rel ".local/state", the result is
  // /home/u/.local/state.
  if (auto home = absolute_var(env, "HOME")) return join_path(*home, home_rel);
  return fail(Error{"cannot determine the " + std::string(what) + " folder: neither " + var +
                        " nor HOME is an absolute path",
                    ENOENT,
                    {}});
}

// XDG_DESKTOP_DIR="$HOME/Desktop" from user-dirs.dirs.
std::optional<std::string> desktop_from_user_dirs(const Env& env, const std::string& home) {
  auto config = xdg(env, "XDG_CONFIG_HOME", ".config", "configuration");
  if (!config) return std::nullopt;
  std::ifstream in(join_path(*config, "user-dirs.dirs"));
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=";
    // rfind(key, 0) is a prefix test, so lines with leading spaces or comment lines never match.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The first matching line decides: a value that is not double-quoted ends the search with no
    // result instead of reading further lines.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // Only the $HOME/ and $HOME forms are expanded; any other value that is not absolute is
    // rejected below. Example: "$HOME/Work Desk" with home /home/u becomes /home/u/Work Desk.
    if (value.rfind("$HOME/", 0) == 0) value = join_path(home, value.substr(6));
    else if (value == "$HOME") value = home;
    if (value.empty() || value.front() != '/') return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The folder with every link resolved: the real path of its longest existing part, the rest appended. A home
// reached through a link (/home -> /var/home) is the user's own choice, so the no-link rule of the file layer
// starts below the resolved folder. A part that cannot be read leaves the path as it is, for the file layer
// to judge.
std::string resolved(const std::string& path) {
  std::string existing = path;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    // Example: for /home/u/new/a with only /home/u existing, two passes move "new/a" into rest,
    // and the result is realpath(/home/u) joined with new/a.
    if (::realpath(existing.c_str(), buf) != nullptr) return rest.empty() ? std::string(buf) : join_path(buf, rest);
    // Any error other than a missing part, such as EACCES, returns the input unchanged.
    if (errno != ENOENT && errno != ENOTDIR) return path;
    std::string parent = parent_path(existing);
    // Stops at the root, or when parent_path no longer shortens the path, so the loop ends even
    // when nothing exists.
    if (parent.empty() || parent == existing) return path;
    rest = rest.empty() ? file_name(existing) : join_path(file_name(existing), rest);
    existing = parent;
  }
}

Res<std::string> unresolved_known_folder(const Env& env, KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return xdg(env, "XDG_DATA_HOME", ".local/share", "roaming application-data");
    case KnownFolder::LocalAppData:
      return xdg(env, "XDG_STATE_HOME", ".local/state", "local application-data");
    case KnownFolder::StartMenuPrograms: {
      auto data = xdg(env, "XDG_DATA_HOME", ".local/share", "applications");
      // An error from xdg is passed through unchanged.
      if (!data) return data;
      return join_path(*data, "applications");
    }
    case KnownFolder::RegistryRoot: {
      auto config = xdg(env, "XDG_CONFIG_HOME", ".config", "configuration");
      if (!config) return config;
      return join_path(*config, "tarnwick-registry");
    }
    case KnownFolder::Programs:
    case KnownFolder::Desktop: {
      auto home = absolute_var(env, "HOME");
      if (!home) return fail(Error{"cannot determine the home folder: HOME is not an absolute path", ENOENT, {}});
      if (folder == KnownFolder::Programs) return join_path(*home, ".local/opt");
      // The desktop from user-dirs.dirs wins; when it is absent or unusable, ~/Desktop is returned
      // even if that folder does not exist.
      if (auto d = desktop_from_user_dirs(env, *home)) return *d;
      return join_path(*home, "Desktop");
    }
  }
  // Reached only when folder holds a value outside the listed enumerators.
  return fail("unknown folder");
}

}  // namespace

Res<std::string> known_folder(const Env& env, KnownFolder folder) {
  auto path = unresolved_known_folder(env, folder);
  if (!path) return path;
  // Links are resolved here, once, after the unresolved path has been chosen.
  return resolved(*path);
}

Res<std::string> user_temp_folder(const Env& env) {
  if (auto runtime = absolute_var(env, "XDG_RUNTIME_DIR")) {
    struct stat st{};
    // lstat does not follow a link, so an XDG_RUNTIME_DIR that is a link fails the folder test and
    // falls through to <local>/Temp.
    if (::lstat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return resolved(*runtime);
    }
  }
  auto local = known_folder(env, KnownFolder::LocalAppData);
  if (!local) return local;
  std::string temp = join_path(*local, "Temp");
  // Create the missing levels owner-only, never through a link.
  std::string built;
  // Each component is created in turn from the root. EEXIST is accepted at every level, so
  // existing levels keep their mode and only new ones get 0700.
  for (const auto& part : path_components(temp)) {
    built += "/" + part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  }
  struct stat st{};
  if (::lstat(temp.c_str(), &st) != 0) return fail_errno(errno);
  // After creation, the final level must be a real folder owned by the effective user; a link, or
  // a folder owned by another user, is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail("the user Temp folder must exist");
  return resolved(temp);
}

}  // namespace tws
