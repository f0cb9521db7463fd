// The guarded file layer: its refusals, sealed files, renames that never replace and folder removal by identity.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "files.hpp"
#include "profile.hpp"
#include "text.hpp"

namespace tws {
namespace {

using test::Profile;
namespace fs = std::filesystem;

TEST(SetupCheckedPath, RefusalsAndAcceptedShapes) {
  Profile p;
  const std::string home = p.home().string();
  const std::string journal = p.ctx().journal_dir;
  // The journal folder must exist for the protected cases, and "link" points to "real" for the
  // link cases.
  fs::create_directories(journal);
  fs::create_directories(p.home() / "real");
  fs::create_symlink(p.home() / "real", p.home() / "link");
  // final false means a name to be created relative to its parent, as the last case notes.
  struct Case {
    std::string path;
    bool final;
    std::string refusal;  // empty: accepted
  };
  // ".." segments and names with ':' are refused as relative, while "." and doubled separators
  // pass. Anything at or under the journal folder is protected. A link as an ancestor is refused,
  // and a link as the final name only when final is true. Folders not yet made are accepted.
  const Case cases[] = {
      {"relative/x", true, std::string(kRefuseRelative)},
      {home + "/a/../b", true, std::string(kRefuseRelative)},
      {home + "/a:b", true, std::string(kRefuseRelative)},
      {home + "/./deeper/not/yet/made", true, ""},
      {home + "//doubled//sep", false, ""},
      {journal, true, std::string(kRefuseProtected)},
      {journal + "/tarnwick.sqlite3", true, std::string(kRefuseProtected)},
      {journal + "/sub/new", false, std::string(kRefuseProtected)},
      {p.home().string() + "/.local/share", true, ""},
      {home + "/link/x", true, std::string(kRefuseUnsafeAncestor)},
      {home + "/link", true, std::string(kRefuseTargetLink)},
      {home + "/link", false, ""},  // a name to be created relative to its parent: the link is not followed
  };
  for (const auto& c : cases) {
    auto r = open_checked_path(journal, c.path, c.final);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text, c.refusal) << c.path;
    }
  }
  auto ok = open_checked_path(journal, home + "/./deeper/x", true);
  ASSERT_TRUE(ok);
  // The returned path is normalized, with the "." segment dropped.
  EXPECT_EQ(ok->path, home + "/deeper/x");
}

TEST(SetupValidateInstallDir, RefusesRootsControlCharactersAndTheMaintenanceFolder) {
  Profile p;
  const std::string home = p.home().string();
  // Roots and relative paths share one text, and control characters and ".." segments another. A
  // .Tarnwick-Maintenance segment anywhere in the path, and a byte that is not valid UTF-8, each
  // get their own text.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "请选择本地磁盘上的绝对路径，不能直接使用磁盘根目录。"},
      {"apps/Tarnwick", "请选择本地磁盘上的绝对路径，不能直接使用磁盘根目录。"},
      {home + "/a\tb", "安装目录包含无效字符或相对路径段。"},
      {home + "/a/../b", "安装目录包含无效字符或相对路径段。"},
      {home + "/x/.Tarnwick-Maintenance/y", "请选择维护缓存目录以外的安装目录。"},
      {std::string(home + "/\xff"), "安装目录必须使用有效的 Unicode 路径。"},
  };
  for (const auto& [path, text] : cases) {
    auto r = validate_install_dir(p.ctx().journal_dir, path, false);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text, text) << path;
  }
  // Doubled separators are accepted here too.
  EXPECT_TRUE(validate_install_dir(p.ctx().journal_dir, home + "/apps//Tarnwick", false));
}

TEST(SetupSealedFiles, CreateSealReadAndNeverReplace) {
  Profile p;
  const std::string j = p.ctx().journal_dir;
  const std::string dir = (p.home() / "stage").string();
  fs::create_directories(dir);

  auto empty = stage_write(j, dir + "/empty", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->seal.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A staged file's seal records its file id as well as the digest.
  ASSERT_TRUE(empty->seal.file_id);

  // Sealing leaves the position at the start: the whole content reads back through the same descriptor.
  auto meta = stage_write(j, dir + "/meta", std::string(65536, 'x'));
  ASSERT_TRUE(meta);
  auto bytes = read_install_metadata(*meta);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 65536u);
  // One byte over the 64 KiB limit still stages, but reading it as install metadata is refused.
  auto big = stage_write(j, dir + "/big", std::string(65537, 'x'));
  ASSERT_TRUE(big);
  auto refused = read_install_metadata(*big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "install metadata exceeds 64 KiB");

  // A name that exists is never overwritten, neither by a new file nor by a rename.
  test::write_text(dir + "/taken", "keep");
  EXPECT_FALSE(stage_write(j, dir + "/taken", "new"));
  // Renaming onto an existing name fails even inside the same folder, leaving both files.
  EXPECT_FALSE(rename_by_handle(*empty, "taken", empty->dir.get()));
  EXPECT_EQ(test::read_text(dir + "/taken"), "keep");
  EXPECT_TRUE(fs::exists(dir + "/empty"));

  // seal_matches: a recorded seal without file_id ignores it; with one, a different id differs.
  Seal recorded = meta->seal;
  // A seal without file_id compares on the rest alone.
  recorded.file_id.reset();
  Seal other = meta->seal;
  // Flipping one bit of byte 15 gives a seal that differs only in its id.
  other.file_id->id[15] ^= 1;
  // The recorded seal has no id, so the changed id is not compared.
  EXPECT_TRUE(seal_matches(other, recorded));
  EXPECT_FALSE(seal_matches(other, meta->seal));
}

