/*
 * Tests how the data folder holds its journal: either in the folder itself (the root layout) or in
 * a .tw-data-<uuid> subfolder named by the .tw-active marker file. Covered here are which names
 * count as generations and creating a generation through a guard that removes it unless kept. Also
 * covered are resolving the active generation, with recovery when the marker is lost, and writing
 * the marker by atomic replace. Last comes removing retired data after a switch while leaving
 * locks, temp files, snapshots and unknown items alone.
 */
#include "data_dir/generations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The two names differ only in the last digit, so kGenA sorts before kGenB.
const std::string kGenA = ".tw-data-01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kGenB = ".tw-data-01890a5d-ac96-774b-bcce-b302099a8058";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void touch(const fs::path& path, std::string_view content = "") { std::ofstream(path) << content; }

// A generation is complete with an attachments folder and a tarnwick.sqlite3 file. The cases below
// show that losing either one, or attachments being a file, makes it incomplete.
void make_complete(const fs::path& folder) {
  fs::create_directories(folder / "attachments");
  touch(folder / "tarnwick.sqlite3", "db");
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

TEST(GenerationsTest, GenerationNames) {
  struct Case {
    std::string name;
    bool generation;
  };
  // Unlike is_canonical_uuid, this accepts the nil UUID. Uppercase, braces, the urn form, missing
  // hyphens, a trailing newline and other prefixes are refused.
  const Case cases[] = {
      {kGenA, true},
      {".tw-data-6ba7b810-9dad-41d1-80b4-00c04fd430c8", true},  // any version
      {".tw-data-00000000-0000-0000-0000-000000000000", true},
      {".tw-data-01890A5D-AC96-774B-BCCE-B302099A8057", false},
      {".tw-data-{01890a5d-ac96-774b-bcce-b302099a8057}", false},
      {".tw-data-urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057", false},
      {".tw-data-01890a5dac96774bbcceb302099a8057", false},
      {kGenA + "\n", false},
      {".tw-date-01890a5d-ac96-774b-bcce-b302099a8057", false},
      {".tw-data-", false},
      {"tarnwick.sqlite3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_generation_dir_name(c.name), c.generation) << c.name;
}

TEST(GenerationsTest, CreatedGenerationsSortByTimeAndTheGuardRemovesUnlessKept) {
  test::TempDir dir;
  ManualClock clock(1'700'000'000'000);
  fs::path dropped;
  std::string first_name;
  {
    auto first = create_generation_dir(dir.path(), clock);
    ASSERT_TRUE(first) << first.error().text();
    first_name = first->name();
    EXPECT_TRUE(is_generation_dir_name(first_name));
    // 45 characters is the 9-character .tw-data- prefix plus a 36-character UUID.
    EXPECT_EQ(first_name.size(), 45u);
    EXPECT_TRUE(fs::is_empty(first->path()));
    make_complete(first->path());
    dropped = first->path();
  }
  // Leaving the scope without keep() removes the folder, even after files were added to it.
  EXPECT_FALSE(fs::exists(dropped));

  // Advancing the manual clock by one millisecond makes the next time-ordered name sort after the
  // first.
  clock.advance(1);
  auto kept = create_generation_dir(dir.path(), clock);
  ASSERT_TRUE(kept);
  EXPECT_LT(first_name, kept->name());
  kept->keep();
  fs::path kept_path = kept->path();
  { auto moved = std::move(*kept); }
  EXPECT_TRUE(fs::is_directory(kept_path));
}

TEST(GenerationsTest, CreateFailsInAMissingParentNamingThePath) {
  test::TempDir dir;
  auto created = create_generation_dir(dir / "missing");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is_not_found());
  // The error names the full attempted path, including the .tw-data- prefix of the new name.
  EXPECT_TRUE(created.error().text().starts_with("No such file or directory (os error 2) at path \"" +
                                                 (dir / "missing").string() + "/.tw-data-"))
      << created.error().text();
}

TEST(GenerationsTest, RelativeParentCountsFromTheCurrentDirectory) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // The relative parent is made absolute at creation, so the guard's path stays right after the
  // working directory is restored.
  auto created = create_generation_dir("sub");
  fs::current_path(previous);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->path().is_absolute());
  EXPECT_EQ(created->path().parent_path(), dir / "sub");
}

