// The journal data folder choice: the value the journal program reads, written only when no journal exists.
#include <gtest/gtest.h>

#include "data_directory.hpp"
#include "profile.hpp"
#include "text.hpp"

namespace tws {
namespace {

using test::Profile;
namespace fs = std::filesystem;

// Returns nullopt when either the key or the DataDirectory value is missing; otherwise it decodes
// the stored data as UTF-16LE text.
std::optional<std::string> stored(const Registry& reg) {
  auto key = reg.open_key(kAppKey);
  if (!key) return std::nullopt;
  auto v = key->query(kDataDirectoryValue);
  if (!v) return std::nullopt;
  return utf16le_text(v->data);
}

// Every refusal text carries this fixed bilingual prefix, with the requested folder in
// parentheses.
std::string wrapped(const std::string& folder, const std::string& text) {
  return "无法设置日记数据目录 / Cannot set the journal data folder (" + folder + "): " + text;
}

// Each fixture makes a fresh profile, and run passes the requested folder together with that
// profile's install and journal folders.
struct Fixture {
  Profile p;
  Registry reg = p.registry();
  std::string install = p.install_dir().string();
  std::string journal = p.ctx().journal_dir;
  Status run(const std::string& folder) {
    return configure_data_directory(reg, install, DataDirRequest{folder, journal});
  }
};

TEST(SetupDataDirectory, RefusedRequests) {
  Fixture f;
  fs::create_directories(f.install);
  const std::string home = f.p.home().string();
  // Malformed paths (empty, relative, with a ".." segment or a control character) share one text;
  // the install folder and anything inside it share another.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Enter an absolute folder path on a local drive."},
      {"relative/J", "Enter an absolute folder path on a local drive."},
      {home + "/a/../b", "Enter an absolute folder path on a local drive."},
      {home + "/a\x01", "Enter an absolute folder path on a local drive."},
      {f.install, "Choose a folder outside the program installation folder."},
      {f.install + "/journal", "Choose a folder outside the program installation folder."},
  };
  for (const auto& [folder, text] : cases) {
    auto r = f.run(folder);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().text, wrapped(folder, text));
  }
  // A file standing where a parent folder would be needed gets its own refusal.
  test::write_text(home + "/occupied", "x");
  EXPECT_EQ(f.run(home + "/occupied/J").error().text, wrapped(home + "/occupied/J", "The path is occupied by a file."));
  // None of the refusals stores a value.
  EXPECT_FALSE(stored(f.reg));
}

TEST(SetupDataDirectory, AnExistingJournalChangesNothing) {
  Fixture f;
  // A .tw-active file in the journal folder counts as an existing journal: even an invalid request
  // then succeeds and the whole tree stays as it was.
  test::write_text(fs::path(f.journal) / ".tw-active", "gen");
  const auto before = f.p.tree();
  EXPECT_TRUE(f.run("not even valid"));
  EXPECT_EQ(f.p.tree(), before);

  fs::remove_all(f.journal);
  const std::string other = f.p.home().string() + "/Elsewhere";
  // A database file in the folder already stored also counts as a journal: the stored value stays
  // and the requested folder is never created.
  test::write_text(other + "/tarnwick.sqlite3", "db");
  f.reg.create_key(kAppKey)->first.set(kDataDirectoryValue, reg_sz(other));
  EXPECT_TRUE(f.run(f.p.home().string() + "/New"));
  EXPECT_EQ(stored(f.reg), other);
  EXPECT_FALSE(fs::exists(f.p.home() / "New"));

  // A stored value that is not REG_SZ cannot be read as a folder, so the request is refused.
  f.reg.create_key(kAppKey)->first.set(kDataDirectoryValue, RegValue{REG_BINARY, {1}});
  EXPECT_EQ(f.run("/x").error().text, wrapped("/x", "The existing DataDirectory value is not REG_SZ."));
}

TEST(SetupDataDirectory, CreatesMissingFoldersStoresTheRealPathAndUndoesOnFailure) {
  Fixture f;
  const std::string home = f.p.home().string();
  fs::create_directories(home + "/real");
  fs::create_symlink(home + "/real", home + "/via-link");
  // The missing Data and Journal folders below the link are created.
  ASSERT_TRUE(f.run(home + "/via-link/Data/Journal"));
  EXPECT_EQ(stored(f.reg), home + "/real/Data/Journal");  // the link resolved, as the journal program reads it
  EXPECT_TRUE(fs::is_directory(home + "/real/Data/Journal"));
  EXPECT_TRUE(fs::is_empty(home + "/real/Data/Journal"));  // the probe file is gone

  f.reg.open_key(kAppKey)->remove_value(kDataDirectoryValue);
  // The fault hook stops the run at the probe step, after both folders were made.
  faults::plan().stop_at = "probe";
  auto failed = f.run(home + "/Fresh/Journal");
  ASSERT_FALSE(failed);
  // Only part of the text is fixed; the rest names the folder.
  EXPECT_NE(failed.error().text.find("Allow the current user to create files and folders here: "), std::string::npos);
  EXPECT_FALSE(fs::exists(home + "/Fresh"));  // both created folders removed, inner one first
  EXPECT_FALSE(stored(f.reg));
}

TEST(SetupDataDirectory, TheDefaultFolderDeletesTheValueAndIsNotCreated) {
  Fixture f;
  fs::create_directories(f.p.home() / ".local/share");
  f.reg.create_key(kAppKey)->first.set(kDataDirectoryValue, reg_sz(f.p.home().string() + "/Old"));
  // The default journal folder, even with a trailing slash, deletes any stored value and is not
  // created.
  ASSERT_TRUE(f.run(f.journal + "/"));
  EXPECT_FALSE(stored(f.reg));
  EXPECT_FALSE(fs::exists(f.journal));
}

}  // namespace
}  // namespace tws
