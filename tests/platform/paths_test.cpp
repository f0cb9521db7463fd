/*
 * Tests how paths are classed as being on a network file system. is_network_fs judges a
 * file-system magic number together with the mount type. is_on_network_fs asks a probe for a path
 * and climbs to the parent while the probe answers not-found. Real probing, symbolic-link
 * resolution in final_path and the component-wise path comparison are tested on a temporary
 * folder.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

TEST(PathsTest, NetworkFileSystemClassification) {
  struct Case {
    FsType type;
    bool network;
  };
  // The same FUSE magic counts as network only for some mount types, and a network mount type with
  // a different magic does not count.
  const Case cases[] = {
      {{0x6969, "nfs4"}, true},           {{0x517B, "smbfs"}, true},
      {{0xFE534D42, "smb3"}, true},       {{0xFF534D42, "cifs"}, true},
      {{0x01021997, "9p"}, true},         {{0x5346414F, "afs"}, true},
      {{0x6B414653, "afs"}, true},        {{0x00C36400, "ceph"}, true},
      {{0x65735546, "fuse.sshfs"}, true}, {{0x65735546, "fuse.rclone"}, true},
      {{0x65735546, "fuse.ntfs-3g"}, false}, {{0x65735546, "fuseblk"}, false},
      {{0x65735546, ""}, false},          {{0xEF53, "ext4"}, false},
      {{0x01021994, "tmpfs"}, false},     {{0x9123683E, "btrfs"}, false},
      {{0x794C7630, "overlay"}, false},   {{0xEF53, "fuse.sshfs"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_network_fs(c.type), c.network) << std::hex << c.type.magic << " " << c.type.mount_type;
  }
}

TEST(PathsTest, AMissingPathIsJudgedByItsNearestExistingAncestor) {
  std::map<std::filesystem::path, FsType> mounts = {{"/mnt/share", {0x6969, "nfs"}}, {"/", {0xEF53, "ext4"}}};
  std::vector<std::filesystem::path> probed;
  // The probe records each path it is asked about, and a path missing from the map answers ENOENT,
  // which sends the walk up to the parent.
  FsTypeProbe probe = [&](const std::filesystem::path& path) -> IoResult<FsType> {
    probed.push_back(path);
    if (auto it = mounts.find(path); it != mounts.end()) return it->second;
    if (path == "/broken") return io_fail_errno(EACCES);
    return io_fail_errno(ENOENT);
  };
  EXPECT_TRUE(is_on_network_fs("/mnt/share/journal/new", probe));
  // The walk climbed from the missing folder until the probe recognised /mnt/share.
  EXPECT_EQ(probed.back(), "/mnt/share");
  // This walk climbs to "/", which is not a network mount.
  EXPECT_FALSE(is_on_network_fs("/home/u/journal", probe));
  // A probe error other than not-found answers false.
  EXPECT_FALSE(is_on_network_fs("/broken", probe));
}

TEST(PathsTest, RealFileSystemsAreProbedAndFinalPathsResolveLinks) {
  test::TempDir dir;
  auto type = probe_fs_type(dir.path());
  ASSERT_TRUE(type);
  EXPECT_FALSE(is_network_fs(*type));
  EXPECT_FALSE(type->mount_type.empty());

  std::filesystem::create_directories(dir / "real" / "inner");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto resolved = final_path(dir / "link" / "inner");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, std::filesystem::canonical(dir / "real" / "inner"));
  auto missing = final_path(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(PathsTest, SamePathComponents) {
  // Trailing slashes, doubled slashes and "." do not change the components. Case does, and so does
  // being relative rather than absolute.
  EXPECT_TRUE(same_path_components("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path_components("/a//b", "/a/./b"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/B"));
  EXPECT_FALSE(same_path_components("/a/b", "a/b"));
}

}  // namespace
}  // namespace tw
