/*
 * Tests RegistryStore, which keeps registry keys and values as files under a root folder, and the
 * readers built on it. Each key is a chain of folders under a hive folder. Each value is a file
 * named after the percent-encoded value name plus ".value", holding a four-byte type and then the
 * raw data, with mode 0600 on files and 0700 on folders. The reader tests write values through the
 * store and check how strings, DWORDs and build numbers are decoded. A missing value or one of the
 * wrong shape gives nullopt or 0.
 */
#include "platform/registry_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/registry_readers.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Masks with 07777, so set-id and sticky bits would show in the comparison.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Writes each UTF-16 unit low byte first; for example, 日 (U+65E5) gives E5 65. A surrogate pair is
// written as its two units.
std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // A fresh store rooted inside this test's temporary folder.
  RegistryStore store{dir / "tarnwick-registry"};
};

TEST_F(RegistryStoreTest, UserStoreLivesUnderTheConfigFolder) {
  // An absolute XDG_CONFIG_HOME wins; a relative one falls back to HOME/.config, and with neither
  // set there is no store.
  auto with_xdg = RegistryStore::for_user(Environment().set("HOME", "/home/u").set("XDG_CONFIG_HOME", "/cfg"));
  ASSERT_TRUE(with_xdg);
  EXPECT_EQ(with_xdg->root(), "/cfg/tarnwick-registry");
  auto with_home = RegistryStore::for_user(Environment().set("HOME", "/home/u").set("XDG_CONFIG_HOME", "rel"));
  ASSERT_TRUE(with_home);
  EXPECT_EQ(with_home->root(), "/home/u/.config/tarnwick-registry");
  EXPECT_FALSE(RegistryStore::for_user(Environment()));
}

TEST_F(RegistryStoreTest, ValueFileHoldsTypeThenRawDataWithOwnerOnlyModes) {
  auto key = store.create_key(RegistryHive::CurrentUser, "Software\\Tarnwick");
  ASSERT_TRUE(key) << key.error().text();
  // registry_sz_bytes yields the UTF-16LE text followed by a two-byte NUL, as the expected bytes
  // below show.
  RegistryValue value{REG_SZ, registry_sz_bytes("/data/日记")};
  ASSERT_TRUE(key->set_value("DataDirectory", value));

  std::filesystem::path folder = dir / "tarnwick-registry" / "HKEY_CURRENT_USER" / "Software" / "Tarnwick";
  EXPECT_EQ(key->folder(), folder);
  // The type comes first as four little-endian bytes; REG_SZ is 1.
  std::vector<std::uint8_t> expected = {1, 0, 0, 0};
  auto text = utf16le(u"/data/日记");
  expected.insert(expected.end(), text.begin(), text.end());
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(file_bytes(folder / "DataDirectory.value"), expected);

  EXPECT_EQ(mode_of(folder / "DataDirectory.value"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "tarnwick-registry" / "HKEY_CURRENT_USER"), 0700u);
  // Only the value file is left behind by the replace-through-temporary write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  // A second handle opened on the same key reads the file that the first one wrote.
  auto opened = store.open_key(RegistryHive::CurrentUser, "Software\\Tarnwick");
  ASSERT_TRUE(opened);
  auto read = opened->query_value("DataDirectory");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, value);

  // Replacing keeps one file with the new content.
  RegistryValue dword{REG_DWORD, {7, 0, 0, 0}};
  ASSERT_TRUE(key->set_value("DataDirectory", dword));
  EXPECT_EQ(*opened->query_value("DataDirectory"), dword);
}

TEST_F(RegistryStoreTest, ValueNamesArePercentEncoded) {
  EXPECT_EQ(registry_value_file_name("AppsUseLightTheme"), "AppsUseLightTheme.value");
  // Space, "/" and "%" are encoded as %20, %2F and %25, while letters, digits, ".", "_" and "-"
  // are kept.
  EXPECT_EQ(registry_value_file_name("a b/c%.._-"), "a%20b%2Fc%25.._-.value");
  // Each UTF-8 byte of é is encoded on its own.
  EXPECT_EQ(registry_value_file_name("é"), "%C3%A9.value");
  EXPECT_EQ(registry_value_file_name(""), ".value");
}

