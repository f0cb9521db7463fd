#include "platform/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace tw {

IoResult<std::string> read_whole_file(const std::filesystem::path& path, FollowLinks follow) {
  const int flags = O_RDONLY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return io_fail_errno(errno);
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
