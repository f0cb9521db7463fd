#pragma once
// Whole-file locks with flock() on descriptors opened O_CLOEXEC. A flock belongs to the open file, so two
// opens in one process exclude each other exactly as two processes do, and closing the descriptor is the
// only release. Never mixed with fcntl record locks.
#include <sys/types.h>

#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

enum class LockMode { Shared, Exclusive };
enum class LockWait { Wait, NoWait };

struct LockFileOptions {
  // Refuse a symbolic link as the lock file (O_NOFOLLOW), for files in folders others might write to.
  bool no_follow = false;
  // Mode of a lock file that has to be created (before the umask).
  mode_t create_mode = 0600;
};

// A held lock: the open lock file. Destroying it closes the file and so releases the lock.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  LockMode mode() const { return mode_; }
  int fd() const { return fd_.get(); }

 private:
  friend IoResult<FileLock> lock_file(const std::filesystem::path&, LockMode, LockWait, const LockFileOptions&);
  FileLock(UniqueFd fd, LockMode mode) : fd_(std::move(fd)), mode_(mode) {}

  UniqueFd fd_;
  LockMode mode_;
};

// Opens `path` for reading and writing (created empty when missing, content kept otherwise) and locks it.
// With LockWait::Wait the call blocks until the lock is granted; with NoWait a lock held elsewhere answers
// an error of kind WouldBlock. On every failure the file is closed again.
IoResult<FileLock> lock_file(const std::filesystem::path& path, LockMode mode, LockWait wait,
                             const LockFileOptions& options = {});

}  // namespace tw
