/*
 * Finds the user's XDG base folders in the handed-in environment, falling back to folders under
 * HOME, and creates owner-only folder trees. Each public folder function goes through xdg_folder,
 * which tries the XDG variable and then HOME; both pass through absolute_var, so a relative or
 * empty value counts as unset. Only user_temp_dir touches the disk: it checks XDG_RUNTIME_DIR with
 * stat, or else creates Temp below the local application-data folder through create_private_dirs.
 */
#include "platform/known_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tw {

namespace {

// The value of `name` when it is an absolute path.
std::optional<std::filesystem::path> absolute_var(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  // An unset, empty or relative value such as "tmp" or "~/x" is treated as missing, so no folder
  // is ever built relative to the working directory.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(*value));
}

IoResult<std::filesystem::path> xdg_folder(const Environment& env, std::string_view variable,
                                           std::string_view home_relative, std::string_view what) {
  // Example: XDG_DATA_HOME="data" is relative, so with HOME=/home/a the result is
  // /home/a/.local/share.
  if (auto dir = absolute_var(env, variable)) return *dir;
  if (auto home = absolute_var(env, "HOME")) return *home / std::filesystem::path(std::string(home_relative));
  return io_fail(IoError(IoKind::NotFound, "cannot determine the " + std::string(what) + " folder: neither " +
                                               std::string(variable) + " nor HOME is an absolute path"));
}

}  // namespace

IoResult<std::filesystem::path> roaming_app_data_dir(const Environment& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share", "roaming application-data");
}

IoResult<std::filesystem::path> local_app_data_dir(const Environment& env) {
  return xdg_folder(env, "XDG_STATE_HOME", ".local/state", "local application-data");
}

IoResult<std::filesystem::path> registry_root_dir(const Environment& env) {
  auto config = xdg_folder(env, "XDG_CONFIG_HOME", ".config", "configuration");
  if (!config) return config;
  return *config / "tarnwick-registry";
}

IoResult<std::filesystem::path> protection_keys_dir(const Environment& env) {
  auto config = xdg_folder(env, "XDG_CONFIG_HOME", ".config", "configuration");
  if (!config) return config;
  return *config / "tarnwick" / "keys";
}

IoResult<std::filesystem::path> user_temp_dir(const Environment& env) {
  if (auto runtime = absolute_var(env, "XDG_RUNTIME_DIR")) {
    struct stat st{};
    // The runtime folder is taken only when stat succeeds, it is a directory and the effective
    // user owns it; any other outcome quietly falls back to Temp.
    if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return *runtime;
  }
  auto local = local_app_data_dir(env);
  if (!local) return local;
  std::filesystem::path temp = *local / "Temp";
  if (auto made = create_private_dirs(temp); !made) return std::unexpected(made.error());
  return temp;
}

IoStatus create_private_dirs(const std::filesystem::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_fail_errno(EEXIST);
  }
  // Only a missing folder is worth creating; any other stat error is returned as it is.
  if (errno != ENOENT) return io_fail_errno(errno);
  std::filesystem::path parent = folder.parent_path();
  // The recursion stops at the root, whose parent is itself, or at the first component of a
  // relative path, whose parent is empty.
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  // EEXIST is accepted because another process may create the folder between the stat and this
  // mkdir.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return io_fail_errno(errno);
  return {};
}

}  // namespace tw
