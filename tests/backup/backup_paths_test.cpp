/*
 * Tests the checks on a user-chosen backup path: first the text rule alone, then
 * validate_backup_path against a real temporary tree. The fixture resolves the temporary root and
 * builds a data directory and an outside folder holding files, a folder and links. check turns
 * each result into one string, so a table can list the expected answer under both the Export and
 * Read rules. The last test shows that the inside test ignores letter case, while the
 * restore-snapshots exception for Read does not.
 */
#include "backup/backup_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// These are the display texts of the three INVALID_INPUT refusals, compared after the
// "INVALID_INPUT: " prefix that check adds.
constexpr std::string_view kTextRule = "select an absolute .tarnwick file path";
constexpr std::string_view kInside = "backup paths must be outside the app data directory";
constexpr std::string_view kNotRegular = "the backup path must be a regular file";

TEST(BackupPathTextTest, TextRules) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // Allowed text is absolute and ends in a tarnwick extension of any case. It must also be valid
  // UTF-8 without dot segments, backslashes, colons or control characters. Doubled slashes and a
  // stem of a single dot still pass, because only these rules decide.
  const Case cases[] = {
      {"/backups/journal.tarnwick", true},
      {"/backups/journal.TarnWick", true},
      {"/backups/..tarnwick", true},
      {"//backups//journal.tarnwick", true},
      {"/backups/日记.tarnwick", true},
      {"/backups/journal.tarnwick.zip", false},
      {"/backups/journal.tarnwick.bak", false},
      {"/backups/journal", false},
      {"/backups/.tarnwick", false},  // a leading only dot: no extension
      {"/backups/journal.tarnwick/", false},
      {"journal.tarnwick", false},
      {"backups/journal.tarnwick", false},
      {"/backups/../journal.tarnwick", false},
      {"/backups/./journal.tarnwick", false},
      {"/backups/a\\..\\journal.tarnwick", false},
      {"/backups/x.tarnwick:s", false},
      {"/back:ups/x.tarnwick", false},
      {"/backups/a\tb.tarnwick", false},
      {"/backups/a\x7f.tarnwick", false},
      {"/backups/a\xc2\x85.tarnwick", false},  // U+0085
      {"/backups/a\xff.tarnwick", false},      // not UTF-8
      {"", false},
      {"D:\\Backups\\journal.tarnwick", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_backup_path_text_allowed(c.path), c.allowed) << c.path;
  }
}

class BackupPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is resolved before anything is built under it, so expected strings made from base
    // can match the paths the checker returns.
    auto final = final_path(root.path());
    ASSERT_TRUE(final);
    base = *final;
    data_dir = base / "data";
    outside = base / "outside";
    fs::create_directories(data_dir / "restore-snapshots" / "below");
    fs::create_directories(outside);
    write(data_dir / "restore-snapshots" / "safe.tarnwick");
    write(data_dir / "restore-snapshots" / "below" / "deep.tarnwick");
    write(data_dir / "direct.tarnwick");
    write(outside / "old.tarnwick");
    fs::create_directory(outside / "folder.tarnwick");
    // One file link and two folder links lead from outside into the data tree, to show that links
    // are resolved before the inside test.
    fs::create_symlink(outside / "old.tarnwick", outside / "link.tarnwick");
    fs::create_directory_symlink(data_dir, outside / "into-data");
    fs::create_directory_symlink(data_dir / "restore-snapshots", outside / "into-snapshots");
  }

  static void write(const fs::path& file) { std::ofstream(file) << "x"; }

  // "ok:<checked path>" or "<CODE>: <display text>".
  std::string check(const std::string& path, BackupPathRules rules) const {
    auto checked = validate_backup_path(data_dir, path, rules);
    if (checked) return "ok:" + checked->string();
    return std::string(checked.error().code()) + ": " + checked.error().display();
  }

  test::TempDir root;
  fs::path base;
  fs::path data_dir;
  fs::path outside;
};

TEST_F(BackupPathTest, ExportAndReadRules) {
  const std::string out = outside.string();
  const std::string data = data_dir.string();
  std::string upper_data = data;
  for (auto& c : upper_data) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This is the Io text expected when the path's folder does not exist, and also when Read is
  // given a file that does not exist.
  const std::string missing_folder = "IO: io: No such file or directory (os error 2)";
  const std::string invalid = "INVALID_INPUT: ";
  struct Case {
    std::string path;
    std::string export_result;
    std::string read_result;
  };
  // Export accepts a new or existing file outside the data directory and folds doubled slashes in
  // the answer, while Read needs the file to exist. Both refuse a folder or a link as not regular,
  // and refuse anything inside the data directory. The exception is that Read passes a file
  // directly in restore-snapshots, but not one in a subfolder of it.
  const Case cases[] = {
      {out + "/new.tarnwick", "ok:" + out + "/new.tarnwick", missing_folder},
      {out + "/old.tarnwick", "ok:" + out + "/old.tarnwick", "ok:" + out + "/old.tarnwick"},
      {out + "//old.TARNWICK", "ok:" + out + "/old.TARNWICK", missing_folder},
      {out + "/nowhere/x.tarnwick", missing_folder, missing_folder},
      {out + "/../outside/x.tarnwick", invalid + std::string(kTextRule), invalid + std::string(kTextRule)},
      {out + "/folder.tarnwick", invalid + std::string(kNotRegular), invalid + std::string(kNotRegular)},
      {out + "/link.tarnwick", invalid + std::string(kNotRegular), invalid + std::string(kNotRegular)},
      {data + "/direct.tarnwick", invalid + std::string(kInside), invalid + std::string(kInside)},
      {data + "/new.tarnwick", invalid + std::string(kInside), invalid + std::string(kInside)},
      {data + "/restore-snapshots/safe.tarnwick", invalid + std::string(kInside),
       "ok:" + data + "/restore-snapshots/safe.tarnwick"},
      {data + "/restore-snapshots/below/deep.tarnwick", invalid + std::string(kInside),
       invalid + std::string(kInside)},
      // Reached through a link, the folder is still recognised once it is resolved.
      {out + "/into-data/direct.tarnwick", invalid + std::string(kInside), invalid + std::string(kInside)},
      {out + "/into-snapshots/safe.tarnwick", invalid + std::string(kInside),
       "ok:" + data + "/restore-snapshots/safe.tarnwick"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.path, BackupPathRules::Export), c.export_result) << c.path;
    EXPECT_EQ(check(c.path, BackupPathRules::Read), c.read_result) << c.path;
  }
}

// The inside test ignores letter case: a data directory spelled in other case is still the data directory
// (checked with a data directory whose recorded spelling differs from the disk's).
TEST_F(BackupPathTest, InsideTestIgnoresLetterCase) {
  fs::path shouted = base / "DATA";
  fs::create_directories(base / "DATA");
  // A new file under the upper-case folder is refused as inside, although data_dir is spelled in
  // lower case.
  auto checked = validate_backup_path(data_dir, shouted.string() + "/x.tarnwick", BackupPathRules::Export);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), kInside);
  // The read exception for restore-snapshots compares with letter case.
  fs::create_directories(base / "DATA" / "Restore-Snapshots");
  write(base / "DATA" / "Restore-Snapshots" / "s.tarnwick");
  // The file exists and the inside test matches, but Restore-Snapshots is not spelled like the
  // exception, so even Read refuses it.
  checked = validate_backup_path(data_dir, (base / "DATA" / "Restore-Snapshots" / "s.tarnwick").string(),
                                 BackupPathRules::Read);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), kInside);
}

}  // namespace
}  // namespace tw
