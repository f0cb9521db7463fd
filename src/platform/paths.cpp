/*
 * Finds final paths and decides whether a path lies on a network file system. probe_fs_type reads
 * the statfs magic and, through mount_type_of, the mount type in /proc/self/mountinfo.
 * is_network_fs checks that pair against the magic table and, for FUSE, against the mount-type
 * table. is_on_network_fs walks up from a path to the nearest ancestor that the injected probe can
 * read. same_path_components compares paths by their text alone.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

namespace tw {

namespace {

// f_type values (linux/magic.h and the file systems' own headers).
constexpr std::uint64_t kNfs = 0x6969;
constexpr std::uint64_t kSmb = 0x517B;
constexpr std::uint64_t kSmb2 = 0xFE534D42;
constexpr std::uint64_t kCifs = 0xFF534D42;
constexpr std::uint64_t kV9fs = 0x01021997;
constexpr std::uint64_t kAfs = 0x5346414F;
constexpr std::uint64_t kKafs = 0x6B414653;
constexpr std::uint64_t kCoda = 0x73757245;
constexpr std::uint64_t kNcp = 0x564C;
constexpr std::uint64_t kCeph = 0x00C36400;
constexpr std::uint64_t kLustre = 0x0BD00BD0;
constexpr std::uint64_t kOrangeFs = 0x19800202;
constexpr std::uint64_t kFuse = 0x65735546;

// FUSE is not in this table, because its magic alone cannot tell a local mount from a remote one;
// is_network_fs decides it from the mount type.
constexpr std::array<std::uint64_t, 12> kNetworkMagics = {kNfs,  kSmb, kSmb2, kCifs,   kV9fs,  kAfs,
                                                          kKafs, kCoda, kNcp, kCeph, kLustre, kOrangeFs};

// FUSE file systems that reach a remote machine; the mount type is "fuse." followed by one of these (or
// "fuseblk"/"fuse" for local ones such as ntfs-3g).
constexpr std::array<std::string_view, 17> kNetworkFuseTypes = {
    "sshfs",   "rclone",  "s3fs",     "gcsfuse",   "goofys",  "blobfuse", "blobfuse2", "curlftpfs", "smbnetfs",
    "davfs",   "davfs2",  "glusterfs", "ceph-fuse", "juicefs", "mfs",      "afpfs",     "gvfsd-fuse"};

// The mount type of device `dev` in /proc/self/mountinfo: field 3 is "major:minor", the field after the "-"
// separator is the type.
std::string mount_type_of(dev_t dev) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  // mountinfo prints the device as decimal "major:minor", for example "0:53", so the device is
  // formatted the same way for a plain string comparison.
  std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string mount_id, parent_id, device;
    fields >> mount_id >> parent_id >> device;
    if (device != wanted) continue;
    std::string field;
    // The number of optional fields before the "-" separator varies, so they are skipped one by
    // one. If the file cannot be opened or no line matches, the type is empty.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    return type;
  }
  return {};
}

}  // namespace

IoResult<std::filesystem::path> final_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return io_fail_errno(errno);
  return std::filesystem::path(resolved.get());
}

IoResult<FsType> probe_fs_type(const std::filesystem::path& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return io_fail_errno(errno);
  FsType type;
  // Only the low 32 bits are kept, so a magic with its top bit set, such as kCifs, matches whether
  // or not f_type was sign-extended.
  type.magic = static_cast<std::uint64_t>(fs.f_type) & 0xFFFFFFFFu;
  struct stat st{};
  // If stat fails, the magic is still reported but mount_type stays empty, so only a FUSE mount
  // loses its classification.
  if (::stat(path.c_str(), &st) == 0) type.mount_type = mount_type_of(st.st_dev);
  return type;
}

bool is_network_fs(const FsType& type) {
  for (std::uint64_t magic : kNetworkMagics) {
    if (type.magic == magic) return true;
  }
  if (type.magic != kFuse) return false;
  std::string_view mount = type.mount_type;
  if (!mount.starts_with("fuse.")) return false;
  // Example: "fuse.sshfs" leaves "sshfs", which is in the table; "fuseblk" fails the prefix test
  // and counts as local.
  mount.remove_prefix(5);
  for (std::string_view name : kNetworkFuseTypes) {
    if (mount == name) return true;
  }
  return false;
}

bool is_on_network_fs(const std::filesystem::path& path, const FsTypeProbe& probe) {
  std::filesystem::path current = path;
  for (;;) {
    auto type = probe(current);
    if (type) return is_network_fs(*type);
    // Only NotFound moves on to the parent. Any other error, such as missing permission, answers
    // false at once.
    if (!type.error().is_not_found()) return false;
    std::filesystem::path parent = current.parent_path();
    // Gives false at the root, whose parent is itself, or at the first component of a relative
    // path, whose parent is empty.
    if (parent.empty() || parent == current) return false;
    current = parent;
  }
}


bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  // Both sides must be used up, so "a/b" and "a" differ.
  return ia == a.end() && ib == b.end();
}

}  // namespace tw
