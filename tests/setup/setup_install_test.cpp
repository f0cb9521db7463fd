// The install transaction, verification and uninstall on a temporary profile, with failure points and hooks
// that act as another program. Every failed run ends with the files and the registry store exactly as before
// (or, where another program changed something, with that change preserved and reported).
#include <gtest/gtest.h>

#include "crypto.hpp"
#include "desktop_entry.hpp"
#include "entry.hpp"
#include "install.hpp"
#include "profile.hpp"
#include "registration.hpp"
#include "text.hpp"
#include "uninstall.hpp"

namespace tws {
namespace {

using test::Profile;
using test::Tree;
namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    // Folders a desktop profile already has.
    fs::create_directories(p.home() / ".local/opt");
    fs::create_directories(p.home() / ".local/share/applications");
    fs::create_directories(p.home() / "Desktop");
    // The folder of the setup program's intent record, which an earlier run made and left.
    fs::create_directories(p.home() / ".local/state/tarnwick-setup");
    // As on any system, the parent key of the uninstall entries exists.
    reg.create_key("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  }
  Status run_install(const std::string& version, bool shortcuts = true) {
    InstallRequest r;
    r.source_dir = p.source().string();
    r.version = *parse_version(version);
    r.no_shortcuts = !shortcuts;
    return install(p.ctx(), reg, r);
  }
  fs::path dir() const { return p.install_dir(); }
  Profile p;
  Registry reg = p.registry();
};

std::string error_of(const Status& s) { return s ? "" : s.error().text; }

TEST(SetupInstall, FirstReinstallUpgradeDowngradeAndUninstall) {
  Fixture f;
  const Tree empty = f.p.tree();
  ASSERT_TRUE(f.run_install("1.2.3")) << "";
  EXPECT_EQ(test::read_text(f.dir() / "tarnwick"), "program v1");
  EXPECT_TRUE(fs::exists(f.dir() / ".tarnwick-install.json"));
  EXPECT_TRUE(fs::exists(f.dir() / ".tarnwick-owner"));
  const fs::path menu = f.p.home() / ".local/share/applications/Tarnwick.desktop";
  const fs::path desk = f.p.home() / "Desktop/Tarnwick.desktop";
  EXPECT_NE(test::read_text(menu).find("Exec=\"" + (f.dir() / "tarnwick").string() + "\"\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(desk));
  auto reg = read_registration(f.reg);
  ASSERT_TRUE(reg && *reg);
  EXPECT_EQ((*reg)->display_version, "1.2.3");
  auto manifest = deserialize_manifest(test::read_text(f.dir() / ".tarnwick-install.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->shortcuts.size(), 2u);
  EXPECT_EQ((*reg)->manifest_sha256, sha256_hex(test::read_text(f.dir() / ".tarnwick-install.json")));
  // No staging folder is left anywhere.
  for (const auto& [path, kind] : f.p.tree()) EXPECT_EQ(path.find(".tarnwick-stage-"), std::string::npos) << path;

  ASSERT_TRUE(f.run_install("1.2.3", false)) << "same version again";
  EXPECT_TRUE(fs::exists(desk));  // carried over, not re-created
  f.p.write_source("program v2", "setup v2");
  ASSERT_TRUE(f.run_install("1.2.4"));
  EXPECT_EQ(test::read_text(f.dir() / "tarnwick"), "program v2");
  // The copy of the earlier setup version is no longer named by the registration: only the new one stays.
  EXPECT_EQ(test::snapshot(f.p.home() / ".local/opt/.tarnwick-maintenance"),
            (Tree{{sha256_hex("setup v2"), "f:493:setup v2"}}));
  EXPECT_EQ(deserialize_manifest(test::read_text(f.dir() / ".tarnwick-install.json"))->shortcuts.size(), 2u);
  const Tree installed = f.p.tree();
  auto older = f.run_install("1.2.4-beta.1");
  EXPECT_EQ(error_of(older), "无法安装到“" + f.dir().string() + "”。a newer version of Tarnwick is already installed");
  EXPECT_EQ(f.p.tree(), installed);
  EXPECT_EQ(error_of(preflight(f.p.ctx(), f.reg, "1.2.3")), "a newer version of Tarnwick is already installed");
  EXPECT_TRUE(preflight(f.p.ctx(), f.reg, "2.0.0"));

  // A user file in the installation folder survives and keeps the folder.
  test::write_text(f.dir() / "notes.txt", "mine");
  ASSERT_TRUE(uninstall(f.p.ctx(), f.reg)) << "";
  EXPECT_FALSE(*read_registration(f.reg));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_FALSE(fs::exists(desk));
  EXPECT_EQ(test::read_text(f.dir() / "notes.txt"), "mine");
  fs::remove(f.dir() / "notes.txt");
  EXPECT_EQ(error_of(uninstall(f.p.ctx(), f.reg)), "no verified installation to remove");
  // What is left: the folder the user emptied. The maintenance copies of both setup versions went with the
  // installation.
  Tree left = f.p.tree();
  for (const auto& [path, kind] : empty) left.erase(path);
  EXPECT_EQ(left, (Tree{{"home/.local/opt/Tarnwick", "d"}}));
}

TEST(SetupInstall, FailedFirstInstallLeavesEverythingAsBefore) {
  struct Case {
    std::string name;
    std::function<void()> arm;
  };
  const Case cases[] = {
      {"second rename of the commit", [] { faults::plan().fail_rename_number = 3; }},
      {"last rename of the commit", [] { faults::plan().fail_rename_number = 5; }},
      {"registry write of the manifest digest", [] { faults::plan().fail_registry_value = "TarnwickManifestSha256"; }},
      {"registry write of the display name", [] { faults::plan().fail_registry_value = "DisplayName"; }},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Tree before = f.p.tree();
    c.arm();
    auto r = f.run_install("1.0.0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text.rfind("无法安装到“" + f.dir().string() + "”。", 0), 0u) << r.error().text;
    faults::reset();
    EXPECT_EQ(f.p.tree(), before) << c.name << ": " << r.error().text;
  }
}

TEST(SetupInstall, FailedReinstallLeavesThePreviousInstallation) {
  for (const std::string value : {"DisplayVersion", "TarnwickManifestSha256"}) {
    Fixture f;
    ASSERT_TRUE(f.run_install("1.0.0"));
    const Tree before = f.p.tree();
    f.p.write_source("program v2", "setup v1");
    const Tree with_new_source = f.p.tree();
    faults::plan().fail_registry_value = value;
    auto r = f.run_install("1.1.0");
    ASSERT_FALSE(r) << value;
    faults::reset();
    EXPECT_EQ(f.p.tree(), with_new_source) << r.error().text;
    f.p.write_source("program v1", "setup v1");
    EXPECT_EQ(f.p.tree(), before);
    EXPECT_TRUE(f.run_install("1.1.0"));  // and the previous installation still verifies
  }
}

TEST(SetupInstall, AnotherProgramActingDuringTheInstall) {
  {  // A staged file rewritten before the commit: nothing moves, the rewritten file is preserved and reported.
    Fixture f;
    faults::plan().hooks["staged"] = [&] {
      for (const auto& e : fs::recursive_directory_iterator(f.p.home() / ".local/opt")) {
        if (e.path().filename() == "tarnwick" && e.path().parent_path().filename().string().rfind(".tarnwick-stage-", 0) == 0) {
          test::write_text(e.path(), "tampered");
        }
      }
    };
    auto r = f.run_install("1.0.0");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("unverified stage file preserved at "), std::string::npos) << r.error().text;
    EXPECT_FALSE(*read_registration(f.reg));
    EXPECT_FALSE(fs::exists(f.dir()));
  }
  {  // The installation folder swapped for a link to another folder: nothing lands in that folder.
    Fixture f;
    const fs::path outside = f.p.root() / "outside";
    fs::create_directories(outside);
    faults::plan().hooks["staged"] = [&] {
      fs::rename(f.dir(), f.p.root() / "moved-away");
      fs::create_directory_symlink(outside, f.dir());
    };
    auto r = f.run_install("1.0.0");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(std::string(kDirChanged)), std::string::npos) << r.error().text;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(f.p.root() / "moved-away"));
    EXPECT_FALSE(*read_registration(f.reg));
  }
  {  // The installation folder renamed after the moves: every move goes back, no registration.
    Fixture f;
    faults::plan().hooks["commit-moved"] = [&] { fs::rename(f.dir(), f.p.home() / ".local/opt/Renamed"); };
    auto r = f.run_install("1.0.0");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(std::string(kDirChanged)), std::string::npos) << r.error().text;
    EXPECT_TRUE(fs::is_empty(f.p.home() / ".local/opt/Renamed"));
    EXPECT_FALSE(fs::exists(f.p.home() / ".local/share/applications/Tarnwick.desktop"));
    EXPECT_FALSE(*read_registration(f.reg));
  }
  {  // A moved-aside file deleted after the registration is written: committed, with one line about it.
    Fixture f;
    ASSERT_TRUE(f.run_install("1.0.0"));
    faults::plan().hooks["committed"] = [&] {
      for (const auto& e : fs::recursive_directory_iterator(f.p.home() / ".local/opt")) {
        if (e.path().filename() == "tarnwick" && e.path().parent_path() != f.dir()) {
          fs::remove(e.path());
          break;
        }
      }
    };
    f.p.write_source("program v2", "setup v1");
    auto r = f.run_install("1.1.0");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("committed, but could not remove staged file "), std::string::npos) << r.error().text;
    EXPECT_EQ((*read_registration(f.reg))->display_version, "1.1.0");
    EXPECT_EQ(test::read_text(f.dir() / "tarnwick"), "program v2");
  }
}

TEST(SetupInstall, ALinkPlantedOnAPathIsRefusedAndNothingOutsideIsTouched) {
  // Links planted after the context was built: on the installation's paths they stop the install; in front of
  // a shortcut folder they cost that shortcut only.
  struct Level {
    std::string path;
    bool install_goes_on;
  };
  const Level levels[] = {{".local", false},
                          {".local/opt", false},
                          {".local/opt/Tarnwick", false},
                          {".local/opt/.tarnwick-maintenance", false},
                          {".local/share", true},
                          {".local/share/applications", true},
                          {"Desktop", true}};
  for (const auto& level : levels) {
    Fixture f;
    const fs::path planted = f.p.home() / level.path;
    const fs::path outside = f.p.root() / "outside";
    // The link leads to a copy of what was there, so following it would "work".
    fs::create_directories(outside);
    if (fs::exists(planted)) fs::copy(planted, outside, fs::copy_options::recursive);
    fs::remove_all(planted);
    fs::create_directories(planted.parent_path());
    fs::create_directory_symlink(outside, planted);
    const Tree outside_before = test::snapshot(outside);
    testing::internal::CaptureStderr();
    auto r = f.run_install("1.0.0");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::snapshot(outside), outside_before) << level.path << ": " << error_of(r);
    if (level.install_goes_on) {
      ASSERT_TRUE(r) << level.path << ": " << r.error().text;
      EXPECT_EQ(err.rfind("Tarnwick setup: no shortcut at ", 0), 0u) << level.path << ": " << err;
      EXPECT_EQ(deserialize_manifest(test::read_text(f.dir() / ".tarnwick-install.json"))->shortcuts.size(), 1u);
      ASSERT_TRUE(uninstall(f.p.ctx(), f.reg)) << level.path;
      EXPECT_EQ(test::snapshot(outside), outside_before) << level.path;
    } else {
      ASSERT_FALSE(r) << level.path;
      EXPECT_FALSE(*read_registration(f.reg)) << level.path;
    }
  }
}

TEST(SetupInstall, AHomeBehindALinkAndALinkedDesktopInstallAndUninstall) {
  // As on image-based systems: /home -> /var/home; and a Desktop that is a link to a folder elsewhere.
  Profile p;
  const fs::path real_home = p.root() / "var/home/u";
  fs::create_directories(real_home / ".local/opt");
  fs::create_directories(p.root() / "sync/Desktop");
  fs::create_directory_symlink(p.root() / "sync/Desktop", real_home / "Desktop");
  fs::create_directory_symlink(p.root() / "var/home", p.root() / "linked-home");
  const fs::path home = p.root() / "linked-home/u";
  Env env({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
  auto ctx = setup_context(env);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->install_dir, (real_home / ".local/opt/Tarnwick").string());
  Registry reg((home / ".config/tarnwick-registry").string());
  auto run = [&](std::vector<std::string> args) { return run_helper(*ctx, reg, args, env); };
  ASSERT_TRUE(run({"preflight", "1.0.0"})) << "";
  ASSERT_TRUE(run({"install", p.source().string(), "1.0.0", "shortcuts"})) << "";
  EXPECT_EQ(test::read_text(real_home / ".local/opt/Tarnwick/tarnwick"), "program v1");
  EXPECT_TRUE(fs::exists(p.root() / "sync/Desktop/Tarnwick.desktop"));
  EXPECT_TRUE(fs::exists(real_home / ".local/share/applications/Tarnwick.desktop"));
  // A later run builds its context again and finds the same installation.
  auto again = setup_context(env);
  ASSERT_TRUE(again);
  ASSERT_TRUE(run_helper(*again, reg, {"uninstall", "/S"}, env)) << "";
  EXPECT_FALSE(fs::exists(p.root() / "sync/Desktop/Tarnwick.desktop"));
  EXPECT_FALSE(fs::exists(real_home / ".local/opt/Tarnwick"));
  EXPECT_FALSE(*read_registration(reg));
}

TEST(SetupInstall, VerificationRefusesAReplacedFileAndAFolderWithoutRegistration) {
  Fixture f;
  fs::create_directories(f.dir());
  EXPECT_EQ(error_of(f.run_install("1.0.0")), "无法安装到“" + f.dir().string() + "”。the install directory " +
                                                   f.dir().string() + " already exists without a verified registration");
  fs::remove(f.dir());
  ASSERT_TRUE(f.run_install("1.0.0"));
  // Same bytes in another file (restored from a backup): still the program we installed.
  fs::copy_file(f.dir() / "tarnwick", f.p.root() / "copy");
  fs::remove(f.dir() / "tarnwick");
  fs::rename(f.p.root() / "copy", f.dir() / "tarnwick");
  ASSERT_TRUE(f.run_install("1.0.0"));
  // Other bytes: not ours, preserved, and both install and uninstall stop.
  fs::remove(f.dir() / "tarnwick");
  test::write_text(f.dir() / "tarnwick", "someone else's program");
  const Tree before = f.p.tree();
  auto r = f.run_install("1.0.0");
  EXPECT_EQ(error_of(r), "无法安装到“" + f.dir().string() + "”。verify " + (f.dir() / "tarnwick").string() +
                             ": file identity or hash does not match; preserved");
  EXPECT_EQ(error_of(uninstall(f.p.ctx(), f.reg)),
            "verify " + (f.dir() / "tarnwick").string() + ": file identity or hash does not match; preserved");
  EXPECT_EQ(f.p.tree(), before);
}

TEST(SetupUninstall, RewrittenShortcutsAndAMissingMaintenanceCopy) {
  Fixture f;
  ASSERT_TRUE(f.run_install("1.0.0"));
  const fs::path menu = f.p.home() / ".local/share/applications/Tarnwick.desktop";
  const fs::path desk = f.p.home() / "Desktop/Tarnwick.desktop";
  // A menu editor renamed the entry (a new file that still starts our program); the user pointed the desktop
  // one at another program; the maintenance copy was deleted.
  fs::remove(menu);
  test::write_text(menu, "[Desktop Entry]\nType=Application\nName=My journal\nExec=" + (f.dir() / "tarnwick").string() +
                             " %U\n");
  fs::remove(desk);
  test::write_text(desk, "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/editor\n");
  fs::remove_all(f.p.home() / ".local/opt/.tarnwick-maintenance");
  // An upgrade carries the renamed entry over; the repurposed one stops it, as it would stop any change.
  f.p.write_source("program v2", "setup v1");
  EXPECT_NE(error_of(f.run_install("1.1.0")).find("verify " + desk.string()), std::string::npos);
  ASSERT_TRUE(uninstall(f.p.ctx(), f.reg)) << "";
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_EQ(test::read_text(desk), "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/editor\n");
  EXPECT_FALSE(fs::exists(f.dir()));
  EXPECT_FALSE(*read_registration(f.reg));
}

TEST(SetupRepair, PutsTheRegisteredVersionBackInPlace) {
  Fixture f;
  EXPECT_EQ(error_of(run_helper(f.p.ctx(), f.reg, {"repair", f.p.source().string()}, f.p.env())),
            "no verified installation to repair");
  ASSERT_TRUE(f.run_install("1.0.0"));
  const fs::path menu = f.p.home() / ".local/share/applications/Tarnwick.desktop";
  const std::string entry = test::read_text(menu);
  fs::remove(f.dir() / "tarnwick");
  fs::remove(menu);
  fs::remove_all(f.p.home() / ".local/opt/.tarnwick-maintenance");
  ASSERT_TRUE(run_helper(f.p.ctx(), f.reg, {"repair", f.p.source().string()}, f.p.env())) << "";
  EXPECT_EQ(test::read_text(f.dir() / "tarnwick"), "program v1");
  EXPECT_EQ(test::read_text(menu), entry);
  EXPECT_TRUE(fs::exists(f.p.home() / ".local/opt/.tarnwick-maintenance" / sha256_hex("setup v1")));
  EXPECT_EQ((*read_registration(f.reg))->display_version, "1.0.0");
  EXPECT_TRUE(f.run_install("1.0.0"));  // and it verifies as a whole again
}

TEST(SetupUninstall, DeletedShortcutOrProgramStillUninstalls) {
  Fixture f;
  ASSERT_TRUE(f.run_install("1.0.0"));
  fs::remove(f.p.home() / "Desktop/Tarnwick.desktop");
  fs::remove(f.dir() / "tarnwick");
  ASSERT_TRUE(uninstall(f.p.ctx(), f.reg));
  EXPECT_FALSE(fs::exists(f.dir()));
  EXPECT_FALSE(*read_registration(f.reg));
}

TEST(SetupUninstall, StoppedAfterTheSnapshotResumes) {
  Fixture f;
  ASSERT_TRUE(f.run_install("1.0.0"));
  faults::plan().stop_at = "after-snapshot";
  ASSERT_FALSE(uninstall(f.p.ctx(), f.reg));
  faults::reset();
  EXPECT_TRUE((*read_registration(f.reg))->uninstall_snapshot);
  const Tree pending = f.p.tree();
  EXPECT_EQ(error_of(f.run_install("1.0.0")),
            "无法安装到“" + f.dir().string() + "”。finish the pending uninstall before installing Tarnwick");
  EXPECT_EQ(error_of(preflight(f.p.ctx(), f.reg, "1.0.0")), "finish the pending uninstall before installing Tarnwick");
  EXPECT_EQ(f.p.tree(), pending);
  ASSERT_TRUE(uninstall(f.p.ctx(), f.reg));
  EXPECT_FALSE(*read_registration(f.reg));
  EXPECT_FALSE(fs::exists(f.dir()));
}

}  // namespace
}  // namespace tws

