#pragma once
// "Flush and replace in one step": new content goes to a temporary file in the target's folder, is flushed
// to the disk, renamed over the target and the folder is flushed, so a reader sees the old content or the new
// one, never a part. The temporary file is named ".tmp" followed by six random letters or digits and is
// created exclusively (O_CREAT|O_EXCL, another name on a collision); it is removed unless it was committed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

class PendingFile {
 public:
  // Creates the temporary file in `folder` with `mode` (before the umask).
  static IoResult<PendingFile> create(const std::filesystem::path& folder, mode_t mode = 0600);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Closes the file and removes it unless `commit_to` succeeded.
  ~PendingFile();

  const std::filesystem::path& path() const { return path_; }

  IoStatus write_all(std::span<const std::uint8_t> bytes);
  IoStatus write_all(std::string_view text);
  // fsync of the file's data and metadata.
  IoStatus sync();
  // Renames the file over `target` (same folder) and flushes the folder. When only the folder flush fails
  // the target already holds the new content; the error is still returned.
  IoStatus commit_to(const std::filesystem::path& target);
  // The rename alone; the caller flushes the folder.
  IoStatus rename_to(const std::filesystem::path& target);

 private:
  PendingFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// The whole sequence: temporary file in the target's folder, write, fsync, rename, fsync the folder.
IoStatus replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                 mode_t mode = 0600);

// fsync of a folder, so that a rename or creation inside it is durable.
IoStatus sync_folder(const std::filesystem::path& folder);

// Six random ASCII letters or digits.
std::string random_name_suffix();

}  // namespace tw
