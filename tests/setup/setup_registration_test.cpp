// The uninstall registration: reading and validation, foreign keys, rewrites that restore, snapshot and delete.
#include <gtest/gtest.h>

#include "crypto.hpp"
#include "profile.hpp"
#include "registration.hpp"
#include "text.hpp"

namespace tws {
namespace {

using test::Profile;

// A valid registration for the profile's install folder. Its root file id has volume 5 and one
// nonzero id byte, and its owner reuses that root with install id {1,2,3}.
Registration sample(const Profile& p) {
  Registration r;
  r.install_location = p.install_dir().string();
  r.display_version = "1.2.3";
  r.manifest_sha256 = std::string(64, 'b');
  r.maintenance_sha256 = std::string(64, 'c');
  FileId id;
  id.volume = 5;
  id.id[1] = 9;
  r.root = id;
  r.owner = Owner{InstallId{1, 2, 3}, id};
  return r;
}

// Opens or creates the uninstall key and returns the key itself, so a test can change values
// directly.
RegKey key_of(const Registry& reg) { return reg.create_key(kUninstallKey)->first; }

TEST(SetupRegistration, WrittenValuesReadBackAndTheKeyIsNotOverwritten) {
  Profile p;
  Registry reg = p.registry();
  // A missing key reads as success with no registration, not as an error.
  EXPECT_FALSE(*read_registration(reg));
  Registration r = sample(p);
  // Writing with no previous registration is the first-install path.
  ASSERT_TRUE(write_registration(reg, std::nullopt, r, std::nullopt));
  auto back = read_registration(reg);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().text);
  EXPECT_FALSE(registration_changed(*back, r));
  auto key = reg.open_key(kUninstallKey);
  // The uninstall command is the quoted maintenance file, named by the maintenance hash in the
  // .tarnwick-maintenance folder, followed by "uninstall"; the value is stored as UTF-16LE.
  EXPECT_EQ(utf16le_text(key->query("UninstallString")->data),
            "\"" + p.home().string() + "/.local/opt/.tarnwick-maintenance/" + std::string(64, 'c') + "\" uninstall");
  EXPECT_EQ(key->query("NoModify")->data, reg_dword(1).data);
  // A first installation never takes over a key that already exists.
  EXPECT_EQ(write_registration(reg, std::nullopt, r, std::nullopt).error().text,
            "an unverified uninstall registration already exists");
}

// Each case rewrites a clean key, changes one value, and expects the exact message with no
// existing classification: a damaged own registration, not a foreign one.
TEST(SetupRegistration, ValidationFailures) {
  Profile p;
  Registry reg = p.registry();
  struct Case {
    std::function<void(const RegKey&)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {[](const RegKey& k) { k.set("TarnwickManifestSha256", reg_sz("B" + std::string(63, 'b'))); },
       "本版登记损坏。invalid manifest hash"},
      {[&](const RegKey& k) {
         // Appending two spaces and /S makes the quiet command no longer match the one derived
         // from the install folder.
         k.set("QuietUninstallString", reg_sz(utf16le_text(k.query("UninstallString")->data) + "  /S"));
       },
       "本版登记损坏。the uninstall command does not match the registered installation folder"},
      {[](const RegKey& k) { k.remove_value("TarnwickManifestFileId"); },
       "本版登记损坏。安装登记中的所有权字段缺失或类型无效。"},
      {[](const RegKey& k) {
         // A 23-byte root id has the wrong length for a directory identity.
         std::uint8_t b[23] = {};
         k.set("TarnwickInstallRootId", reg_binary(b, 23));
       },
       "本版登记损坏。安装登记中的目录身份长度无效。"},
      {[](const RegKey& k) { k.set("DisplayVersion", RegValue{REG_EXPAND_SZ, utf16le_bytes("1", true)}); },
       "本版登记损坏。invalid registry value type for DisplayVersion"},
      {[](const RegKey& k) { k.remove_value("TarnwickMaintenanceSha256"); }, "本版登记损坏。安装登记缺少校验字段。"},
  };
  for (const auto& c : cases) {
    // The key is deleted first because writing a first install over an existing key is refused.
    reg.delete_key(kUninstallKey);
    ASSERT_TRUE(write_registration(reg, std::nullopt, sample(p), std::nullopt));
    c.spoil(key_of(reg));
    auto r = read_registration(reg);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_FALSE(r.error().existing);
  }
  // Both owner values absent is accepted; extra trailing NULs of a text value are ignored.
  reg.delete_key(kUninstallKey);
  Registration plain = sample(p);
  plain.owner.reset();
  ASSERT_TRUE(write_registration(reg, std::nullopt, plain, std::nullopt));
  auto v = reg_sz("1.2.3");
  // Four zero bytes are two extra UTF-16 NUL characters, which the reader drops.
  v.data.insert(v.data.end(), {0, 0, 0, 0});
  key_of(reg).set("DisplayVersion", v);
  auto read = read_registration(reg);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->display_version, "1.2.3");
  EXPECT_FALSE((*read)->owner);
}

