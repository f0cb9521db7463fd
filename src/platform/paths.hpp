#pragma once
// Final paths and the remote-drive question on Linux. The final path is realpath(); a folder "is on a network
// drive" when its file system is NFS, SMB/CIFS, 9P, AFS, another network file system or a FUSE network mount,
// as statfs (and, for FUSE, the mount's type in /proc/self/mountinfo) reports it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/io_error.hpp"

namespace tw {

// realpath() of `path`: absolute, every symbolic link resolved. Errors keep their kind (NotFound for a
// missing component).
IoResult<std::filesystem::path> final_path(const std::filesystem::path& path);

// What statfs and the mount table say about the file system holding a path.
struct FsType {
  std::uint64_t magic = 0;  // statfs f_type
  std::string mount_type;   // the mount's type from /proc/self/mountinfo ("fuse.sshfs"), empty when unknown
};

// The probe that reports the file system of an existing path. Production uses `probe_fs_type`; tests hand in
// their own, since no network file system can be mounted in a test.
using FsTypeProbe = std::function<IoResult<FsType>(const std::filesystem::path&)>;

// statfs of `path`, plus the mount type of its device from /proc/self/mountinfo.
IoResult<FsType> probe_fs_type(const std::filesystem::path& path);

// The classification: true for NFS, SMB/SMB2/CIFS, 9P, AFS/kAFS, Coda, NCP, Ceph, Lustre, OrangeFS, and for
// FUSE when the mount type names a network file system (sshfs, rclone, s3fs, ...).
bool is_network_fs(const FsType& type);

// Whether `path` lies on a network file system. A path that does not exist is judged by its nearest existing
// ancestor, the file system it would be created on; when nothing can be probed the answer is false (like a
// Windows drive that does not exist).
bool is_on_network_fs(const std::filesystem::path& path, const FsTypeProbe& probe);


// Equality of two paths component by component: empty components (doubled or trailing "/") and "." components
// are ignored, nothing is resolved.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tw
