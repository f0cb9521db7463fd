/*
 * Tests how the data folder is resolved from a DataDirectory registry value under the current
 * user's key, kept here by a RegistryStore in a temp folder. With no key or no value, the default
 * folder is created with mode 0700 and returned. A configured value must be REG_SZ UTF-16LE text
 * naming an absolute, local, existing folder. It is returned with links resolved and any trailing
 * separator dropped, and each refusal yields its own user-facing message.
 */
#include "data_dir/data_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

const std::string kReadFailure = "无法读取 HKCU\\Software\\Tarnwick 中的 DataDirectory：";

// Writes each UTF-16 unit low byte first and adds no terminating NUL.
std::vector<std::uint8_t> utf16le_units_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

class DataDirectoryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  RegistryStore registry{dir / "config" / "tarnwick-registry"};
  std::filesystem::path default_folder = dir / "home" / ".local" / "share" / "app.tarnwick.desktop";
  // Everything under <dir>/share stands for a network share.
  FsTypeProbe probe = [this](const std::filesystem::path& path) -> IoResult<FsType> {
    // The prefix test appends a slash so that a sibling name that merely starts with share is not
    // matched.
    auto share = dir / "share";
    if (path == share || path.native().starts_with(share.native() + "/")) return FsType{0xFF534D42, "cifs"};
    return probe_fs_type(path);
  };

  // Creates the key if needed and overwrites the value, so the case loop can reuse one key.
  void set_value(RegistryValue value) {
    auto key = registry.create_key(RegistryHive::CurrentUser, registry_key_path());
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_value("DataDirectory", value));
  }
  void set_text(const std::string& text) { set_value({REG_SZ, registry_sz_bytes(text)}); }
  std::expected<std::filesystem::path, std::string> read() {
    return read_data_directory_setting(registry, default_folder, probe);
  }
};

TEST_F(DataDirectoryTest, DefaultFolderIsRoamingDataJoinedWithTheIdentifier) {
  auto folder = default_data_directory(Environment().set("HOME", "/home/u"), "app.tarnwick.desktop");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/home/u/.local/share/app.tarnwick.desktop");
  EXPECT_FALSE(default_data_directory(Environment().set("HOME", "relative"), "app.tarnwick.desktop"));
  EXPECT_EQ(registry_key_path(), "Software\\Tarnwick");
}

TEST_F(DataDirectoryTest, NoKeyOrNoValueCreatesAndReturnsTheDefaultFolder) {
  auto first = read();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, default_folder);
  // The created default folder is private to its owner, mode 0700.
  struct stat st{};
  ASSERT_EQ(::stat(default_folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A key without the value behaves like no key, and the removed default is created again.
  std::filesystem::remove(default_folder);
  ASSERT_TRUE(registry.create_key(RegistryHive::CurrentUser, "Software\\Tarnwick"));
  auto second = read();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, default_folder);
  EXPECT_TRUE(std::filesystem::is_directory(default_folder));
}

TEST_F(DataDirectoryTest, DefaultFolderThatCannotBeCreated) {
  // A file named home makes creating the folder below it fail with ENOTDIR, reported with the
  // default path.
  std::ofstream(dir / "home") << "a file where a folder belongs";
  auto result = read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法创建默认数据目录 " + default_folder.string() + "：Not a directory (os error 20)");
}

