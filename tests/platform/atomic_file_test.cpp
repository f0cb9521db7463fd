/*
 * Tests replace_file_atomically and PendingFile, which write to a temporary file in the target's
 * folder and then rename it over the target. The checks are that the target gets the new bytes
 * with mode 0600 and that no other file is left behind. They also show that an uncommitted
 * PendingFile removes its file when it goes out of scope, and that a failed commit keeps the old
 * target.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Reads the whole file as bytes into a string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the direct entries of a folder, which shows that no temporary file is left behind.
std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

TEST(AtomicFileTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  // The old text is longer than the new one, so leftover bytes would show in the result.
  std::ofstream(dir / "target") << "old content that is longer";
  std::string text = "new";
  ASSERT_TRUE(replace_file_atomically(dir / "target", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(read_text(dir / "target"), "new");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, AnUncommittedFileDisappearsAndFailuresKeepTheOldTarget) {
  test::TempDir dir;
  std::filesystem::path temp;
  {
    auto pending = PendingFile::create(dir.path());
    ASSERT_TRUE(pending);
    temp = pending->path();
    EXPECT_TRUE(temp.filename().string().starts_with(".tmp"));
    // The name is ".tmp" followed by six more characters.
    EXPECT_EQ(temp.filename().string().size(), 10u);
    ASSERT_TRUE(pending->write_all(std::string_view("partial")));
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  // The PendingFile's destructor removed the uncommitted file.
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The rename cannot replace a folder: the error comes back and the temporary file is gone.
  std::filesystem::create_directories(dir / "target" / "child");
  {
    auto pending = PendingFile::create(dir.path());
    ASSERT_TRUE(pending->write_all(std::string_view("x")));
    EXPECT_FALSE(pending->commit_to(dir / "target"));
  }
  // Only the "target" folder remains.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "child"));

  // create fails with not-found when the folder itself does not exist.
  auto missing = PendingFile::create(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace tw
