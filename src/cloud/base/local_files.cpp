/*
 * Reads and writes the private cloud folder's files with every failure reported only as the IO
 * error. `read_cloud_file` and `write_private_file` are the shared size-limited reader and the
 * atomic writer; the settings and session helpers serialise through them, and the session path
 * seals the text with the `SessionProtector` before writing and unseals it after reading. Buffers
 * holding session bytes are wiped on the paths shown.
 */
#include "cloud/base/local_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/base/secret.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace {

std::unexpected<CloudError> io_error() { return cloud_fail(CloudErrorCode::Io); }

}  // namespace

CloudResult<std::optional<std::vector<std::uint8_t>>> read_cloud_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return io_error();
  }
  // One byte over the limit is allocated so that a file larger than the limit fills the buffer
  // completely and is caught below, without reading the whole file.
  std::vector<std::uint8_t> bytes(kCloudFileLimit + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // An interrupted read is retried without counting it as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe_bytes(bytes);
      return io_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only true when the extra byte was read, i.e. the file holds at least 131073 bytes.
  if (got > kCloudFileLimit) {
    wipe_bytes(bytes);
    return io_error();
  }
  bytes.resize(got);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

CloudStatusResult write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // Checked before the temporary file exists, so an oversized write touches nothing on disk.
  if (bytes.size() > kCloudFileLimit) return io_error();
  auto pending = PendingFile::create(file.parent_path(), 0600);
  if (!pending) return io_error();
  // The short-circuit order matters: the rename over the target happens only after every byte is
  // written and flushed.
  if (!pending->write_all(bytes) || !pending->sync() || !pending->commit_to(file)) return io_error();
  return {};
}

CloudStatusResult save_cloud_settings(const std::filesystem::path& dir, const Settings& settings) {
  const std::string text = settings_text(settings);
  return write_private_file(dir / kSettingsFileName,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

CloudStatusResult save_session_file(const std::filesystem::path& dir, const SessionProtector& protector,
                                    const Session* session) {
  const auto file = dir / kSessionFileName;
  if (session == nullptr) {
    // A session file that is already gone is not an error.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return io_error();
    return {};
  }
  WipedString plain(session_text(*session));
  // Refused before sealing, so no oversized sealed copy is made.
  if (plain.get().size() > kCloudFileLimit) return io_error();
  auto sealed = protector.protect(plain.get());
  if (!sealed) return io_error();
  auto written = write_private_file(file, *sealed);
  // The sealed bytes are wiped whether the write succeeded or not, and the write result is
  // returned afterwards.
  wipe_bytes(*sealed);
  return written;
}

SessionRead read_session_file(const std::filesystem::path& dir, const SessionProtector& protector) {
  SessionRead out;
  auto bytes = read_cloud_file(dir / kSessionFileName);
  // Any IO failure, including an oversized file, reads as unreadable rather than as no session.
  if (!bytes) {
    out.unreadable = true;
    return out;
  }
  // A missing file is neither a session nor unreadable.
  if (!bytes->has_value()) return out;
  auto plain = protector.unprotect(**bytes);
  if (!plain) {
    out.unreadable = true;
    return out;
  }
  out.session = parse_session(*plain);
  wipe_string(*plain);
  // Text that unseals but does not parse as a Session is also unreadable.
  out.unreadable = !out.session.has_value();
  return out;
}

}  // namespace tw
