/*
 * Opens the file before locking it. Because the descriptor lives in a UniqueFd, every failure
 * return closes it.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tw {

IoResult<FileLock> lock_file(const std::filesystem::path& path, LockMode mode, LockWait wait,
                             const LockFileOptions& options) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags, options.create_mode));
  if (!fd) return io_fail_errno(errno);
  int operation = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  if (wait == LockWait::NoWait) operation |= LOCK_NB;
  // A signal that interrupts a waiting flock only retries. With LOCK_NB, a lock held elsewhere
  // fails with EWOULDBLOCK.
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    return io_fail_errno(errno);
  }
  return FileLock(std::move(fd), mode);
}

}  // namespace tw
