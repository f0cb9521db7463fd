/*
 * Checks the two data-folder path rules against tables of inputs, each paired with the outcome it
 * must get. The Windows rule is given a remote-drive probe and the POSIX rule a filesystem-type
 * probe. Both probes are lambdas that answer for a few fixed roots, so each table decides which
 * paths count as network storage without touching real drives.
 */
#include "data_dir/path_rules.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(PathRulesTest, WindowsRule) {
  // The probe matches the exact text "Z:\\", so only an upper-case Z root reads as a network
  // drive, and the last two cases depend on that.
  RemoteDriveProbe remote = [](std::string_view root) { return root == "Z:\\"; };
  struct Case {
    std::string_view text;
    // nullopt means the text must be refused. Otherwise it is the accepted form, in which forward
    // slashes have become backslashes while doubled separators stay as written.
    std::optional<std::string_view> accepted;
  };
  // The refused names include the reserved device names, bare or with any extensions, and their
  // superscript-digit forms. Longer look-alikes such as CONSOLE, COM0, LPT10 and a bare "com"
  // pass.
  const Case cases[] = {
      {"C:\\Journal", "C:\\Journal"},
      {"c:/Journal/2024", "c:\\Journal\\2024"},
      {"D:\\", "D:\\"},
      {"C:\\a\\\\b\\", "C:\\a\\\\b\\"},
      {"C:\\CONSOLE", "C:\\CONSOLE"},
      {"C:\\COM0", "C:\\COM0"},
      {"C:\\LPT10", "C:\\LPT10"},
      {"C:\\com", "C:\\com"},
      {"C:\\notes.d\\a b", "C:\\notes.d\\a b"},
      {"C:\\日记", "C:\\日记"},
      {"C:", std::nullopt},
      {"C:Journal", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"1:\\x", std::nullopt},
      {"C:\\a.", std::nullopt},
      {"C:\\a ", std::nullopt},
      {"C:\\.", std::nullopt},
      {"C:\\x\\..\\y", std::nullopt},
      {"C:\\a:b", std::nullopt},
      {"C:\\a|b", std::nullopt},
      {"C:\\a?b", std::nullopt},
      {"C:\\a\tb", std::nullopt},
      {"C:\\a<b", std::nullopt},
      {"C:\\a\"b", std::nullopt},
      {"C:\\a*", std::nullopt},
      {std::string_view("C:\\a\0b", 6), std::nullopt},
      {"C:\\con", std::nullopt},
      {"C:\\Con.txt", std::nullopt},
      {"C:\\x\\nul.tar.gz", std::nullopt},
      {"C:\\LPT9", std::nullopt},
      {"C:\\com\u00B9", std::nullopt},
      {"C:\\lpt\u00B3.log", std::nullopt},
      {"Z:\\data", std::nullopt},  // a network drive, whatever the rest
      {"z:\\data", "z:\\data"},    // the probe is asked with the letter as written
  };
  for (const Case& c : cases) {
    auto accepted = windows_data_directory_path(c.text, remote);
    if (c.accepted) {
      ASSERT_TRUE(accepted) << c.text;
      EXPECT_EQ(*accepted, *c.accepted);
    } else {
      EXPECT_FALSE(accepted) << c.text;
    }
  }
}

TEST(PathRulesTest, PosixRule) {
  // The probe answers only for "/", "/home", "/home/u" and "/mnt/nfs" and fails with ENOENT
  // elsewhere. So the accepted "/home/u/journal" shows that a folder which does not exist yet is
  // not refused for that alone, while "/mnt/nfs/journal" is refused because it lies under the nfs4
  // mount.
  FsTypeProbe probe = [](const std::filesystem::path& path) -> IoResult<FsType> {
    if (path == "/mnt/nfs") return FsType{0x6969, "nfs4"};
    if (path == "/" || path == "/home" || path == "/home/u") return FsType{0xEF53, "ext4"};
    return io_fail_errno(ENOENT);
  };
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // Trailing dots and spaces pass here. Refused are empty and relative text, "." or ".."
  // components, the control bytes tab, DEL and NUL, and a byte that is not valid UTF-8.
  const Case cases[] = {
      {"/home/u/journal", true},
      {"/", true},
      {"/home//u/journal/", true},
      {"/home/u/日记", true},
      {"/home/u/a. b ", true},
      {"", false},
      {"home/u", false},
      {"C:\\Journal", false},
      {"/home/./u", false},
      {"/home/u/..", false},
      {"/home/u/a\tb", false},
      {"/home/u/a\x7f", false},
      {std::string_view("/home/u/a\0b", 11), false},
      {"/home/u/\xff", false},
      {"/mnt/nfs/journal", false},
  };
  for (const Case& c : cases) {
    auto accepted = posix_data_directory_path(c.text, probe);
    EXPECT_EQ(accepted.has_value(), c.accepted) << c.text;
    if (accepted) {
      EXPECT_EQ(accepted->native(), c.text);  // the accepted form is the text unchanged
    }
  }
}

}  // namespace
}  // namespace tw