TEST_F(RegistryStoreTest, MissingKeyAndValueAnswerNotFoundOtherFailuresTheSystemError) {
  // open_key does not create the key; create_key does.
  auto missing_key = store.open_key(RegistryHive::CurrentUser, "Software\\Tarnwick");
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(missing_key.error().is_not_found());

  auto key = store.create_key(RegistryHive::CurrentUser, "Software\\Tarnwick");
  ASSERT_TRUE(key);
  auto missing_value = key->query_value("DataDirectory");
  ASSERT_FALSE(missing_value);
  EXPECT_TRUE(missing_value.error().is_not_found());
  auto missing_delete = key->delete_value("DataDirectory");
  ASSERT_FALSE(missing_delete);
  EXPECT_TRUE(missing_delete.error().is_not_found());

  // A value file that is a folder is a system failure, not "not found".
  std::filesystem::create_directory(key->folder() / "Broken.value");
  // The read fails with the system error text ("os error") instead of answering not-found.
  auto broken = key->query_value("Broken");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is_not_found());
  EXPECT_NE(broken.error().text().find("os error"), std::string::npos);

  // A FIFO in a value's place is refused at once: reading it would wait for a writer for good.
  ASSERT_EQ(::mkfifo((key->folder() / "Fifo.value").c_str(), 0600), 0);
  auto fifo = key->query_value("Fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), IoKind::InvalidData);
  EXPECT_NE(fifo.error().text().find("is not a regular file"), std::string::npos);

  // Shorter than the type field.
  std::ofstream(key->folder() / "Short.value") << "ab";
  auto short_value = key->query_value("Short");
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().kind(), IoKind::InvalidData);

  // An ".." part, an empty part, a forward slash and a trailing backslash are all refused as
  // InvalidInput.
  for (std::string_view bad : {"Software\\..\\x", "Software\\\\x", "a/b", "Software\\"}) {
    auto refused = store.open_key(RegistryHive::CurrentUser, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), IoKind::InvalidInput) << bad;
  }
}

TEST_F(RegistryStoreTest, DeleteRemovesTheValue) {
  auto key = store.create_key(RegistryHive::CurrentUser, "Software\\Tarnwick");
  ASSERT_TRUE(key->set_value("DataDirectory", {REG_SZ, registry_sz_bytes("/x")}));
  ASSERT_TRUE(key->delete_value("DataDirectory"));
  EXPECT_TRUE(key->query_value("DataDirectory").error().is_not_found());
}

// The readers over the store.
class RegistryReadersTest : public RegistryStoreTest {
 protected:
  // Creates the key if needed and writes the value; a failure stops the calling test.
  void put(RegistryHive hive, std::string_view key_path, std::string_view name, RegistryValue value) {
    auto key = store.create_key(hive, key_path);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_value(name, value));
  }
  // Every call overwrites the same value "v" under Software\Test and reads it back as a string.
  std::optional<std::string> string_of(RegistryValue value) {
    put(RegistryHive::CurrentUser, "Software\\Test", "v", std::move(value));
    auto key = open_registry_key(store, RegistryHive::CurrentUser, "Software\\Test");
    return read_registry_string(*key, "v");
  }
  // Writes AppsUseLightTheme under kPersonalizeKeyPath and reads it back through
  // read_personalize_dword.
  std::optional<std::uint32_t> dword_of(RegistryValue value) {
    put(RegistryHive::CurrentUser, kPersonalizeKeyPath, "AppsUseLightTheme", std::move(value));
    return read_personalize_dword(store, "AppsUseLightTheme");
  }
  // Stores the text plus a NUL terminator as CurrentBuildNumber in the LocalMachine hive, with the
  // given type.
  std::uint32_t build_of(std::u16string_view text, std::uint32_t type = REG_SZ) {
    auto bytes = utf16le(text);
    bytes.insert(bytes.end(), {0, 0});
    put(RegistryHive::LocalMachine, kWindowsVersionKeyPath, "CurrentBuildNumber", {type, bytes});
    return windows_build_number(store);
  }
};