TEST(GenerationsTest, ActiveGenerationAndEveryRefusal) {
  test::TempDir dir;
  const fs::path data = dir.path();
  // With no marker file, the data folder itself is the active location.
  EXPECT_EQ(active_generation_dir(data), Result<fs::path>(data));  // no marker: the root layout

  make_complete(data / kGenA);
  fs::create_directory(data / kGenB);
  touch(data / kGenB / "tarnwick.sqlite3");
  touch(data / kGenB / "attachments");  // a file where the folder belongs
  const fs::path upper = data / ".tw-data-01890A5D-AC96-774B-BCCE-B302099A8057";
  make_complete(upper);

  struct Case {
    std::string marker;
    Result<fs::path> expected;
  };
  // The marker must hold exactly a lowercase generation name, with no whitespace. Other text fails
  // as INTERNAL invalid, and a valid name whose folder is missing or incomplete fails as INTERNAL
  // incomplete. Bytes that are not UTF-8 fail as IO.
  const Case cases[] = {
      {kGenA, data / kGenA},
      {kGenA + "\n", fail(AppError::internal("invalid active data generation"))},
      {" " + kGenA, fail(AppError::internal("invalid active data generation"))},
      {upper.filename().string(), fail(AppError::internal("invalid active data generation"))},
      {"tarnwick.sqlite3", fail(AppError::internal("invalid active data generation"))},
      {kGenB, fail(AppError::internal("active data generation is incomplete"))},
      {".tw-data-01890a5d-ac96-774b-bcce-b302099a8059", fail(AppError::internal("active data generation is incomplete"))},
      {"\xff\xfe", fail(AppError::io("stream did not contain valid UTF-8"))},
  };
  for (const Case& c : cases) {
    // touch overwrites the marker for each case.
    touch(data / ".tw-active", c.marker);
    EXPECT_EQ(active_generation_dir(data), c.expected) << c.marker;
  }

  // Without its database, the same generation named by the same marker now fails as incomplete.
  fs::remove(data / kGenA / "tarnwick.sqlite3");
  touch(data / ".tw-active", kGenA);
  EXPECT_EQ(active_generation_dir(data), Result<fs::path>(fail(AppError::internal("active data generation is incomplete"))));

  fs::remove(data / ".tw-active");
  // A folder at the marker path cannot be read as a file, giving an IO error.
  fs::create_directory(data / ".tw-active");
  auto unreadable = active_generation_dir(data);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), "IO");
}

TEST(GenerationsTest, ALostMarkerAdoptsTheOnlyCompleteGeneration) {
  test::TempDir dir;
  const fs::path data = dir.path();
  make_complete(data / kGenA);
  fs::create_directory(data / kGenB);  // incomplete: never a candidate
  ::testing::internal::CaptureStderr();
  // With one complete generation and no marker, that generation is adopted and a note goes to
  // stderr. The marker is then written so the next start reads it directly.
  EXPECT_EQ(active_generation_dir(data), Result<fs::path>(data / kGenA));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the active data generation marker was missing: adopted the only complete generation \"" +
                (data / kGenA).string() + "\"\n");
  EXPECT_EQ(read_text(data / ".tw-active"), kGenA);

  // A root database means the generation is a leftover (a crash before its marker was written).
  test::TempDir rooted;
  make_complete(rooted / kGenA);
  touch(rooted / "tarnwick.sqlite3");
  // Here the root database wins: the root folder is returned and no marker is written.
  EXPECT_EQ(active_generation_dir(rooted.path()), Result<fs::path>(rooted.path()));
  EXPECT_FALSE(fs::exists(rooted / ".tw-active"));
}

TEST(GenerationsTest, ALostMarkerWithSeveralCompleteGenerationsIsRefusedNamingThem) {
  test::TempDir dir;
  make_complete(dir / kGenB);
  make_complete(dir / kGenA);
  const auto refused = active_generation_dir(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "INTERNAL");
  // The names are listed sorted, although kGenB was created first.
  EXPECT_EQ(refused.error().text(), "数据目录缺少活动数据标记 .tw-active，且有多个完整的数据副本：" + kGenA + "、" +
                                        kGenB + "。无法确定使用哪一个，请只保留正确的副本后重新启动。");
  // When refused, nothing is adopted and no marker is written.
  EXPECT_FALSE(fs::exists(dir / ".tw-active"));
}

