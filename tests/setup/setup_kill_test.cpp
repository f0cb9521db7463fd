// A kill at any moment of install, upgrade and uninstall. Every change on disk is a kill point: a child process
// runs the helper command and ends right before its Nth change, as kill -9 would (nothing cleaned up, the lock
// released by the kernel). Then the same command runs again, as a user would, and must succeed and leave a
// working installation (or, for the uninstall, nothing of it), with no staging folder, intent record or hidden
// registry copy anywhere.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "crypto.hpp"
#include "entry.hpp"
#include "profile.hpp"
#include "registration.hpp"
#include "uninstall.hpp"

namespace tws {
namespace {

using test::Profile;
using test::Tree;
namespace fs = std::filesystem;

// Hundreds of runs flush hundreds of times each: on a memory file system, when there is one, that costs nothing.
std::string fast_base() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

struct Desktop {
  Desktop() : p(fast_base()) {
    for (const char* d : {".local/opt", ".local/share/applications", ".local/state", "Desktop"}) {
      fs::create_directories(p.home() / d);
    }
  }
  // The helper command as the program runs it (recovery first), in a child ended before its Nth change when
  // kill_at is set; its exit code, or kKilledExitCode.
  int run(const std::vector<std::string>& args, int kill_at = 0) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      faults::reset();
      faults::plan().kill_at_step = kill_at;
      Registry registry = p.registry();
      auto done = run_helper(p.ctx(), registry, args, p.env());
      if (!done) std::fprintf(stderr, "%s\n", done.error().text.c_str());
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> install(const std::string& version) const {
    return {"install", p.source().string(), version, "shortcuts"};
  }
  Profile p;
};

// What a kill may never leave behind once the next run is over.
std::vector<std::string> leftovers(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, kind] : tree) {
    auto name = fs::path(path).filename().string();
    if (name.rfind(".tarnwick-stage-", 0) == 0 || name.rfind(".Tarnwick.", 0) == 0 || name.rfind("intent", 0) == 0 ||
        name.find(".tmp") != std::string::npos) {
      out.push_back(path);
    }
  }
  return out;
}

void expect_installed(const Desktop& d, const std::string& version, const std::string& program,
                      const std::string& setup) {
  Registry registry = d.p.registry();
  auto reg = read_registration(registry);
  ASSERT_TRUE(reg && *reg) << (reg ? "no registration" : reg.error().text);
  EXPECT_EQ((*reg)->display_version, version);
  EXPECT_EQ(test::read_text(d.p.install_dir() / "tarnwick"), program);
  EXPECT_TRUE(fs::exists(d.p.home() / ".local/share/applications/Tarnwick.desktop"));
  EXPECT_TRUE(fs::exists(d.p.home() / "Desktop/Tarnwick.desktop"));
  EXPECT_EQ(test::snapshot(d.p.home() / ".local/opt/.tarnwick-maintenance"),
            (Tree{{sha256_hex(setup), "f:493:" + setup}}));
  EXPECT_TRUE(preflight(d.p.ctx(), registry, version)) << "the installation verifies";
}

void expect_removed(const Desktop& d) {
  Registry registry = d.p.registry();
  auto reg = read_registration(registry);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(*reg);
  EXPECT_FALSE(fs::exists(d.p.install_dir()));
  EXPECT_FALSE(fs::exists(d.p.home() / ".local/opt/.tarnwick-maintenance"));
  EXPECT_FALSE(fs::exists(d.p.home() / ".local/share/applications/Tarnwick.desktop"));
  EXPECT_FALSE(fs::exists(d.p.home() / "Desktop/Tarnwick.desktop"));
}

struct Scenario {
  std::string name;
  std::function<void(Desktop&)> prepare;
  std::function<std::vector<std::string>(const Desktop&)> command;
  std::function<void(const Desktop&)> check;
};

void every_kill_point_is_repaired(const Scenario& s) {
  int points = 0;
  for (int kill_at = 1; kill_at < 1000; ++kill_at) {
    Desktop d;
    s.prepare(d);
    const int first = d.run(s.command(d), kill_at);
    if (first != faults::kKilledExitCode) {
      ASSERT_EQ(first, 0) << s.name << ": the run without a kill fails";
      break;
    }
    ++points;
    ASSERT_EQ(d.run(s.command(d)), 0) << s.name << " killed before change " << kill_at;
    SCOPED_TRACE(s.name + " killed before change " + std::to_string(kill_at));
    s.check(d);
    EXPECT_EQ(leftovers(d.p.tree()), std::vector<std::string>{});
  }
  EXPECT_GT(points, 10) << s.name;
  std::printf("%s: %d kill points, all repaired\n", s.name.c_str(), points);
}

// One test per command, so that they run side by side.
TEST(SetupKill, FirstInstall) {
  every_kill_point_is_repaired({"install", [](Desktop&) {}, [](const Desktop& d) { return d.install("1.0.0"); },
                                [](const Desktop& d) { expect_installed(d, "1.0.0", "program v1", "setup v1"); }});
}

TEST(SetupKill, Upgrade) {
  every_kill_point_is_repaired({"upgrade",
                                [](Desktop& d) {
                                  ASSERT_EQ(d.run(d.install("1.0.0")), 0);
                                  d.p.write_source("program v2", "setup v2");
                                },
                                [](const Desktop& d) { return d.install("1.1.0"); },
                                [](const Desktop& d) { expect_installed(d, "1.1.0", "program v2", "setup v2"); }});
}

TEST(SetupKill, Uninstall) {
  every_kill_point_is_repaired({"uninstall", [](Desktop& d) { ASSERT_EQ(d.run(d.install("1.0.0")), 0); },
                                [](const Desktop&) { return std::vector<std::string>{"uninstall", "/S"}; },
                                expect_removed});
}

}  // namespace
}  // namespace tws