namespace tws {
namespace {

TEST(SetupShortcut, ExecQuotesAndEscapesTheProgramPath) {
  const std::string text = desktop_entry_text(R"(/h/a b/%x"$`y\z/tarnwick)", R"(/h/a b/%x"$`y\z)");
  EXPECT_NE(text.find("\nExec=" + std::string(R"("/h/a b/%%x\\"\\$\\`y\\\\z/tarnwick")") + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPath=" + std::string(R"(/h/a b/%x"$`y\\z)") + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nVersion=1.0\n", 0), 0u);
  EXPECT_NE(text.find("\nIcon=tarnwick\nStartupWMClass=tarnwick\n"), std::string::npos) << text;
}

TEST(SetupShortcut, TheProgramIsReadBackFromAnEntryAMenuEditorRewrote) {
  const std::string program = R"(/h/a b/%x"$`y\z/tarnwick)";
  struct Case {
    std::string text;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {desktop_entry_text(program, "/h"), program},
      {"[Desktop Entry]\r\nName=Mine\r\nExec = /opt/t/tarnwick %U\r\nIcon=x\r\n", "/opt/t/tarnwick"},
      {"# moved\n[Desktop Action new]\nExec=/other\n[Desktop Entry]\nExec=\"/a b/t\" --x\n", "/a b/t"},
      {"[Desktop Entry]\nName=No program\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/never/closed\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_program(c.text), c.program) << c.text;
}

}  // namespace
}  // namespace tws

namespace tws {
namespace {

// An installation of the earlier layout (schema 2): no owner data, content seals only, in the default folder.
struct Schema2 : Fixture {
  Schema2() {
    const std::string j = p.ctx().journal_dir;
    fs::create_directories(dir());
    test::write_text(dir() / "tarnwick", "old program");
    const std::string setup = "old setup";
    const std::string digest = sha256_hex(setup);
    test::write_text(p.home() / ".local/opt/.tarnwick-maintenance" / digest, setup);
    Manifest m;
    m.schema = 2;
    m.version = "0.9.0";
    m.app = seal_path(j, (dir() / "tarnwick").string())->seal;
    m.app.file_id.reset();
    m.maintenance = seal_path(j, (p.home() / ".local/opt/.tarnwick-maintenance" / digest).string())->seal;
    m.maintenance.file_id.reset();
    const std::string bytes = *serialize_manifest(m);
    test::write_text(dir() / ".tarnwick-install.json", bytes);
    Registration r;
    r.install_location = dir().string();
    r.display_version = "0.9.0";
    r.manifest_sha256 = sha256_hex(bytes);
    r.maintenance_sha256 = digest;
    EXPECT_TRUE(write_registration(reg, std::nullopt, r, std::nullopt));
  }
};

TEST(SetupSchema2, ContentOnlyVerificationUpgradeAndResumedUninstall) {
  {  // A copy with the same content passes (no identity recorded), and an upgrade brings ownership data.
    Schema2 f;
    fs::copy_file(f.dir() / "tarnwick", f.p.root() / "copy");
    fs::remove(f.dir() / "tarnwick");
    fs::rename(f.p.root() / "copy", f.dir() / "tarnwick");
    ASSERT_TRUE(f.run_install("1.0.0", true)) << "";
    auto m = deserialize_manifest(test::read_text(f.dir() / ".tarnwick-install.json"));
    EXPECT_EQ(m->schema, 3u);
    EXPECT_TRUE(m->install_id && m->marker && fs::exists(f.dir() / ".tarnwick-owner"));
    EXPECT_TRUE(m->shortcuts.empty());  // an upgrade creates no shortcut
    ASSERT_TRUE(uninstall(f.p.ctx(), f.reg));
    EXPECT_FALSE(fs::exists(f.dir()));
  }
  {  // A pending uninstall whose folder is already gone verifies from the snapshot and finishes.
    Schema2 f;
    faults::plan().stop_at = "after-snapshot";
    ASSERT_FALSE(uninstall(f.p.ctx(), f.reg));
    faults::reset();
    fs::remove_all(f.dir());
    ASSERT_TRUE(uninstall(f.p.ctx(), f.reg));
    EXPECT_FALSE(*read_registration(f.reg));
  }
  {  // Schema 2 anywhere but the default folder is refused.
    Schema2 f;
    SetupContext elsewhere = f.p.ctx();
    elsewhere.install_dir = (f.p.home() / "Other").string();
    auto reg = read_registration(f.reg);
    auto v = verify_installation(f.p.ctx(), *reg, elsewhere.install_dir);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, "安装登记与清单中的目录身份缺失或不一致。已保留文件。");
  }
}

}  // namespace
}  // namespace tws

namespace tws {
namespace {

TEST(SetupInstall, ExistingShortcutIsPreservedAndNeverRemoved) {
  Fixture f;
  const fs::path desk = f.p.home() / "Desktop/Tarnwick.desktop";
  test::write_text(desk, "someone else's launcher");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(f.run_install("1.0.0"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Preserved existing shortcut: " + desk.string() + "\n");
  auto m = deserialize_manifest(test::read_text(f.dir() / ".tarnwick-install.json"));
  ASSERT_EQ(m->shortcuts.size(), 1u);
  EXPECT_EQ(m->shortcuts[0].kind, ShortcutKind::StartMenu);
  ASSERT_TRUE(uninstall(f.p.ctx(), f.reg));
  EXPECT_EQ(test::read_text(desk), "someone else's launcher");
}

TEST(SetupInstall, JournalDataFolderRequestOfAFirstInstallation) {
  {
    Fixture f;
    InstallRequest r;
    r.source_dir = f.p.source().string();
    r.version = *parse_version("1.0.0");
    r.data_dir = (f.p.home() / "Journal").string();
    ASSERT_TRUE(install(f.p.ctx(), f.reg, r));
    auto value = f.reg.open_key(kAppKey)->query("DataDirectory");
    ASSERT_TRUE(value);
    EXPECT_EQ(utf16le_text(value->data), (f.p.home() / "Journal").string());
  }
  {  // A refused request fails the installation and leaves no registration, no files and no value.
    Fixture f;
    const Tree before = f.p.tree();
    InstallRequest r;
    r.source_dir = f.p.source().string();
    r.version = *parse_version("1.0.0");
    r.data_dir = "relative/Journal";
    auto failed = install(f.p.ctx(), f.reg, r);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("Cannot set the journal data folder (relative/Journal): Enter an absolute folder "
                                       "path on a local drive."),
              std::string::npos);
    EXPECT_EQ(f.p.tree(), before);
  }
}

}  // namespace
}  // namespace tws
