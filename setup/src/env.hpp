#pragma once
// The process environment as a value, and the user's known folders on Linux read from it:
//   roaming application data  $XDG_DATA_HOME, else ~/.local/share
//   local application data    $XDG_STATE_HOME, else ~/.local/state
//   user Temp folder          $XDG_RUNTIME_DIR when it is a folder owned by this user, else <local>/Temp
//   per-user programs root    ~/.local/opt
//   desktop                   XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop
//   start-menu programs       $XDG_DATA_HOME/applications (default ~/.local/share/applications)
//   registry store            $XDG_CONFIG_HOME/tarnwick-registry (default ~/.config/tarnwick-registry)
// An XDG variable counts only when it holds an absolute path; without it and without an absolute HOME the
// folder cannot be determined. Every folder is returned with its links resolved (realpath of the part that
// exists), once, so a home behind a link works and the file layer's no-link rule applies below it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace tws {

class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  static Env from_process();

  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  // "NAME=value" strings for a child process.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

enum class KnownFolder { RoamingAppData, LocalAppData, Programs, Desktop, StartMenuPrograms, RegistryRoot };

Res<std::string> known_folder(const Env& env, KnownFolder folder);
// The user Temp folder; <local>/Temp is created owner-only (0700) when missing.
Res<std::string> user_temp_folder(const Env& env);

}  // namespace tws