TEST(GenerationsTest, AFailedFolderFlushAfterTheRenameStillCountsAsSwitched) {
  test::TempDir dir;
  ::testing::internal::CaptureStderr();
  // The injected folder flush fails after the marker file has been renamed into place. That
  // failure is only logged and the call still succeeds.
  const auto switched = write_active_marker(dir.path(), kGenA, [](const fs::path&) -> IoStatus {
    return io_fail(IoError::from_errno(EIO));
  });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(switched) << "the marker names the new generation, so callers must not undo the switch";
  EXPECT_EQ(read_text(dir / ".tw-active"), kGenA);
  EXPECT_EQ(errors, "the active data generation marker was switched, but its folder could not be flushed: "
                    "Input/output error (os error 5)\n");
}

TEST(GenerationsTest, MarkerIsExactlyTheNameWrittenAtomically) {
  test::TempDir dir;
  ASSERT_TRUE(write_active_marker(dir.path(), kGenA));
  EXPECT_EQ(read_text(dir / ".tw-active"), kGenA);
  ASSERT_TRUE(write_active_marker(dir.path(), kGenB));
  EXPECT_EQ(read_text(dir / ".tw-active"), kGenB);
  // The file holds just the 45-character name with no newline, and the temporary file used for the
  // replace is gone.
  EXPECT_EQ(fs::file_size(dir / ".tw-active"), 45u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{".tw-active"});

  auto missing = write_active_marker(dir / "missing", kGenA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "IO");

  // The move cannot replace a folder: IO, no temporary file left, the old "marker" untouched.
  test::TempDir other;
  fs::create_directories(other / ".tw-active" / "child");
  auto refused = write_active_marker(other.path(), kGenA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "IO");
  // Only the existing .tw-active folder remains, so the temporary file was removed after the
  // failed move.
  EXPECT_EQ(names_in(other.path()), std::set<std::string>{".tw-active"});
  EXPECT_TRUE(fs::is_directory(other / ".tw-active" / "child"));
}

