#pragma once
// The guarded file layer: every file and folder operation of the setup program goes through it.
//
// - Paths are walked one component at a time from "/" with openat(O_NOFOLLOW|O_DIRECTORY); every existing
//   ancestor is held open (pinned) and the target is opened, created, renamed or deleted relative to the pinned
//   parent, so a link planted anywhere on the way is refused and a folder swapped after the check cannot
//   redirect the operation. Relative paths, ".." components and the protected folder (and all below it) are
//   refused.
// - Files are identified by device and inode plus the birth time (a second half that differs when an inode
//   number is reused), and sealed with their SHA-256. Linux has no sharing modes, so an open descriptor does not
//   keep other programs from writing, renaming or deleting: every rename and deletion therefore checks that the
//   name still refers to the descriptor's file and that the file still matches its seal, right before it acts.
// - Renames never replace (renameat2 with RENAME_NOREPLACE). Folders are opened level by level and compared
//   by identity, down the whole path, before anything moves into them or they are removed.
// - Read-only, hidden and system attributes live in the extended attribute "user.tarnwick.attrs" (a comma
//   list). The owner marker is created 0400 (owner may read and delete, nobody may write) with "hidden,system",
//   the attribute set while the file is still writable.
//   On a file system that keeps no user attributes at all, the attributes are left out and not asked for.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "unique_fd.hpp"

namespace tws {

struct FileId {
  std::uint64_t volume = 0;           // st_dev
  std::array<std::uint8_t, 16> id{};  // inode (8 bytes LE), birth seconds (4 LE), birth nanoseconds (4 LE)
  bool operator==(const FileId&) const = default;
};
// 24 bytes: volume as 8 bytes little-endian, then the 16 id bytes.
std::array<std::uint8_t, 24> file_id_bytes(const FileId& id);
FileId file_id_from_bytes(const std::uint8_t* bytes24);

struct Seal {
  std::string sha256;
  std::uint32_t volume = 0;  // low 32 bits of st_dev
  std::uint64_t index = 0;   // st_ino
  std::optional<FileId> file_id;
  bool operator==(const Seal&) const = default;
};

struct CheckedPath {
  std::string path;                  // normalised absolute path
  std::vector<UniqueFd> ancestors;   // pinned existing ancestors, "/" first
  int parent_fd = -1;                // the pinned direct parent, -1 when it does not exist
  std::string name;                  // the final name
};

// An open, sealed regular file and where it is now (its folder and name), so it can be renamed or deleted
// without a new look-up of a path.
struct SealedFile {
  UniqueFd fd;
  Seal seal;
  UniqueFd dir;
  std::string name;
};

struct InstallDir {
  CheckedPath checked;
  std::vector<std::pair<UniqueFd, FileId>> parents;  // "/" down to the immediate parent; may be empty
  UniqueFd fd;
  FileId id;
  const std::string& path() const { return checked.path; }
};

enum class Disposition { Open, Create, OpenIf };

inline constexpr std::string_view kRefuseRelative =
    "expected an absolute path without relative components or alternate streams";
inline constexpr std::string_view kRefuseUnsafeAncestor = "installation path has an unsafe ancestor";
inline constexpr std::string_view kRefuseRedirected = "installation path has a redirected ancestor";
inline constexpr std::string_view kRefuseTargetLink = "installation target is a reparse point";
inline constexpr std::string_view kRefuseProtected = "the journal directory and its contents are protected";
inline constexpr std::string_view kRefuseIrregular = "expected a writable regular file with exactly one link";
inline constexpr std::string_view kRefuseDir = "expected an ordinary installation directory";
inline constexpr std::string_view kDirChanged = "安装目录已变更。";
inline constexpr std::string_view kParentChanged = "安装目录或它的父目录已变更。";
inline constexpr std::string_view kDirKept = "安装目录身份已变更，目录已保留。";

// Path checks.
Res<CheckedPath> open_checked_path(std::string_view protected_dir, std::string_view path, bool final);
Res<CheckedPath> validate_install_dir(std::string_view protected_dir, std::string_view path, bool parent_only);
Res<std::string> normalize_path(std::string_view path);
// Component by component; the comparison ignores ASCII letter case, so it refuses rather than grants.
bool path_starts_with(std::string_view path, std::string_view prefix);
Res<std::optional<struct stat>> metadata_if_exists(std::string_view path);
bool inside_maintenance_dir(std::string_view path);
bool on_network_file_system(std::string_view path);  // probes the nearest existing ancestor

// Files.
Res<struct stat> check_regular_file(int fd);
Res<FileId> read_file_id(int fd);
Res<Seal> seal_file(int fd);
Res<SealedFile> seal_path(std::string_view protected_dir, std::string_view path);
bool seal_matches(const Seal& current, const Seal& recorded);
Res<SealedFile> stage_write(std::string_view protected_dir, std::string_view path, std::string_view bytes,
                            mode_t mode = 0644);
Res<SealedFile> stage_copy_file(std::string_view protected_dir, std::string_view path, int source_fd,
                                mode_t mode);
Res<SealedFile> create_owner_marker(std::string_view protected_dir, std::string_view path, std::string_view bytes);
Status verify_owner_marker_protection(int fd);
Res<std::string> read_install_metadata(SealedFile& file);
Status delete_verified(SealedFile file, std::string_view protected_dir, std::string_view path);
Status rename_by_handle(SealedFile& file, std::string_view new_name, int dir_fd);
Status rename_to_checked_path(SealedFile& file, std::string_view protected_dir, std::string_view path);
Res<UniqueFd> open_append_file(std::string_view protected_dir, std::string_view path);
Status set_attributes(int fd, std::string_view attrs);  // "hidden,system", "readonly", ...

// Folders.
Res<std::optional<InstallDir>> read_dir_identity(std::string_view protected_dir, std::string_view path);
Res<InstallDir> open_install_dir(std::string_view protected_dir, std::string_view path, bool create_missing_parents,
                                 Disposition final_disposition, mode_t mode = 0755);
Status check_dir_unchanged(const InstallDir& dir);
Status rename_in_dir(const InstallDir& dir, SealedFile& file, std::string_view name);
Status remove_dir_if_unchanged(std::string_view protected_dir, std::string_view path, const FileId& expected);
std::optional<FileId> dir_identity(int fd);
Res<FileId> require_dir_identity(int fd);
Res<UniqueFd> open_child_dir(int parent_fd, std::string_view name, Disposition disposition, mode_t mode = 0755);
// The names in the folder open as `dir` ("." and ".." left out) that `keep` accepts, all when it is empty. Read
// from the start through a duplicate of the descriptor: `dir` stays open and usable.
Res<std::vector<std::string>> list_names(int dir, const std::function<bool(std::string_view)>& keep = {});

}  // namespace tws
