/*
 * Tests how the known-folder functions choose paths from an Environment. Roaming data comes from
 * XDG_DATA_HOME, otherwise from HOME/.local/share, and local data from XDG_STATE_HOME, otherwise
 * from HOME/.local/state. A variable counts only when it holds an absolute path. The temporary
 * folder is XDG_RUNTIME_DIR when that folder exists and is owned by the user; otherwise it is a
 * folder with mode 0700 under the local state folder.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

TEST(KnownFoldersTest, XdgVariablesCountOnlyWhenAbsolute) {
  struct Case {
    Environment env;
    std::optional<std::string> roaming, local;
  };
  // Relative or empty XDG values fall back to HOME. The one failing case reports "roaming
  // application-data" in its error.
  const Case cases[] = {
      {Environment().set("HOME", "/home/u"), "/home/u/.local/share", "/home/u/.local/state"},
      {Environment().set("HOME", "/home/u").set("XDG_DATA_HOME", "/d").set("XDG_STATE_HOME", "/s"), "/d", "/s"},
      {Environment().set("HOME", "/home/u").set("XDG_DATA_HOME", "d").set("XDG_STATE_HOME", ""),
       "/home/u/.local/share", "/home/u/.local/state"},
      {Environment().set("XDG_DATA_HOME", "/d"), "/d", std::nullopt},
      {Environment().set("HOME", "home/u"), std::nullopt, std::nullopt},
      {Environment(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto roaming = roaming_app_data_dir(c.env);
    auto local = local_app_data_dir(c.env);
    if (c.roaming) {
      ASSERT_TRUE(roaming);
      EXPECT_EQ(roaming->string(), *c.roaming);
    } else {
      ASSERT_FALSE(roaming);
      EXPECT_NE(roaming.error().text().find("roaming application-data"), std::string::npos);
    }
    if (c.local) {
      ASSERT_TRUE(local);
      EXPECT_EQ(local->string(), *c.local);
    } else {
      EXPECT_FALSE(local);
    }
  }
}

TEST(KnownFoldersTest, TempFolderIsTheOwnedRuntimeFolderElsePrivateLocalTemp) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "runtime");
  Environment env = Environment().set("HOME", (dir / "home").string()).set("XDG_RUNTIME_DIR", (dir / "runtime").string());
  auto temp = user_temp_dir(env);
  ASSERT_TRUE(temp);
  EXPECT_EQ(*temp, dir / "runtime");

  // Each fallback is created as HOME/.local/state/Temp with mode 0700.
  auto fallback = [&](const Environment& e) {
    auto chosen = user_temp_dir(e);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, dir / "home" / ".local" / "state" / "Temp");
    struct stat st{};
    ASSERT_EQ(::stat(chosen->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  };
  // The runtime variable may be unset, relative or point at a missing folder; all three fall back.
  fallback(Environment(env).unset("XDG_RUNTIME_DIR"));
  fallback(Environment(env).set("XDG_RUNTIME_DIR", "runtime"));
  fallback(Environment(env).set("XDG_RUNTIME_DIR", (dir / "missing").string()));
  // A runtime folder that belongs to another user is not ours to use (only root can hand one away).
  if (::geteuid() == 0) {
    // Gives the runtime folder to uid 1000, which only root can do.
    ASSERT_EQ(::chown((dir / "runtime").c_str(), 1000, static_cast<gid_t>(-1)), 0);
    fallback(env);
  }

  // With neither HOME nor XDG_RUNTIME_DIR there is no temporary folder.
  EXPECT_FALSE(user_temp_dir(Environment()));
}

}  // namespace
}  // namespace tw
