/*
 * Tests the app-information and appearance code: formatting the Windows version, reading the Linux
 * os-release name when the registry lacks the Windows key, and the member order of app_info_json.
 * The get_app_info and get_appearance commands run through the command table against a FakeHost
 * whose registry lives in a temporary directory. derive_appearance turns raw readings into the
 * reported members, and read_appearance gathers those readings from the registry and the desktop.
 */
#include "commands/app_info.hpp"

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "cloud/session/cloud_init.hpp"
#include "db/storage.hpp"
#include "platform/os_release.hpp"
#include "platform/registry_readers.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// From build 22000 on, every "Windows 10" in the product name becomes "Windows 11"; build 21999
// keeps the name. Without a product name the text is just "Windows".
TEST(AppInfo, OsVersionText) {
  struct Case {
    std::optional<std::string> product;
    std::uint32_t build;
    const char* text;
  };
  const Case cases[] = {
      {"Windows 10 Pro", 22631, "Windows 11 Pro (build 22631)"},
      {"Windows 10 Pro", 21999, "Windows 10 Pro (build 21999)"},
      {"Windows 10 Windows 10", 22000, "Windows 11 Windows 11 (build 22000)"},
      {std::nullopt, 0, "Windows (build 0)"},
      {std::nullopt, 22000, "Windows (build 22000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_text(c.product, c.build), c.text) << c.text;
}

// Double or single quotes are removed, backslash escapes inside double quotes are undone,
// commented lines are ignored and an empty value counts as none.
TEST(AppInfo, WithoutTheWindowsVersionKeyTheLinuxSystemIsNamed) {
  struct Case {
    const char* content;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
      {"PRETTY_NAME=Plain", "Plain"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" name\"", "A \"quoted\" name"},
      {"NAME=x\n# PRETTY_NAME=y\n", std::nullopt},
      {"PRETTY_NAME=\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_pretty_name(c.content), c.name) << c.content;

  // The store has no Windows version key, so the text falls back to the Linux system description,
  // the same as with no store at all.
  test::TempDir dir;
  RegistryStore store(dir / "registry");
  const std::string text = read_os_version(&store);
  EXPECT_EQ(text, linux_system_text());
  EXPECT_EQ(read_os_version(nullptr), text);
  EXPECT_FALSE(text.starts_with("Windows")) << text;
  EXPECT_NE(text.find(" (kernel "), std::string::npos) << text;
}

TEST(AppInfo, RecordMembersInOrderAndDeviceIdOnlyWhenPresent) {
  // Members come in a fixed order, and deviceId is absent when no id is given.
  const auto without = app_info_json("0.2.0", "/data/dir", "Windows (build 0)", std::nullopt);
  EXPECT_EQ(json_text(without),
            R"j({"appVersion":"0.2.0","contractVersion":"1.6.0","schemaVersion":18,"dataDir":"/data/dir",)j"
            R"j("runtime":"webkitgtk","persistent":true,"osVersion":"Windows (build 0)"})j");
  const auto with = app_info_json("0.2.0", "/data/\xff", "x", std::string("0190f0e4-0000-7000-8000-000000000000"));
  // Bytes that are not UTF-8 in the data directory are replaced with U+FFFD.
  EXPECT_EQ(with["dataDir"], "/data/\xef\xbf\xbd") << "bytes that are not UTF-8 become U+FFFD";
  EXPECT_EQ(with.back(), "0190f0e4-0000-7000-8000-000000000000");
  // When present, deviceId is appended as the last member.
  EXPECT_EQ(std::prev(with.end()).key(), "deviceId");
}

TEST(AppInfo, CommandReadsTheStoreAndTheManagedState) {
  test::TempDir dir;
  const auto data_dir = dir / "journal";
  std::filesystem::create_directory(data_dir);
  auto db = open_storage(data_dir);
  ASSERT_TRUE(db) << db.error().display();

  auto host = std::make_shared<test::FakeHost>();
  // The build number " 22631 " is trimmed before parsing. Because 22631 is at least 22000,
  // "Windows 10 Home" is reported as Windows 11 Home.
  host->store.emplace(dir / "registry");
  auto key = host->store->create_key(RegistryHive::LocalMachine, kWindowsVersionKeyPath);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("ProductName", {REG_SZ, registry_sz_bytes("Windows 10 Home")}));
  ASSERT_TRUE(key->set_value("CurrentBuildNumber", {REG_SZ, registry_sz_bytes(" 22631 ")}));

  Runtime runtime;
  ManualClock clock(0);
  App app(runtime, clock);
  app.manage(std::shared_ptr<Db>(std::move(*db)));
  app.manage(std::make_shared<Cloud>());
  app.set_host(host);
  // The command takes no lock: it answers while a directory move waits for its restart.
  app.db().set_migrating();

  // The command is found by name in the command table and run as the interface would run it.
  const Answer answer = find_command(command_table(), "get_app_info")->run(app, Args({}));
  ASSERT_TRUE(answer.resolved) << answer.json;
  const auto info = *parse_json(answer.json);
  EXPECT_EQ(info["osVersion"], "Windows 11 Home (build 22631)");
  // dataDir is reported as the canonical path of the storage directory.
  EXPECT_EQ(info["dataDir"], std::filesystem::canonical(data_dir).string());
  // A freshly made Cloud yields no deviceId member.
  EXPECT_FALSE(info.contains("deviceId"));

  // The same host's build 22631 gives mica. With no Personalize values and no dark desktop
  // preference, every other member takes its fallback.
  const Answer appearance = find_command(command_table(), "get_appearance")->run(app, Args({}));
  ASSERT_TRUE(appearance.resolved);
  EXPECT_EQ(appearance.json, R"({"material":"mica","transparencyEnabled":true,"batterySaver":false,)"
                             R"("reduceTransparency":false,"systemTheme":"light"})");
}

// Mica appears only from build 22000. reduceTransparency is true when transparency is off or
// battery saver is on. A present AppsUseLightTheme decides the theme over the desktop, with 0
// meaning dark and anything unreadable meaning light; only when it is absent does the desktop
// decide.
TEST(Appearance, DerivedMembers) {
  struct Case {
    const char* name;
    AppearanceReadings readings;
    Appearance expected;
  };
  const Case cases[] = {
      {"all fallbacks", {}, {"none", true, false, false, "light"}},
      {"transparency off", {.enable_transparency = 0u}, {"none", false, false, true, "light"}},
      {"missing transparency, battery saver", {.battery_saver = true}, {"none", true, true, true, "light"}},
      {"build 22000", {.build_number = 22000}, {"mica", true, false, false, "light"}},
      {"dark by the registry",
       {.apps_use_light_theme_present = true, .apps_use_light_theme = 0u},
       {"none", true, false, false, "dark"}},
      {"registry value of another type wins over the desktop",
       {.apps_use_light_theme_present = true, .desktop_prefers_dark = true},
       {"none", true, false, false, "light"}},
      {"no registry value: the desktop decides", {.desktop_prefers_dark = true}, {"none", true, false, false, "dark"}},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_appearance(c.readings), c.expected) << c.name;
}

// A REG_SZ "0" is not a number and counts as light, even though the desktop prefers dark. A
// big-endian DWORD of zero reads as 0 and gives dark. An EnableTransparency of 0 turns
// transparency off and reduceTransparency on.
TEST(Appearance, ReadsThePersonalizeKeyAndTheDesktop) {
  test::TempDir dir;
  test::FakeHost host;
  host.store.emplace(dir / "registry");
  host.prefers_dark = true;
  EXPECT_EQ(read_appearance(&host).system_theme, "dark") << "no value: the desktop's dark preference";

  auto key = host.store->create_key(RegistryHive::CurrentUser, kPersonalizeKeyPath);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("AppsUseLightTheme", {REG_SZ, registry_sz_bytes("0")}));
  EXPECT_EQ(read_appearance(&host).system_theme, "light") << "a text 0 is not a number: light";
  ASSERT_TRUE(key->set_value("AppsUseLightTheme", {REG_DWORD_BIG_ENDIAN, {0, 0, 0, 0}}));
  ASSERT_TRUE(key->set_value("EnableTransparency", {REG_DWORD, {0, 0, 0, 0}}));
  host.prefers_dark = false;
  const Appearance appearance = read_appearance(&host);
  EXPECT_EQ(appearance.system_theme, "dark");
  EXPECT_FALSE(appearance.transparency_enabled);
  EXPECT_TRUE(appearance.reduce_transparency);

  // Without a host, every member takes its fallback.
  EXPECT_EQ(read_appearance(nullptr), (Appearance{"none", true, false, false, "light"}));
}

}  // namespace
}  // namespace tw