TEST(SetupSealedFiles, IrregularFilesAreRefused) {
  Profile p;
  const std::string j = p.ctx().journal_dir;
  const fs::path dir = p.home() / "files";
  test::write_text(dir / "two-links", "x");
  fs::create_hard_link(dir / "two-links", dir / "second");
  test::write_text(dir / "read-only", "x");
  // The read-only flag is kept in the user.tarnwick.attrs extended attribute; setxattr returns 0
  // on success.
  ASSERT_EQ(::setxattr((dir / "read-only").c_str(), "user.tarnwick.attrs", "readonly", 8, 0), 0);
  fs::create_directories(dir / "folder");
  for (const char* name : {"two-links", "read-only", "folder"}) {
    // A second hard link, the read-only flag and a folder are each refused with the same
    // irregular-file text.
    auto r = seal_path(j, (dir / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, kRefuseIrregular) << name;
  }
}

TEST(SetupSealedFiles, ChangedFileIsNotDeletedOrRenamed) {
  Profile p;
  const std::string j = p.ctx().journal_dir;
  const std::string dir = (p.home() / "d").string();
  fs::create_directories(dir);
  auto file = stage_write(j, dir + "/f", "one");
  ASSERT_TRUE(file);
  test::write_text(dir + "/f", "two");  // another program writes it in place
  // The seal taken at staging no longer matches the new content, so neither the rename nor the
  // delete touches the file.
  EXPECT_FALSE(rename_by_handle(*file, "g", file->dir.get()));
  // delete_verified takes the staged file by move, consuming its handle.
  EXPECT_FALSE(delete_verified(std::move(*file), j, dir + "/f"));
  EXPECT_EQ(test::read_text(dir + "/f"), "two");
  EXPECT_FALSE(fs::exists(dir + "/g"));
}

TEST(SetupOwnerMarker, CreatedProtectedAndCheckedOnUse) {
  Profile p;
  const std::string dir = (p.home() / "m").string();
  fs::create_directories(dir);
  auto marker = create_owner_marker(p.ctx().journal_dir, dir + "/.tarnwick-owner", "{}");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(verify_owner_marker_protection(marker->fd.get()));
  // The marker ends up readable by its owner only.
  EXPECT_EQ(fs::status(dir + "/.tarnwick-owner").permissions(), fs::perms::owner_read);
  char attrs[64] = {};
  // Reading at most sizeof attrs - 1 bytes keeps a terminating zero for EXPECT_STREQ.
  ASSERT_GT(::getxattr((dir + "/.tarnwick-owner").c_str(), "user.tarnwick.attrs", attrs, sizeof attrs - 1), 0);
  EXPECT_STREQ(attrs, "hidden,system");
  ::chmod((dir + "/.tarnwick-owner").c_str(), 0440);
  EXPECT_EQ(verify_owner_marker_protection(marker->fd.get()).error().text, "安装所有权标记缺少受保护的访问控制列表。");
  ::chmod((dir + "/.tarnwick-owner").c_str(), 0600);
  EXPECT_EQ(verify_owner_marker_protection(marker->fd.get()).error().text, "安装所有权标记的访问控制列表与安装时不一致。");
  ::setxattr((dir + "/.tarnwick-owner").c_str(), "user.tarnwick.attrs", "hidden", 6, 0);
  EXPECT_EQ(verify_owner_marker_protection(marker->fd.get()).error().text, "安装所有权标记缺少隐藏或系统属性。");
}

TEST(SetupFolders, OpenLevelByLevelAndRemoveOnlyTheSameEmptyFolder) {
  Profile p;
  const std::string j = p.ctx().journal_dir;
  const std::string base = p.home().string();

  // With the third argument false, missing parents are not made and the error reports not found;
  // with true every level is created.
  auto missing_parent = open_install_dir(j, base + "/a/b/c", false, Disposition::Create);
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(missing_parent.error().not_found());
  auto made = open_install_dir(j, base + "/a/b/c", true, Disposition::Create);
  ASSERT_TRUE(made) << made.error().text;
  // Create refuses a folder that already exists, with EEXIST.
  auto again = open_install_dir(j, base + "/a/b/c", true, Disposition::Create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sys, EEXIST);
  // The file-system root cannot be opened as an install folder.
  auto root = open_install_dir(j, "/", false, Disposition::Open);
  ASSERT_FALSE(root);

  // Renaming a parent away and putting another folder in its place is seen.
  fs::rename(base + "/a/b", base + "/a/b-moved");
  fs::create_directories(base + "/a/b/c");
  // made still holds the folder it opened, but the path now leads to a different folder, so the
  // check reports kDirChanged.
  EXPECT_EQ(check_dir_unchanged(*made).error().text, kDirChanged);

  const FileId id = made->id;
  // The folder now at this path has a different id, so it is kept and kDirKept is returned.
  EXPECT_EQ(remove_dir_if_unchanged(j, base + "/a/b/c", id).error().text, kDirKept);
  EXPECT_TRUE(fs::exists(base + "/a/b/c"));
  test::write_text(base + "/a/b-moved/c/file", "x");
  EXPECT_TRUE(remove_dir_if_unchanged(j, base + "/a/b-moved/c", id));  // not empty: kept, succeeds
  EXPECT_TRUE(fs::exists(base + "/a/b-moved/c/file"));
  fs::remove(base + "/a/b-moved/c/file");
  // Once empty, the folder with the matching id is removed.
  EXPECT_TRUE(remove_dir_if_unchanged(j, base + "/a/b-moved/c", id));
  EXPECT_FALSE(fs::exists(base + "/a/b-moved/c"));
  EXPECT_TRUE(remove_dir_if_unchanged(j, base + "/a/b-moved/c", id));  // missing: nothing to remove
}

}  // namespace
}  // namespace tws
