/*
 * Replaces a file's content through a temporary file beside it. PendingFile::create finds a free
 * name, write_all and sync put the bytes on disk, and commit_to renames the file over the target
 * and flushes the folder. replace_file_atomically runs exactly that order. The data is synced
 * before the rename, so the target's name is never moved to bytes that were only in memory. A
 * PendingFile that is destroyed before a successful rename removes its temporary file.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

namespace tw {

namespace {

// Each attempt draws a fresh name. If every one of the 64 attempts meets an existing name, create
// gives up with EEXIST.
constexpr int kNameAttempts = 64;

}  // namespace

std::string random_name_suffix() {
  // There are 62 symbols, and each random byte picks one by remainder: byte 200 gives 200 % 62 =
  // 14, which is 'O'.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> raw{};
  std::size_t filled = 0;
  while (filled < raw.size()) {
    // getrandom may return fewer bytes than asked for, so the loop keeps filling from where it
    // stopped. EINTR only retries.
    ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's source any spread will do: the exclusive create resolves collisions.
      std::random_device device;
      // This overwrites the whole array, including any bytes getrandom had already filled.
      for (auto& byte : raw) byte = static_cast<unsigned char>(device());
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string suffix;
  for (unsigned char byte : raw) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

IoResult<PendingFile> PendingFile::create(const std::filesystem::path& folder, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = folder / (".tmp" + random_name_suffix());
    // O_EXCL makes an existing name fail with EEXIST instead of opening it. O_NOFOLLOW refuses a
    // symbolic link planted at the name.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return PendingFile(UniqueFd(fd), std::move(candidate));
    // Only a collision tries another name. Any other error, such as a missing folder or no
    // permission, ends create at once.
    if (errno != EEXIST) return io_fail_errno(errno);
  }
  return io_fail_errno(EEXIST);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), committed_(other.committed_) {
  other.committed_ = true;  // the moved-from object owns no file any more
}

PendingFile::~PendingFile() {
  // The descriptor is closed before the name is unlinked.
  fd_.reset();
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

IoStatus PendingFile::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may store only part of the buffer. The loop moves `done` forward and writes the rest.
    ssize_t wrote = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

IoStatus PendingFile::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoStatus PendingFile::sync() {
  if (::fsync(fd_.get()) != 0) return io_fail_errno(errno);
  return {};
}

IoStatus PendingFile::rename_to(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return io_fail_errno(errno);
  // The name no longer exists after the rename, so the destructor must not unlink path_.
  committed_ = true;
  fd_.reset();
  return {};
}

IoStatus PendingFile::commit_to(const std::filesystem::path& target) {
  if (auto renamed = rename_to(target); !renamed) return renamed;
  // A bare name such as "notes.json" has an empty parent path, so the current folder "." is
  // flushed.
  return sync_folder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
}

IoStatus sync_folder(const std::filesystem::path& folder) {
  // A folder can only be fsynced through a descriptor opened read-only on it.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_fail_errno(errno);
  if (::fsync(fd.get()) != 0) return io_fail_errno(errno);
  return {};
}

IoStatus replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                 mode_t mode) {
  // The temporary file goes in the target's own folder, so that rename moves it within one file
  // system.
  std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  auto pending = PendingFile::create(folder, mode);
  // If a later step fails, `pending` goes out of scope uncommitted and its destructor removes the
  // temporary file.
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->write_all(bytes); !written) return written;
  if (auto synced = pending->sync(); !synced) return synced;
  return pending->commit_to(target);
}

}  // namespace tw
