/*
 * Every change on disk goes through folder descriptors pinned from the root down.
 * open_checked_path walks a path component by component with no-follow opens and inode checks, and
 * the create, copy, rename, delete and folder calls then act relative to those descriptors. Files
 * are tracked as SealedFile values: the open descriptor, a Seal (SHA-256 of the content, device,
 * inode and a statx-based FileId), the folder descriptor and the name. Renames and deletes re-seal
 * through the descriptor and compare before acting, and install folders are InstallDir values
 * whose chain of parents is re-verified by check_dir_unchanged. faults::step() comes before the
 * disk changes so that tests can cut a run there.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "crypto.hpp"
#include "faults.hpp"
#include "text.hpp"

namespace tws {

namespace {

// Extended attribute holding comma-separated words such as hidden, system or readonly.
constexpr const char* kAttrName = "user.tarnwick.attrs";

Res<UniqueFd> open_root() {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

Res<UniqueFd> dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail_errno(errno);
  return UniqueFd(d);
}

// Same device and inode means the same file, whatever name it is reached by.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name in `dir` must still refer to the file open as `fd`.
Status name_is_file(int dir, std::string_view name, int fd) {
  struct stat at{};
  struct stat held{};
  // AT_SYMLINK_NOFOLLOW makes a link now sitting at the name compare as a different inode.
  if (::fstatat(dir, std::string(name).c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  if (::fstat(fd, &held) != 0) return fail_errno(errno);
  if (!same_inode(at, held)) return fail("the file was moved or replaced after it was sealed");
  return {};
}

// The attribute words of the file; none when its file system keeps no user attributes at all.
std::optional<std::string> read_attrs(int fd) {
  char buf[256];
  // A missing attribute, or a value longer than 256 bytes (ERANGE), both end as an empty string,
  // that is, no words.
  ssize_t n = ::fgetxattr(fd, kAttrName, buf, sizeof buf);
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return std::nullopt;
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

bool has_attr(const std::string& attrs, std::string_view word) {
  std::size_t i = 0;
  // Splits on commas and compares whole words: "readonly,hidden" has "hidden" but not "hid". The
  // loop runs up to i == size, so an empty trailing word is examined too.
  while (i <= attrs.size()) {
    std::size_t j = attrs.find(',', i);
    if (j == std::string::npos) j = attrs.size();
    if (std::string_view(attrs).substr(i, j - i) == word) return true;
    i = j + 1;
  }
  return false;
}

// Seal the file again through its descriptor and compare content and identity with the seal taken earlier:
// without sharing modes, another program could have written it in between.
Status still_sealed(const SealedFile& file) {
  auto now = seal_file(file.fd.get());
  if (!now) return fail(now.error());
  // seal_matches compares the hash, device and inode, and the FileId when one was recorded.
  if (!seal_matches(*now, file.seal)) return fail("the file changed after it was sealed");
  return {};
}

// Removes a file this layer just created, through its folder and after an identity check.
std::optional<Error> discard_created(int dir, std::string_view name, int fd) {
  // The name is checked against the descriptor first, so a file put in its place by another
  // program is left alone and the mismatch is returned instead.
  if (auto same = name_is_file(dir, name, fd); !same) return same.error();
  faults::step();
  if (::unlinkat(dir, std::string(name).c_str(), 0) != 0) return sys_error(errno);
  return std::nullopt;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Short writes continue from where they stopped, and EINTR retries.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Creates a new file at the checked path, fills it, flushes and seals it; removes it again on failure.
template <class Fill>
Res<SealedFile> create_sealed(std::string_view protected_dir, std::string_view path, mode_t mode, bool marker,
                              Fill&& fill) {
  // final=true, so the last component itself may not be a link.
  auto cp = open_checked_path(protected_dir, path, true);
  if (!cp) return fail(cp.error());
  // parent_fd stays negative when a folder on the way is missing; nothing is created then.
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  // Owner read-write until it is filled: Linux refuses a user attribute on a file its owner may not write
  // (root alone passes), so the final mode comes last.
  faults::step();
  // O_EXCL fails with EEXIST on any existing name, links included, so no existing file is ever
  // reused here.
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  // file owns the descriptor; the steps below keep using the raw fd, which stays open as long as
  // file exists.
  UniqueFd file(fd);
  auto steps = [&]() -> Res<Seal> {
    if (marker) {
      if (auto a = set_attributes(fd, "hidden,system"); !a) return fail(a.error());
    }
    faults::step();
    if (auto f = fill(fd); !f) return fail(f.error());
    faults::step();
    // The order is: fill, then the final mode, then the marker check (which requires mode 0400),
    // then fsync, then the seal over the flushed content.
    if (::fchmod(fd, mode) != 0) return fail_errno(errno);
    if (marker) {
      if (auto v = verify_owner_marker_protection(fd); !v) return fail(v.error());
    }
    if (::fsync(fd) != 0) return fail_errno(errno);
    return seal_file(fd);
  };
  auto seal = steps();
  if (!seal) {
    Error first = seal.error();
    // On failure the partial file is removed. If the removal fails too, both texts are joined,
    // which drops the system error number.
    if (auto removal = discard_created(cp->parent_fd, cp->name, fd)) return fail(join_errors(first, *removal));
    return fail(first);
  }
  // The parent descriptor is duplicated because the one in cp belongs to its ancestors list, which
  // is destroyed when this function returns.
  auto dir = dup_fd(cp->parent_fd);
  if (!dir) return fail(dir.error());
  return SealedFile{std::move(file), std::move(*seal), std::move(*dir), cp->name};
}

}  // namespace

std::array<std::uint8_t, 24> file_id_bytes(const FileId& id) {
  std::array<std::uint8_t, 24> out{};
  // The layout is volume little-endian in bytes 0–7, then the 16 id bytes; for example, volume
  // 0x0102 puts 0x02 in out[0] and 0x01 in out[1].
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(id.volume >> (8 * i));
  for (int i = 0; i < 16; ++i) out[8 + i] = id.id[i];
  return out;
}

FileId file_id_from_bytes(const std::uint8_t* bytes24) {
  FileId id;
  // The inverse of file_id_bytes; it reads 24 bytes, so bytes24 must point to at least that many.
  for (int i = 0; i < 8; ++i) id.volume |= static_cast<std::uint64_t>(bytes24[i]) << (8 * i);
  for (int i = 0; i < 16; ++i) id.id[i] = bytes24[8 + i];
  return id;
}

Res<std::string> normalize_path(std::string_view path) {
  char buf[PATH_MAX];
  std::string p(path);
  // realpath resolves links along the whole path; only an existing path takes this branch.
  if (::realpath(p.c_str(), buf) != nullptr) return std::string(buf);
  int err = errno;
  if (err != ENOENT && err != ENOTDIR) return fail_errno(err);
  // For a missing path the parent is normalized recursively and the last name appended:
  // /home/u/new/x with only /home/u existing becomes realpath(/home/u)/new/x. Errors other than a
  // missing part fail instead.
  std::string parent = parent_path(path);
  // The recursion stops at the root, or when parent_path no longer shortens the path.
  if (parent.empty() || same_path(parent, path)) return fail_errno(err);
  std::string name = file_name(path);
  if (name.empty()) return fail("missing path name");
  auto np = normalize_path(parent);
  if (!np) return np;
  return join_path(*np, name);
}

// Compares whole components, ignoring ASCII case: /opt/App/bin starts with /opt/app, but
// /opt/application does not.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  auto p = path_components(path);
  auto q = path_components(prefix);
  if (p.size() < q.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (!ascii_iequal(p[i], q[i])) return false;
  }
  return true;
}

Res<std::optional<struct stat>> metadata_if_exists(std::string_view path) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    // A missing path gives an empty optional rather than an error. lstat describes a link itself,
    // not its target.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>{};
    return fail_errno(errno);
  }
  return std::optional<struct stat>{st};
}

bool inside_maintenance_dir(std::string_view path) {
  for (const auto& part : path_components(path)) {
    // Any component equal to the maintenance folder name, ignoring ASCII case, marks the whole
    // path as inside it.
    if (ascii_iequal(part, ".tarnwick-maintenance")) return true;
  }
  return false;
}

bool on_network_file_system(std::string_view path) {
  std::string probe(path);
  // statfs fails on a path that does not exist yet, so the probe climbs to parents until one
  // exists; that file system's type then decides.
  for (;;) {
    struct statfs fs{};
    if (::statfs(probe.c_str(), &fs) == 0) {
      switch (static_cast<unsigned long>(fs.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case V9FS_MAGIC:
        case AFS_SUPER_MAGIC:
        case CODA_SUPER_MAGIC:
        case NCP_SUPER_MAGIC:
          return true;
        default:
          return false;
      }
    }
    std::string parent = parent_path(probe);
    // When no existing ancestor is found, the path is treated as local.
    if (parent.empty() || parent == probe) return false;
    probe = parent;
  }
}

Res<CheckedPath> open_checked_path(std::string_view protected_dir, std::string_view path, bool final) {
  // Only absolute paths are walked.
  if (path.empty() || path.front() != '/') return fail(std::string(kRefuseRelative));
  std::vector<std::string> parts;
  {
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string_view part = path.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      // Empty and "." components are dropped; a "..", NUL or ':' in any component refuses the
      // whole path.
      if (part == ".." || part.find('\0') != std::string_view::npos || part.find(':') != std::string_view::npos) {
        return fail(std::string(kRefuseRelative));
      }
      parts.emplace_back(part);
    }
  }
  CheckedPath cp;
  auto root = open_root();
  if (!root) return fail(root.error());
  cp.ancestors.push_back(std::move(*root));
  bool missing = false;
  // Walks every component except the last, opening each level relative to the one before, so no
  // path string is looked up from the root again.
  for (std::size_t k = 0; k + 1 < parts.size() && !missing; ++k) {
    int cur = cp.ancestors.back().get();
    struct stat st{};
    if (::fstatat(cur, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing level stops the walk without an error, and parent_fd then stays unset so callers
      // decide what a missing folder means. Other fstatat errors fail.
      if (errno == ENOENT) {
        missing = true;
        break;
      }
      return fail_errno(errno);
    }
    // A link, a file or anything else that is not a folder at an intermediate level is refused.
    if (!S_ISDIR(st.st_mode)) return fail(std::string(kRefuseUnsafeAncestor));
    int fd = ::openat(cur, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Between the fstatat and this open, the name can turn into a link or vanish; those cases
      // are reported as a redirection.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return fail(std::string(kRefuseRedirected));
      return fail_errno(errno);
    }
    UniqueFd pinned(fd);
    struct stat held{};
    if (::fstat(fd, &held) != 0) return fail_errno(errno);
    // The opened folder must be the same inode that fstatat saw, which closes the gap between
    // look-up and open.
    if (!S_ISDIR(held.st_mode) || !same_inode(st, held)) return fail(std::string(kRefuseRedirected));
    cp.ancestors.push_back(std::move(pinned));
  }
  // Example: /a/b/c gives the parts a, b, c; the walk pins a and b, ancestors holds root, a, b (3
  // == parts.size()), so parent_fd is b's descriptor.
  if (!parts.empty() && !missing && cp.ancestors.size() == parts.size()) cp.parent_fd = cp.ancestors.back().get();
  if (parts.empty()) {
    // The root can only be a final target, because it has no parent.
    if (!final) return fail("missing parent");
    cp.path = std::string(1, '/');
  } else {
    cp.name = parts.back();
    if (final) {
      if (cp.parent_fd >= 0) {
        struct stat st{};
        // A final name that is a link is refused. A missing final name is allowed, as callers may
        // be about to create it.
        if (::fstatat(cp.parent_fd, cp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return fail(std::string(kRefuseTargetLink));
        }
      }
      auto n = normalize_path(path);
      if (!n) return fail(n.error());
      cp.path = *n;
    } else {
      // For a non-final target only the parent is normalized, so a link at the last name is not
      // resolved into cp.path.
      std::string parent = parent_path(path);
      if (parent.empty()) return fail("missing parent");
      auto n = normalize_path(parent);
      if (!n) return fail(n.error());
      cp.path = join_path(*n, cp.name);
    }
  }
  auto prot = normalize_path(protected_dir);
  if (!prot) return fail(prot.error());
  // Anything at or below the normalized protected folder is refused, compared component by
  // component without case.
  if (path_starts_with(cp.path, *prot)) return fail(std::string(kRefuseProtected));
  return cp;
}

Res<CheckedPath> validate_install_dir(std::string_view protected_dir, std::string_view path, bool parent_only) {
  if (!is_valid_utf8(path)) return fail("安装目录必须使用有效的 Unicode 路径。");
  if (path.empty() || path.front() != '/' || path_components(path).empty()) {
    return fail("请选择本地磁盘上的绝对路径，不能直接使用磁盘根目录。");
  }
  // Rejects C0 controls, DEL and C1 controls (encoded as C2 80..C2 9F) anywhere in the path. The
  // UTF-8 check above has already run, so a C2 byte here begins a real two-byte sequence.
  for (std::size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return fail("安装目录包含无效字符或相对路径段。");
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      return fail("安装目录包含无效字符或相对路径段。");
    }
    ++i;
  }
  {
    // Checks the raw text for "." and ".." components; open_checked_path would otherwise drop a
    // "." silently.
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string_view part = path.substr(i, j - i);
      if (part == "." || part == "..") return fail("安装目录包含无效字符或相对路径段。");
      i = j + 1;
    }
  }
  // With parent_only, the last component is treated as non-final, so it is not checked for being a
  // link.
  auto cp = open_checked_path(protected_dir, path, !parent_only);
  if (!cp) return cp;
  // The network and maintenance-folder checks use the normalized path returned by
  // open_checked_path.
  if (on_network_file_system(cp->path)) return fail("请选择本地磁盘上的安装目录。");
  if (inside_maintenance_dir(cp->path)) return fail("请选择维护缓存目录以外的安装目录。");
  return cp;
}

Res<struct stat> check_regular_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  // Only a regular file passes: exactly one link, owned by the effective user and without the
  // readonly word. A file system without user attributes counts as having no words.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      has_attr(read_attrs(fd).value_or(""), "readonly")) {
    return fail(std::string(kRefuseIrregular));
  }
  return st;
}

Res<FileId> read_file_id(int fd) {
  struct statx sx{};
  // The FileId takes the device, the inode in bytes 0–7 and, when the file system reports it, the
  // birth-time seconds and nanoseconds in bytes 8–15; without a birth time those bytes are not
  // written here.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return fail_errno(errno);
  FileId id;
  id.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  for (int i = 0; i < 8; ++i) id.id[i] = static_cast<std::uint8_t>(sx.stx_ino >> (8 * i));
  if (sx.stx_mask & STATX_BTIME) {
    auto sec = static_cast<std::uint32_t>(sx.stx_btime.tv_sec);
    auto nsec = static_cast<std::uint32_t>(sx.stx_btime.tv_nsec);
    for (int i = 0; i < 4; ++i) id.id[8 + i] = static_cast<std::uint8_t>(sec >> (8 * i));
    for (int i = 0; i < 4; ++i) id.id[12 + i] = static_cast<std::uint8_t>(nsec >> (8 * i));
  }
  return id;
}

Res<Seal> seal_file(int fd) {
  auto info = check_regular_file(fd);
  if (!info) return fail(info.error());
  auto id = read_file_id(fd);
  if (!id) return fail(id.error());
  // Reads from the start and rewinds afterwards, so the caller's next read begins at offset 0.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_errno(errno);
  Sha256 h;
  std::vector<char> buf(32768);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_errno(errno);
  Seal seal;
  seal.sha256 = hex_digest(h.finish());
  // The device number is cut to 32 bits for volume.
  seal.volume = static_cast<std::uint32_t>(info->st_dev);
  seal.index = info->st_ino;
  seal.file_id = *id;
  return seal;
}

Res<SealedFile> seal_path(std::string_view protected_dir, std::string_view path) {
  auto cp = open_checked_path(protected_dir, path, true);
  if (!cp) return fail(cp.error());
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kRefuseTargetLink));
    return fail_errno(errno);
  }
  UniqueFd file(fd);
  auto seal = seal_file(fd);
  if (!seal) return fail(seal.error());
  auto dir = dup_fd(cp->parent_fd);
  if (!dir) return fail(dir.error());
  return SealedFile{std::move(file), std::move(*seal), std::move(*dir), cp->name};
}

bool seal_matches(const Seal& current, const Seal& recorded) {
  if (current.sha256 != recorded.sha256 || current.volume != recorded.volume || current.index != recorded.index) {
    return false;
  }
  // A recorded FileId must be matched by a current one; when none was recorded, the hash, volume
  // and inode decide alone.
  if (recorded.file_id) return current.file_id && *current.file_id == *recorded.file_id;
  return true;
}

Res<SealedFile> stage_write(std::string_view protected_dir, std::string_view path, std::string_view bytes,
                            mode_t mode) {
  // The file is created exclusively, filled, given its mode, flushed and sealed; any failure
  // removes it again.
  return create_sealed(protected_dir, path, mode, false, [&](int fd) { return write_all(fd, bytes); });
}

Res<SealedFile> stage_copy_file(std::string_view protected_dir, std::string_view path, int source_fd, mode_t mode) {
  return create_sealed(protected_dir, path, mode, false, [&](int fd) -> Status {
    char buf[8192];
    for (;;) {
      // Reads source_fd from its current position up to end of file.
      ssize_t n = ::read(source_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      if (n == 0) return {};
      if (auto w = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
    }
  });
}

Res<SealedFile> create_owner_marker(std::string_view protected_dir, std::string_view path, std::string_view bytes) {
  // Mode 0400 with the hidden and system words; create_sealed checks both with
  // verify_owner_marker_protection before sealing.
  return create_sealed(protected_dir, path, 0400, true, [&](int fd) { return write_all(fd, bytes); });
}

Status set_attributes(int fd, std::string_view attrs) {
  if (::fsetxattr(fd, kAttrName, attrs.data(), attrs.size(), 0) != 0) {
    // A file system without user attributes: the dot name hides the file, the mode protects it.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return fail_errno(errno);
  }
  return {};
}

Status verify_owner_marker_protection(int fd) {
  auto st = check_regular_file(fd);
  if (!st) return fail(st.error());
  auto attrs = read_attrs(fd);
  if (attrs && (!has_attr(*attrs, "hidden") || !has_attr(*attrs, "system"))) {
    return fail("安装所有权标记缺少隐藏或系统属性。");
  }
  // No access for group or others and no extended access list: only the owner may open it.
  char acl[8];
  // An access list counts as present when fgetxattr returns bytes or fails with ERANGE (a value
  // longer than 8 bytes). A missing list gives -1 with another errno and counts as absent.
  bool extended_acl = ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl) > 0 || errno == ERANGE;
  if ((st->st_mode & 077) != 0 || extended_acl) return fail("安装所有权标记缺少受保护的访问控制列表。");
  // The group and other bits are already zero here; this line requires exactly owner read, so 0600
  // or 0500 fail.
  if ((st->st_mode & 07777) != 0400) return fail("安装所有权标记的访问控制列表与安装时不一致。");
  return {};
}

Res<std::string> read_install_metadata(SealedFile& file) {
  std::string out;
  char buf[8192];
  // Reads at most 65537 bytes, one past the limit, which is enough to spot an oversize file;
  // exactly 65536 bytes pass. Reading starts at the descriptor's current position.
  while (out.size() <= 65536) {
    std::size_t want = std::min(sizeof buf, 65537 - out.size());
    ssize_t n = ::read(file.fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > 65536) return fail("install metadata exceeds 64 KiB");
  return out;
}

Status delete_verified(SealedFile file, std::string_view protected_dir, std::string_view path) {
  auto cp = open_checked_path(protected_dir, path, true);
  if (!cp) return fail(cp.error());
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  // The checks run in order: path walk, file kind, content seal, then that the name still points
  // at the held file. Only then is the name unlinked.
  if (auto r = check_regular_file(file.fd.get()); !r) return fail(r.error());
  if (auto s = still_sealed(file); !s) return s;
  if (auto same = name_is_file(cp->parent_fd, cp->name, file.fd.get()); !same) return same;
  faults::step();
  if (::unlinkat(cp->parent_fd, cp->name.c_str(), 0) != 0) return fail_errno(errno);
  file.fd.reset();
  struct stat st{};
  // If anything is found at the name after the unlink, the call fails.
  if (::fstatat(cp->parent_fd, cp->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail("verified file remains after deletion");
  }
  return {};
}

Status rename_by_handle(SealedFile& file, std::string_view new_name, int dir_fd) {
  if (auto r = check_regular_file(file.fd.get()); !r) return fail(r.error());
  if (auto s = still_sealed(file); !s) return s;
  // The test failure point sits after the seal check and before the name check, so the Nth rename
  // fails without the file being touched.
  if (auto f = faults::rename_point()) return fail(*f);
  if (auto same = name_is_file(file.dir.get(), file.name, file.fd.get()); !same) return same;
  std::string to(new_name);
  faults::step();
  // RENAME_NOREPLACE fails with EEXIST rather than overwrite an existing target.
  if (::renameat2(file.dir.get(), file.name.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail_errno(errno);
  }
  // On success the SealedFile follows the file: its folder descriptor and name now refer to the
  // new place.
  auto dir = dup_fd(dir_fd);
  if (!dir) return fail(dir.error());
  file.dir = std::move(*dir);
  file.name = to;
  return {};
}

Status rename_to_checked_path(SealedFile& file, std::string_view protected_dir, std::string_view path) {
  auto cp = open_checked_path(protected_dir, path, true);
  if (!cp) return fail(cp.error());
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  return rename_by_handle(file, cp->name, cp->parent_fd);
}

Res<UniqueFd> open_append_file(std::string_view protected_dir, std::string_view path) {
  auto cp = open_checked_path(protected_dir, path, true);
  if (!cp) return fail(cp.error());
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  faults::step();
  // Without O_EXCL an existing log file is reused; the regular-file check afterwards refuses one
  // that is hard-linked, foreign or readonly. O_NONBLOCK keeps the open from waiting on a FIFO.
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kRefuseTargetLink));
    return fail_errno(errno);
  }
  UniqueFd file(fd);
  if (auto r = check_regular_file(fd); !r) return fail(r.error());
  return file;
}

std::optional<FileId> dir_identity(int fd) {
  struct stat st{};
  // A folder with a link count of 0 was removed while held and counts as having no identity.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  auto id = read_file_id(fd);
  if (!id) return std::nullopt;
  return *id;
}

Res<FileId> require_dir_identity(int fd) {
  if (auto id = dir_identity(fd)) return *id;
  return fail(std::string(kRefuseDir));
}

Res<UniqueFd> open_child_dir(int parent_fd, std::string_view name, Disposition disposition, mode_t mode) {
  std::string n(name);
  if (disposition != Disposition::Open) {
    faults::step();
    // Create requires a new folder, OpenIf also accepts an existing one, and Open skips the mkdir.
    if (::mkdirat(parent_fd, n.c_str(), mode) != 0) {
      if (!(errno == EEXIST && disposition == Disposition::OpenIf)) return fail_errno(errno);
    }
  }
  int fd = ::openat(parent_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // ELOOP or ENOTDIR with something present at the name means a link or non-folder is there,
    // reported as kRefuseDir; otherwise the errno is returned.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st{};
      if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(std::string(kRefuseDir));
    }
    return fail_errno(err);
  }
  return UniqueFd(fd);
}

Res<std::optional<InstallDir>> read_dir_identity(std::string_view protected_dir, std::string_view path) {
  auto cp = open_checked_path(protected_dir, path, false);
  if (!cp) return fail(cp.error());
  // A missing folder on the way, or a link or non-folder at the name, yields no InstallDir rather
  // than an error.
  if (cp->parent_fd < 0) return std::optional<InstallDir>{};
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::optional<InstallDir>{};
    return fail_errno(errno);
  }
  UniqueFd dir(fd);
  auto id = dir_identity(fd);
  if (!id) return std::optional<InstallDir>{};
  InstallDir out;
  out.checked = std::move(*cp);
  out.fd = std::move(dir);
  out.id = *id;
  return std::optional<InstallDir>{std::move(out)};
}

Res<InstallDir> open_install_dir(std::string_view protected_dir, std::string_view path, bool create_missing_parents,
                                 Disposition final_disposition, mode_t mode) {
  // The checked path is kept for callers, while the folders themselves are opened afresh below,
  // level by level from the root.
  auto cp = open_checked_path(protected_dir, path, false);
  if (!cp) return fail(cp.error());
  auto parts = path_components(path);
  if (parts.empty()) return fail("expected an installation directory below the volume root");
  InstallDir dir;
  auto root = open_root();
  if (!root) return fail(root.error());
  auto root_id = require_dir_identity(root->get());
  if (!root_id) return fail(root_id.error());
  dir.parents.emplace_back(std::move(*root), *root_id);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    int parent = dir.parents.back().first.get();
    bool last = k + 1 == parts.size();
    Res<UniqueFd> child = last ? open_child_dir(parent, parts[k], final_disposition, mode)
                               : open_child_dir(parent, parts[k], Disposition::Open, mode);
    // Only missing intermediate levels are created, and only when create_missing_parents is set;
    // the last level follows final_disposition.
    if (!last && !child && child.error().not_found() && create_missing_parents) {
      child = open_child_dir(parent, parts[k], Disposition::Create, mode);
    }
    if (!child) return fail(child.error());
    auto id = require_dir_identity(child->get());
    if (!id) return fail(id.error());
    if (last) {
      dir.fd = std::move(*child);
      dir.id = *id;
    } else {
      dir.parents.emplace_back(std::move(*child), *id);
    }
  }
  dir.checked = std::move(*cp);
  // After opening, the whole path is walked again to confirm each level is still the folder just
  // opened.
  if (auto same = check_dir_unchanged(dir); !same) return fail(same.error());
  return dir;
}

Status check_dir_unchanged(const InstallDir& dir) {
  auto own = dir_identity(dir.fd.get());
  if (!own || *own != dir.id) return fail(std::string(kDirChanged));
  // The path must still lead, level by level and without links, to the same folders.
  auto parts = path_components(dir.path());
  auto cur = open_root();
  if (!cur) return fail(cur.error());
  // parent_differs collects a mismatch at the root or any intermediate folder and is reported only
  // after the last level matched, so a changed final folder is reported in its place.
  bool parent_differs = false;
  if (!dir.parents.empty()) {
    auto root_id = dir_identity(cur->get());
    if (!root_id || *root_id != dir.parents[0].second) parent_differs = true;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    int fd = ::openat(cur->get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (last || dir.parents.empty()) return fail(std::string(last ? kDirChanged : kDirChanged));
      return fail(std::string(kParentChanged));
    }
    UniqueFd next(fd);
    auto id = dir_identity(fd);
    if (last) {
      if (!id || *id != dir.id) return fail(std::string(kDirChanged));
    } else if (!dir.parents.empty() && k + 1 < dir.parents.size()) {
      if (!id || *id != dir.parents[k + 1].second) parent_differs = true;
    }
    *cur = std::move(next);
  }
  if (parent_differs) return fail(std::string(kParentChanged));
  return {};
}

Status rename_in_dir(const InstallDir& dir, SealedFile& file, std::string_view name) {
  // The folder's path is confirmed right before the rename into its descriptor.
  if (auto same = check_dir_unchanged(dir); !same) return same;
  return rename_by_handle(file, name, dir.fd.get());
}

Status remove_dir_if_unchanged(std::string_view protected_dir, std::string_view path, const FileId& expected) {
  auto found = read_dir_identity(protected_dir, path);
  if (!found) return fail(found.error());
  if (!*found) {
    auto meta = metadata_if_exists(path);
    if (!meta) return fail(meta.error());
    // Nothing at the path counts as already removed; something other than a folder there is kept
    // and reported.
    if (!*meta) return {};
    return fail(std::string(kDirKept));
  }
  InstallDir& dir = **found;
  // Only the folder whose FileId equals expected is removed.
  if (dir.id != expected) return fail(std::string(kDirKept));
  struct stat at{};
  struct stat held{};
  if (::fstatat(dir.checked.parent_fd, dir.checked.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(dir.fd.get(), &held) != 0 || !same_inode(at, held)) {
    return fail(std::string(kDirKept));
  }
  faults::step();
  if (::unlinkat(dir.checked.parent_fd, dir.checked.name.c_str(), AT_REMOVEDIR) != 0) {
    // AT_REMOVEDIR removes only an empty folder; a non-empty one is left in place without an
    // error.
    if (errno == ENOTEMPTY || errno == EEXIST) return {};
    return fail_errno(errno);
  }
  return {};
}

Res<std::vector<std::string>> list_names(int dir, const std::function<bool(std::string_view)>& keep) {
  auto copy = dup_fd(dir);
  if (!copy) return fail(copy.error());
  DIR* d = ::fdopendir(copy->get());
  if (!d) return fail_errno(errno);
  // Released only after fdopendir succeeds, so closedir closes the duplicate while the caller's
  // dir stays open.
  copy->release();  // the stream owns it now
  ::rewinddir(d);   // a duplicate shares the position another reader may have moved
  std::vector<std::string> names;
  // errno is cleared before each readdir, so a null return with errno still 0 is the end, and a
  // non-zero errno is a read error.
  for (errno = 0; auto* e = ::readdir(d); errno = 0) {
    std::string_view n = e->d_name;
    // keep, when set, filters the names; an empty keep keeps them all.
    if (n != "." && n != ".." && (!keep || keep(n))) names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail_errno(err);
  return names;
}

}  // namespace tws