TEST_F(DataDirectoryTest, ConfiguredValueCases) {
  std::filesystem::create_directories(dir / "journal");
  std::filesystem::create_directories(dir / "elsewhere" / "real");
  std::filesystem::create_directory_symlink(dir / "elsewhere" / "real", dir / "linked");
  std::filesystem::create_directories(dir / "share" / "journal");
  std::ofstream(dir / "file") << "x";
  const std::string journal = (dir / "journal").string();
  // The same text as the first case but with no trailing NUL, which must read the same.
  auto without_nul = utf16le_units_bytes(std::u16string(journal.begin(), journal.end()));
  auto odd = registry_sz_bytes(journal);
  // One extra zero byte makes the length odd, so it cannot be whole UTF-16 units and is refused
  // like a wrong value type.
  odd.push_back(0);

  struct Case {
    std::string name;
    RegistryValue value;
    std::expected<std::filesystem::path, std::string> expected;
  };
  // Only REG_SZ data of even length is read, and a trailing NUL is optional. Relative paths, ..
  // parts, embedded NULs and network shares fail with one message naming the text. A missing
  // folder and a plain file each get their own message.
  const Case cases[] = {
      {"with NUL", {REG_SZ, registry_sz_bytes(journal)}, dir / "journal"},
      {"without NUL", {REG_SZ, without_nul}, dir / "journal"},
      {"trailing separator", {REG_SZ, registry_sz_bytes(journal + "/")}, dir / "journal"},
      {"link", {REG_SZ, registry_sz_bytes((dir / "linked").string())}, dir / "elsewhere" / "real"},
      {"expand sz", {REG_EXPAND_SZ, registry_sz_bytes(journal)}, std::unexpected(kReadFailure + "需要 REG_SZ 路径")},
      {"dword", {REG_DWORD, {1, 0, 0, 0}}, std::unexpected(kReadFailure + "需要 REG_SZ 路径")},
      {"odd length", {REG_SZ, odd}, std::unexpected(kReadFailure + "需要 REG_SZ 路径")},
      {"empty", {REG_SZ, {0, 0}}, std::unexpected(std::string("数据目录必须是有效的本地盘符绝对路径："))},
      {"relative", {REG_SZ, registry_sz_bytes("journal")},
       std::unexpected(std::string("数据目录必须是有效的本地盘符绝对路径：journal"))},
      {"dot dot", {REG_SZ, registry_sz_bytes(journal + "/../journal")},
       std::unexpected("数据目录必须是有效的本地盘符绝对路径：" + journal + "/../journal")},
      {"embedded NUL", {REG_SZ, utf16le_units_bytes(std::u16string_view(u"/tmp\0/x\0", 8))},
       std::unexpected(std::string("数据目录必须是有效的本地盘符绝对路径：/tmp") + '\0' + "/x")},
      {"network share", {REG_SZ, registry_sz_bytes((dir / "share" / "journal").string())},
       std::unexpected("数据目录必须是有效的本地盘符绝对路径：" + (dir / "share" / "journal").string())},
      {"missing folder", {REG_SZ, registry_sz_bytes((dir / "missing").string())},
       std::unexpected("找不到配置的数据目录 " + (dir / "missing").string() + "，请恢复该磁盘或重新选择。")},
      {"not a folder", {REG_SZ, registry_sz_bytes((dir / "file").string())},
       std::unexpected("无法使用配置的数据目录 " + (dir / "file").string() + "，请恢复该磁盘或重新选择。该路径不是目录")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_value(c.value);
    EXPECT_EQ(read(), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists(default_folder));  // no other folder is ever created
}

TEST_F(DataDirectoryTest, UndecodableValueAndUnreadableValue) {
  // A lone low surrogate cannot be decoded, so the message starts with the read failure and the
  // decoder's text.
  set_value({REG_SZ, utf16le_units_bytes(std::u16string_view(u"/a\xDC00", 3))});
  auto undecodable = read();
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().starts_with(kReadFailure + "invalid utf-16")) << undecodable.error();

  auto key = registry.create_key(RegistryHive::CurrentUser, registry_key_path());
  ASSERT_TRUE(key->delete_value("DataDirectory"));
  // The store keeps a value as a file named after it plus .value. A folder there makes the read
  // fail with EISDIR.
  std::filesystem::create_directory(key->folder() / "DataDirectory.value");
  EXPECT_EQ(read(), std::unexpected(kReadFailure + "Is a directory (os error 21)"));
}

TEST_F(DataDirectoryTest, CanonicalFormRefusesWhatIsNotUnicode) {
  // A lone 0xff byte is not valid UTF-8, so the path cannot be represented and is refused as
  // invalid input.
  std::filesystem::path odd = dir / "bad\xff";
  std::filesystem::create_directory(odd);
  auto canonical = canonical_data_directory(odd, probe);
  ASSERT_FALSE(canonical);
  EXPECT_EQ(canonical.error(), IoError::invalid_input("无法表示目录路径"));

  auto missing = canonical_data_directory(dir / "missing", probe);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  auto network = canonical_data_directory(dir / "share", probe);
  std::filesystem::create_directory(dir / "share");
  // A share is refused as InvalidInput with the same message read_data_directory_setting shows.
  network = canonical_data_directory(dir / "share", probe);
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(network.error().text(), "数据目录必须是有效的本地盘符绝对路径：" + (dir / "share").string());
}

}  // namespace
}  // namespace tw