// Sets up a root layout (database, WAL, SHM, attachments) with lock and temp files and a snapshots
// folder. It adds three complete generations, one under an uppercase name that does not count as a
// generation.
class RetiredDataTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  const fs::path data = dir.path();
  const std::string upper = ".tw-data-01890A5D-AC96-774B-BCCE-B302099A8057";

  void SetUp() override {
    for (auto name : {"tarnwick.sqlite3", "tarnwick.sqlite3-wal", "tarnwick.sqlite3-shm", ".tw-storage.lock",
                      ".tw-instance.lock", ".tmpAbC123"}) {
      touch(data / name);
    }
    fs::create_directories(data / "attachments");
    touch(data / "attachments" / "a.png");
    fs::create_directories(data / "restore-snapshots");
    make_complete(data / kGenA);
    make_complete(data / kGenB);
    make_complete(data / upper);
  }

  // Runs the removal and returns what it printed, since per-item failures go only to stderr.
  std::string run(const fs::path& active) {
    ::testing::internal::CaptureStderr();
    remove_retired_data(data, active);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(RetiredDataTest, AfterASwitchTheRootLayoutAndOtherGenerationsGo) {
  touch(data / ".tw-active", kGenA);
  EXPECT_EQ(run(data / kGenA), "");  // the missing "-journal" file is not reported
  // After the switch to kGenA, the root database files, attachments and kGenB go. Locks, the temp
  // file, snapshots, the marker and the uppercase folder stay.
  EXPECT_EQ(names_in(data), (std::set<std::string>{".tw-active", ".tw-storage.lock", ".tw-instance.lock",
                                                   ".tmpAbC123", "restore-snapshots", kGenA, upper}));
  EXPECT_TRUE(fs::exists(data / kGenA / "tarnwick.sqlite3"));
}

TEST_F(RetiredDataTest, InTheRootLayoutEveryGenerationGoesAndNothingElse) {
  // With the root as active, only generation folders with valid names are removed.
  EXPECT_EQ(run(data), "");
  EXPECT_EQ(names_in(data), (std::set<std::string>{"tarnwick.sqlite3", "tarnwick.sqlite3-wal",
                                                   "tarnwick.sqlite3-shm", ".tw-storage.lock",
                                                   ".tw-instance.lock", ".tmpAbC123", "attachments",
                                                   "restore-snapshots", upper}));
}

TEST_F(RetiredDataTest, WithoutARootDatabaseACompleteGenerationIsKept) {
  for (auto name : {"tarnwick.sqlite3", "tarnwick.sqlite3-wal", "tarnwick.sqlite3-shm"}) fs::remove(data / name);
  fs::remove(data / kGenB / "tarnwick.sqlite3");  // incomplete: not a journal, removed as before
  // With no root database, a complete generation may be the only journal, so kGenA is kept and
  // reported.
  std::string errors = run(data);
  EXPECT_TRUE(fs::exists(data / kGenA / "tarnwick.sqlite3"));
  EXPECT_FALSE(fs::exists(data / kGenB));
  EXPECT_EQ(errors, "kept data generation \"" + (data / kGenA).string() +
                        "\": it holds a complete journal and no root database exists\n");
}

TEST_F(RetiredDataTest, AnItemThatCannotBeRemovedIsReportedAndTheRestGoesOn) {
  // A folder at the journal file's name makes that one removal fail. The error is printed and the
  // other items are still removed.
  fs::create_directories(data / "tarnwick.sqlite3-journal" / "x");  // unlink() of a folder fails
  std::string errors = run(data / kGenA);
  EXPECT_EQ(errors, "could not remove retired data: Is a directory (os error 21)\n");
  EXPECT_FALSE(fs::exists(data / "attachments"));
  EXPECT_FALSE(fs::exists(data / kGenB));
  EXPECT_TRUE(fs::exists(data / "tarnwick.sqlite3-journal"));
}

// The marker names a link: to another generation, or to the data directory itself. The folder behind the link
// is the live journal; name comparisons once took it for retired data and deleted it.
TEST_F(RetiredDataTest, AGenerationNameLinkedToAnotherGenerationKeepsThatGeneration) {
  const std::string linked = ".tw-data-01890a5d-ac96-774b-bcce-b302099a8059";
  // A relative link target resolves against the data folder, so the link points at kGenB.
  fs::create_directory_symlink(kGenB, data / linked);
  // kGenB survives because it is what the active link resolves to. The link itself also stays,
  // while kGenA and the root files go.
  EXPECT_EQ(run(data / linked), "");
  EXPECT_TRUE(fs::exists(data / kGenB / "tarnwick.sqlite3"));
  EXPECT_TRUE(fs::is_symlink(data / linked));
  EXPECT_FALSE(fs::exists(data / kGenA));
  EXPECT_FALSE(fs::exists(data / "tarnwick.sqlite3")) << "the root layout really is retired";
}

TEST_F(RetiredDataTest, AGenerationNameLinkedToTheDataDirectoryKeepsTheRootJournal) {
  const std::string linked = ".tw-data-01890a5d-ac96-774b-bcce-b302099a8059";
  // Linking to . makes the data folder itself the live journal, so the root files and attachments
  // must all survive.
  fs::create_directory_symlink(".", data / linked);
  EXPECT_EQ(run(data / linked), "");
  for (auto name : {"tarnwick.sqlite3", "tarnwick.sqlite3-wal", "tarnwick.sqlite3-shm", "attachments/a.png"}) {
    EXPECT_TRUE(fs::exists(data / name)) << name;
  }
}

TEST(GenerationsTest, IoErrorWithPath) {
  IoError error = IoError::from_errno(ENOENT);
  // The path is appended after the system message as " at path " and a quoted string, with
  // backslashes and quotes escaped.
  IoError wrapped = io_error_with_path(error, "/a\\b/\"c\"");
  EXPECT_EQ(wrapped.kind(), IoKind::NotFound);
  EXPECT_EQ(wrapped.text(), "No such file or directory (os error 2) at path \"/a\\\\b/\\\"c\\\"\"");
  // An empty optional error stays empty.
  EXPECT_EQ(io_error_with_path(std::optional<IoError>(), "/x"), std::nullopt);
}

}  // namespace
}  // namespace tw
