#pragma once
// A temporary user profile for the setup tests: HOME and the XDG folders inside a fresh folder, the setup
// context and registry store of that profile, a source folder with a program file and a setup program, and a
// snapshot of the whole tree (every entry's kind, mode and content or link target) to prove that a failed
// operation left everything exactly as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "context.hpp"
#include "env.hpp"
#include "faults.hpp"
#include "registry.hpp"

namespace tws::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// path relative to the root -> "d" / "f:<mode>:<content>" / "l:<target>"
using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const fs::path& root) {
  Tree tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    std::string rel = fs::relative(p, root).string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      tree[rel] = "l:" + fs::read_symlink(p).string();
      it.disable_recursion_pending();
    } else if (fs::is_directory(st)) {
      tree[rel] = "d";
    } else {
      struct stat s{};
      ::lstat(p.c_str(), &s);
      tree[rel] = "f:" + std::to_string(s.st_mode & 07777) + ":" + read_text(p);
    }
  }
  return tree;
}

class Profile {
 public:
  // `base`: where the profile's folder is made (a memory file system makes flushes free).
  explicit Profile(const std::string& base = "/tmp") {
    std::string tmpl = base + "/tws-profile-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ / "home";
    fs::create_directories(home_);
    env_ = Env({{"HOME", home_.string()},
                {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                {"XDG_STATE_HOME", (home_ / ".local/state").string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                {"PATH", "/usr/bin:/bin"}});
    ctx_ = *setup_context(env_);
    source_ = root_ / "source";
    write_source("program v1", "setup v1");
    faults::reset();
  }
  ~Profile() {
    faults::reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  void write_source(const std::string& program, const std::string& setup) {
    fs::remove_all(source_);
    write_text(source_ / "tarnwick", program);
    write_text(source_ / "tarnwick-setup", setup);
  }

  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  const fs::path& source() const { return source_; }
  const Env& env() const { return env_; }
  const SetupContext& ctx() const { return ctx_; }
  Registry registry() const { return Registry((home_ / ".config/tarnwick-registry").string()); }
  fs::path install_dir() const { return ctx_.install_dir; }
  fs::path uninstall_key() const {
    return home_ / ".config/tarnwick-registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/Uninstall/Tarnwick";
  }
  Tree tree() const { return snapshot(root_); }

 private:
  fs::path root_, home_, source_;
  Env env_;
  SetupContext ctx_;
};

}  // namespace tws::test