TEST(SetupRegistration, ForeignKeysAreClassifiedAndNeverTouched) {
  Profile p;
  Registry reg = p.registry();
  RegKey k = key_of(reg);
  k.set("DisplayName", reg_sz("TARNWICK"));
  k.set("Publisher", reg_sz("Tarnwick"));
  k.set("MainBinaryName", reg_sz("Tarnwick"));
  // The quoted location and the differently cased uninstall path are still recognised as a Legacy
  // registration. The folder is reported without its quotes.
  k.set("InstallLocation", reg_sz("\"/opt/Old Tarnwick\""));
  k.set("UninstallString", reg_sz("\"/OPT/old tarnwick/UNINSTALL\""));
  auto legacy = read_registration(reg);
  ASSERT_FALSE(legacy);
  ASSERT_TRUE(legacy.error().existing);
  EXPECT_EQ(legacy.error().existing->kind, ExistingRegistration::Kind::Legacy);
  EXPECT_EQ(legacy.error().existing->folder, "/opt/Old Tarnwick");

  // The spoils build on each other on the same key, and after each one the key is classified as
  // Unrecognized.
  for (auto spoil : std::vector<std::function<void()>>{
           [&] { k.set("InstallLocation", reg_sz("relative/folder")); },
           [&] { k.set("InstallLocation", reg_sz("/opt/a\nb")); },
           [&] { k.set("DisplayName", RegValue{REG_EXPAND_SZ, utf16le_bytes("Tarnwick", true)}); }}) {
    spoil();
    auto r = read_registration(reg);
    ASSERT_TRUE(!r && r.error().existing);
    EXPECT_EQ(r.error().existing->kind, ExistingRegistration::Kind::Unrecognized);
  }
  reg.delete_key(kUninstallKey);
  // A key with no values is treated as foreign (Unrecognized), not as empty.
  key_of(reg);  // a key with no values at all
  auto empty = read_registration(reg);
  ASSERT_TRUE(!empty && empty.error().existing);
  EXPECT_EQ(empty.error().existing->kind, ExistingRegistration::Kind::Unrecognized);
  // Only the snapshot present: broken, not foreign.
  std::uint8_t b[1] = {1};
  // A snapshot value alone marks a broken own registration, so it reports the missing check fields
  // instead of a foreign key.
  key_of(reg).set("TarnwickUninstallManifest", reg_binary(b, 1));
  EXPECT_EQ(read_registration(reg).error().text, "本版登记损坏。安装登记缺少校验字段。");
}

TEST(SetupRegistration, RewriteRestoresSnapshotAndDelete) {
  Profile p;
  Registry reg = p.registry();
  Registration r = sample(p);
  ASSERT_TRUE(write_registration(reg, std::nullopt, r, std::nullopt));
  const test::Tree before = p.tree();

  Registration next = r;
  next.display_version = "1.3.0";
  next.manifest_sha256 = std::string(64, 'd');
  next.maintenance_sha256 = std::string(64, 'e');
  // The planned fault fails the DisplayVersion write part way through; the rewrite has to restore
  // the old values so the tree equals the earlier snapshot.
  faults::plan().fail_registry_value = "DisplayVersion";
  auto failed = write_registration(reg, r, next, std::nullopt);
  ASSERT_FALSE(failed);
  // Clears the fault so the following write is not failed too.
  faults::reset();
  EXPECT_EQ(p.tree(), before);  // the old check values are back, byte for byte

  ASSERT_TRUE(write_registration(reg, r, next, std::nullopt));
  EXPECT_EQ((*read_registration(reg))->display_version, "1.3.0");
  // The key now holds next, so a rewrite that still expects r is refused.
  EXPECT_EQ(write_registration(reg, r, next, std::nullopt).error().text, "the uninstall registration changed during setup");

  // Deleting against next is refused here; only the registration returned by
  // save_uninstall_snapshot deletes the key below.
  EXPECT_EQ(delete_registration(reg, next).error().text, "the uninstall registration changed during removal");
  EXPECT_EQ(save_uninstall_snapshot(reg, r, "x").error().text, "the uninstall registration changed during setup");
  auto pending = save_uninstall_snapshot(reg, next, "manifest bytes");
  ASSERT_TRUE(pending);
  // After the snapshot is saved, reading shows it on the registration.
  EXPECT_TRUE((*read_registration(reg))->uninstall_snapshot);
  ASSERT_TRUE(delete_registration(reg, *pending));
  // After the delete, reading returns no registration at all.
  EXPECT_FALSE(*read_registration(reg));
}

// The maintenance file sits in a .tarnwick-maintenance folder beside the install folder and is
// named by the hash: /home/u/.local/opt/Tarnwick gives
// /home/u/.local/opt/.tarnwick-maintenance/aaaa…; an uppercase hash is refused.
TEST(SetupRegistration, MaintenancePath) {
  EXPECT_EQ(*maintenance_file_path("/home/u/.local/opt/Tarnwick", std::string(64, 'a')),
            "/home/u/.local/opt/.tarnwick-maintenance/" + std::string(64, 'a'));
  EXPECT_EQ(maintenance_file_path("/home/u/x", std::string(64, 'A')).error().text, "invalid maintenance file hash");
}

}  // namespace
}  // namespace tws
