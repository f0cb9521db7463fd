#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace tw {

IoResult<std::string> read_whole_file(const std::filesystem::path& path, FollowLinks follow) {
  // Opened without blocking: a FIFO or device in the file's place must not hang the reader (start-up reads
  // registry values and the marker this way). Only a regular file is read.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return io_fail_errno(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return io_fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return io_fail(IoError::invalid_data(path.string() + " is not a regular file"));
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace tw