TEST_F(RegistryReadersTest, StringValues) {
  auto with_nuls = utf16le(std::u16string_view(u"abc\0\0\0", 6));
  // Trailing NUL units are dropped.
  EXPECT_EQ(string_of({REG_SZ, with_nuls}), "abc");
  // An expandable string is returned as stored, not expanded.
  EXPECT_EQ(string_of({REG_EXPAND_SZ, utf16le(u"%TEMP%")}), "%TEMP%");
  // The parts of a multi-string are joined with "\n", and the closing empty part is dropped.
  EXPECT_EQ(string_of({REG_MULTI_SZ, utf16le(std::u16string_view(u"a\0b\0\0", 5))}), "a\nb");
  // An odd last byte is ignored; an unpaired surrogate becomes U+FFFD.
  auto odd = utf16le(u"ok");
  odd.push_back(0x41);
  EXPECT_EQ(string_of({REG_SZ, odd}), "ok");
  EXPECT_EQ(string_of({REG_SZ, utf16le(std::u16string_view(u"x\xD800y", 3))}), "x\uFFFDy");
  // Non-string types give nullopt.
  EXPECT_EQ(string_of({REG_DWORD, {1, 0, 0, 0}}), std::nullopt);
  EXPECT_EQ(string_of({REG_BINARY, utf16le(u"abc")}), std::nullopt);

  auto key = open_registry_key(store, RegistryHive::CurrentUser, "Software\\Test");
  EXPECT_EQ(read_registry_string(*key, "absent"), std::nullopt);
}

TEST_F(RegistryReadersTest, ValuesLargerThanTheFirstBufferAreReadWhole) {
  // 3000 units, which is 6000 bytes of data.
  std::u16string long_text(3000, u'x');
  EXPECT_EQ(string_of({REG_SZ, utf16le(long_text)}), std::string(3000, 'x'));
}

TEST_F(RegistryReadersTest, TypesAboveQwordAreRefused) {
  // Type 12 is refused both by the raw query and by the string reader.
  put(RegistryHive::CurrentUser, "Software\\Test", "v", {12, utf16le(u"abc")});
  auto key = open_registry_key(store, RegistryHive::CurrentUser, "Software\\Test");
  EXPECT_FALSE(query_registry_value(*key, "v"));
  EXPECT_EQ(read_registry_string(*key, "v"), std::nullopt);
}

TEST_F(RegistryReadersTest, PersonalizeDwords) {
  EXPECT_EQ(read_personalize_dword(store, "AppsUseLightTheme"), std::nullopt);  // no key
  EXPECT_EQ(dword_of({REG_DWORD, {1, 0, 0, 0}}), 1u);
  // The big-endian DWORD bytes 0,0,0,1 also read as 1.
  EXPECT_EQ(dword_of({REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}}), 1u);
  // A DWORD must be exactly four bytes, and other types are refused even when they have four
  // bytes.
  EXPECT_EQ(dword_of({REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}}), std::nullopt);
  EXPECT_EQ(dword_of({REG_QWORD, {1, 0, 0, 0}}), std::nullopt);
  EXPECT_EQ(dword_of({REG_SZ, {1, 0, 0, 0}}), std::nullopt);
  EXPECT_EQ(read_personalize_dword(store, "EnableTransparency"), std::nullopt);  // no value
}

TEST_F(RegistryReadersTest, BuildNumber) {
  EXPECT_EQ(windows_build_number(store), 0u);  // no version key
  struct Case {
    std::u16string_view text;
    std::uint32_t expected;
  };
  // Surrounding whitespace, U+3000 included, and one leading "+" are accepted. Other characters, a
  // minus sign, empty text and anything above 4294967295 give 0.
  for (const Case& c : {Case{u"22000", 22000}, Case{u" \t22000\u3000 ", 22000}, Case{u"+21999", 21999},
                        Case{u"22000a", 0}, Case{u"-5", 0}, Case{u"", 0}, Case{u"4294967295", 4294967295u},
                        Case{u"4294967296", 0}, Case{u"+", 0}, Case{u"2 2", 0}}) {
    EXPECT_EQ(build_of(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
  }
  // The build number is read only from a string value; a DWORD gives 0.
  EXPECT_EQ(build_of(u"22000", REG_DWORD), 0u);
}

}  // namespace
}  // namespace tw
