/*
 * Names stored attachment files, checks such names, and does the POSIX file I/O behind them. The
 * two stored-file readers refuse any name the check rejects before joining it to the folder.
 * Reading opens the file, confirms it is a regular file with fstat on the opened descriptor, then
 * reads in 64 KiB chunks up to a cap. Writing goes part file, fsync, close, rename, folder sync,
 * in that order.
 */
#include "journal/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace {

// The only extensions accepted, compared exactly, so "PNG" or "jpeg" is refused.
constexpr std::array<std::string_view, 7> kExtensions = {"png", "jpg", "gif", "webp", "bmp", "heic", "avif"};
// Length of a canonical UUID text: 32 hex digits and four hyphens, so the dot must sit at index
// 36.
constexpr std::size_t kUuidTextLength = 36;

}  // namespace

std::string attachment_file_name(std::string_view id, std::string_view extension) {
  return std::string(id) + "." + std::string(extension);
}

std::string attachment_part_name(std::string_view id) { return std::string(id) + ".part"; }

bool is_attachment_file_name(std::string_view name) {
  // `<=` demands at least one byte after the dot: the 37-byte name "<uuid>." fails here.
  if (name.size() <= kUuidTextLength + 1 || name[kUuidTextLength] != '.') return false;
  if (!is_canonical_uuid(name.substr(0, kUuidTextLength))) return false;
  const std::string_view extension = name.substr(kUuidTextLength + 1);
  for (std::string_view known : kExtensions) {
    if (extension == known) return true;
  }
  return false;
}

namespace {

// Reads up to `limit` + 1 bytes of a regular file into any contiguous byte buffer.
template <class Buffer>
IoResult<Buffer> read_regular(const std::filesystem::path& path, FollowLinks follow, std::uint64_t limit) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return io_fail_errno(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_fail_errno(errno);
  if (!S_ISREG(info.st_mode)) return io_fail(IoError::invalid_input("not a regular file"));

  // One byte past the limit lets a caller tell "at the limit" from "over it": with limit 10, a
  // 20-byte file yields 11 bytes. UINT64_MAX is kept as it is, because adding one would wrap to
  // zero.
  const std::uint64_t wanted = limit == UINT64_MAX ? limit : limit + 1;
  const auto expected = static_cast<std::uint64_t>(info.st_size);
  Buffer content;
  // Reserves the smaller of the fstat size and the cap. The loop stops on end of file, not on that
  // size, so a file that changed length since fstat is read as it now is.
  content.reserve(static_cast<std::size_t>(expected < wanted ? expected : wanted));
  std::array<char, 64 * 1024> chunk{};
  while (content.size() < wanted) {
    const std::uint64_t room = wanted - content.size();
    const std::size_t ask = room < chunk.size() ? static_cast<std::size_t>(room) : chunk.size();
    const ssize_t got = ::read(fd.get(), chunk.data(), ask);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (got == 0) break;
    content.insert(content.end(), chunk.begin(), chunk.begin() + got);
  }
  return content;
}

}  // namespace

IoResult<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, FollowLinks follow,
                                                      std::uint64_t limit) {
  return read_regular<std::vector<std::uint8_t>>(path, follow, limit);
}

IoResult<std::string> read_stored_attachment_file(const std::filesystem::path& attachments_dir,
                                                  std::string_view file_name) {
  if (!is_attachment_file_name(file_name)) return io_fail(IoError::invalid_data("not an attachment file name"));
  // UINT64_MAX means no cap, so the whole file is read.
  return read_regular<std::string>(attachments_dir / file_name, FollowLinks::No, UINT64_MAX);
}

IoResult<OpenedFile> open_stored_attachment_file(const std::filesystem::path& attachments_dir,
                                                 std::string_view file_name) {
  if (!is_attachment_file_name(file_name)) return io_fail(IoError::invalid_data("not an attachment file name"));
  const std::filesystem::path path = attachments_dir / file_name;
  // The size comes from the opened descriptor, so it belongs to the very file handed out.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return io_fail_errno(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_fail_errno(errno);
  if (!S_ISREG(info.st_mode)) return io_fail(IoError::invalid_input("not a regular file"));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

IoStatus write_attachment_file(const std::filesystem::path& part_path, const std::filesystem::path& final_path,
                               std::span<const std::uint8_t> bytes) {
  {
    // O_EXCL makes a leftover part file fail the write instead of being truncated and reused.
    UniqueFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return io_fail_errno(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Short writes resume from `done`; EINTR retries the same call.
      const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return io_fail_errno(errno);
      }
      done += static_cast<std::size_t>(wrote);
    }
    // Flushed before the rename, so the final name never points at content still unwritten.
    if (::fsync(fd.get()) != 0) return io_fail_errno(errno);
    // A failing close can report a write the kernel could not finish.
    if (::close(fd.release()) != 0) return io_fail_errno(errno);
  }
  // The rename replaces `final_path` in one step, which needs the part file in the same folder.
  if (::rename(part_path.c_str(), final_path.c_str()) != 0) return io_fail_errno(errno);
  return sync_folder(final_path.parent_path());
}

}  // namespace tw
