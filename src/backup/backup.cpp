#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/portable_copy.hpp"
#include "backup/zip_writer.hpp"
#include "core/sha256.hpp"
#include "data_dir/generations.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

AppError io_error(const IoError& error) { return error.to_app_error(); }

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::span<const std::uint8_t> bytes) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  // 64 lower-case hex digits; empty when OpenSSL could not provide the digest (never matches a row).
  std::string hex() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) return {};
    return hex_lower(std::span(digest.data(), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The archive while it is written: a new file beside the destination, deleted unless it was renamed over it.
class TempArchive {
 public:
  // The name is recorded in the data directory before the file exists, so a process killed while writing
  // leaves a file the next start knows to remove.
  static Result<TempArchive> create(const fs::path& data_dir, const fs::path& folder) {
    for (int attempt = 0; attempt < kTempArchiveNameAttempts; ++attempt) {
      fs::path candidate =
          folder / (std::string(kExportTempPrefix) + random_name_suffix() + std::string(kExportTempSuffix));
      if (auto recorded = record_export_temp(data_dir, candidate); !recorded) return fail(io_error(recorded.error()));
      const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return TempArchive(UniqueFd(fd), data_dir, std::move(candidate));
      const int error = errno;
      forget_export_temp(data_dir, candidate);
      if (error != EEXIST) return fail(AppError::io_errno(error));
    }
    return fail(AppError::io("too many temporary files exist"));
  }

  TempArchive(TempArchive&& other) noexcept
      : fd_(std::move(other.fd_)),
        data_dir_(std::move(other.data_dir_)),
        path_(std::move(other.path_)),
        committed_(std::exchange(other.committed_, true)) {}
  TempArchive& operator=(TempArchive&&) = delete;
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive() {
    fd_.reset();
    if (committed_) return;
    ::unlink(path_.c_str());
    forget_export_temp(data_dir_, path_);
  }

  int fd() const { return fd_.get(); }

  // Flushes the file to the disk, renames it over `target` and flushes the folder, so the rename is durable
  // before this returns.
  Status commit_to(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) return fail(AppError::io_errno(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(AppError::io_errno(errno));
    committed_ = true;
    fd_.reset();
    auto synced = sync_folder(target.parent_path());
    forget_export_temp(data_dir_, path_);
    if (!synced) return fail(io_error(synced.error()));
    return {};
  }

 private:
  TempArchive(UniqueFd fd, fs::path data_dir, fs::path path)
      : fd_(std::move(fd)), data_dir_(std::move(data_dir)), path_(std::move(path)) {}
  UniqueFd fd_;
  fs::path data_dir_;
  fs::path path_;
  bool committed_ = false;
};

// A system failure on one source file, naming the file: a missing attachment must be findable.
AppError source_error(int error_number, const fs::path& source) {
  return io_error_with_path(IoError::from_errno(error_number), source).to_app_error();
}

// Bytes handed from the copying thread to the hashing one at a time: large enough that the hand-over costs
// nothing next to the hashing, small enough for the memory bound.
constexpr std::size_t kStreamBatch = 1u << 20;

// The SHA-256 of a member on a thread of its own while the copying thread computes the CRC-32 and writes the
// same bytes (inline when no thread can be started). It owns the two buffers the copy alternates between: the
// one being hashed is never refilled before its hashing ended.
class MemberHasher {
 public:
  MemberHasher() : buffers_{std::vector<std::uint8_t>(kStreamBatch), std::vector<std::uint8_t>(kStreamBatch)} {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  MemberHasher(const MemberHasher&) = delete;
  MemberHasher& operator=(const MemberHasher&) = delete;
  ~MemberHasher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::span<std::uint8_t> buffer(int index) { return buffers_[index]; }

  // A new member: waits for the last hand-over of any earlier one.
  void begin() {
    wait_idle();
    digest_ = Sha256Stream();
  }

  // Hands `bytes` (inside one of the buffers) over, once the previous hand-over is hashed.
  void add(std::span<const std::uint8_t> bytes) {
    if (!thread_.joinable()) {
      digest_.update(bytes);
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty(); });
    pending_ = bytes;
    changed_.notify_all();
  }

  std::string hex() {
    wait_idle();
    return digest_.hex();
  }

 private:
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty(); });
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      const std::span<const std::uint8_t> bytes = pending_;
      lock.unlock();
      digest_.update(bytes);
      lock.lock();
      pending_ = {};
      changed_.notify_all();
    }
  }

  std::array<std::vector<std::uint8_t>, 2> buffers_;
  Sha256Stream digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> pending_;  // empty when the thread is idle
  bool stopping_ = false;
  std::thread thread_;
};

// Streams one file into a new stored member: the hasher hashes each batch while this thread writes it.
Result<BackupFile> add_zip_member(StoredZipWriter& zip, MemberHasher& hasher, const fs::path& source,
                                  std::string_view name) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) return fail(source_error(errno, source));
  // Folders and links are refused; so are pipes and devices, whose reads might never end.
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("backup source is not a regular file"));
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(source_error(errno, source));
  if (::fstat(fd.get(), &st) != 0) return fail(source_error(errno, source));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("backup source is not a regular file"));

  if (auto begun = zip.begin_member(name, static_cast<std::uint64_t>(st.st_size)); !begun) {
    return fail(io_error(begun.error()));
  }
  hasher.begin();
  std::uint64_t count = 0;
  int next = 0;
  for (;;) {
    // Never the buffer handed over last: the hasher may still be reading it.
    const std::span<std::uint8_t> buffer = hasher.buffer(next);
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(source_error(errno, source));
    }
    if (got == 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(got));
    hasher.add(chunk);
    if (auto written = zip.write(chunk); !written) return fail(io_error(written.error()));
    count += chunk.size();
    next ^= 1;
  }
  if (auto ended = zip.end_member(); !ended) return fail(io_error(ended.error()));
  return BackupFile{std::string(name), count, hasher.hex()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The portable snapshot of the live journal in `snapshot_file`, written once. A journal with synchronisation
// state gets a portable copy (backup/portable_copy.hpp): its tables filled from the live file, so neither the
// synchronisation objects nor the outbox's "sqlite_sequence" are ever in it. One of the portable schema already
// is copied whole by VACUUM INTO and loses its device identity; the checkpoint leaves everything in the main file.
Status write_snapshot(sql::Connection& live, const fs::path& snapshot_file) {
  auto version = read_user_version(live);
  if (!version) return fail(std::move(version.error()));
  if (*version >= kFirstStrippedSchemaVersion && *version <= kLastStrippedSchemaVersion) {
    const char* live_file = sqlite3_db_filename(live.handle(), "main");
    if (live_file == nullptr || *live_file == '\0') return fail(AppError::database("the journal has no file"));
    return write_portable_copy(live_file, snapshot_file);
  }
  if (auto copied = vacuum_live_into(live, snapshot_file); !copied) return copied;
  auto conn = sql::Connection::open(snapshot_file);
  if (!conn) return fail(std::move(conn.error()));
  // A scratch file: a crash leaves nothing to recover here, and the archive is flushed as a whole.
  if (auto unsynced = conn->exec("PRAGMA synchronous = OFF;"); !unsynced) return unsynced;
  if (auto scrubbed = scrub_device_identity(*conn); !scrubbed) return scrubbed;
  return conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace

Status vacuum_live_into(sql::Connection& live, const fs::path& snapshot_file) {
  // VACUUM INTO flushes its new file at the live connection's synchronous level. The copy is scratch (the
  // archive is what gets flushed), so that level is off while the copy is written and set back before anything
  // else runs on the live connection; the live file itself is never written here.
  auto level = sql::query_int(live, "PRAGMA main.synchronous");
  if (!level) return fail(std::move(level.error()));
  if (auto off = live.exec("PRAGMA main.synchronous = OFF;"); !off) return off;
  Status copied;
  if (auto vacuum = sql::query(live, "VACUUM INTO ?1", snapshot_file.string()); vacuum) {
    copied = vacuum->run();
  } else {
    copied = fail(std::move(vacuum.error()));
  }
  auto restored = live.exec("PRAGMA main.synchronous = " + std::to_string(*level) + ";");
  if (!copied) return copied;
  return restored;
}

Result<BackupInspection> write_backup(const fs::path& data_dir, ConnectionSlot& live, const fs::path& destination,
                                      std::string_view app_version, const Clock& clock) {
  // Declared first, so it is removed last: after every connection to the snapshot closed.
  auto scratch = create_generation_dir(data_dir, clock);
  if (!scratch) return fail(io_error(scratch.error()));
  const fs::path snapshot_file = scratch->path() / kSnapshotMemberName;
  if (auto written = write_snapshot(live.conn, snapshot_file); !written) return fail(written.error());

  auto snapshot = open_snapshot_readonly(snapshot_file);
  if (!snapshot) return fail(std::move(snapshot.error()));
  auto contents = snapshot_contents(*snapshot);
  if (!contents) return fail(std::move(contents.error()));

  auto archive = TempArchive::create(data_dir, destination.parent_path());
  if (!archive) return fail(std::move(archive.error()));
  StoredZipWriter zip(archive->fd());

  BackupManifest manifest;
  manifest.app_version = std::string(app_version);
  MemberHasher hasher;
  auto snapshot_member = add_zip_member(zip, hasher, snapshot_file, kSnapshotMemberName);
  if (!snapshot_member) return fail(std::move(snapshot_member.error()));
  manifest.files.push_back(std::move(*snapshot_member));

  const fs::path attachments_dir = live.attachments_dir();
  for (const auto& [file_name, row] : contents->attachments) {
    auto member = add_zip_member(zip, hasher, attachments_dir / file_name, attachment_member_name(file_name));
    if (!member) return fail(std::move(member.error()));
    if (member->size_bytes != row.size_bytes || member->sha256 != row.sha256) {
      return fail(AppError::io("a stored attachment failed its integrity check"));
    }
    manifest.files.push_back(std::move(*member));
  }

  auto schema_version = read_user_version(*snapshot);
  if (!schema_version) return fail(std::move(schema_version.error()));
  manifest.schema_version = *schema_version;
  const std::int64_t now = clock.now_unix_ms();
  manifest.exported_at = now < 0 ? 0 : now;
  manifest.entry_count = contents->entry_count;
  manifest.attachment_count = contents->attachments.size();

  auto manifest_text = manifest_json_text(manifest);
  if (!manifest_text) return fail(std::move(manifest_text.error()));
  if (manifest_text->size() > kManifestSizeLimit) {
    return fail(AppError::io("backup manifest exceeds its size limit"));
  }
  std::string manifest_sha256 = sha256_hex(*manifest_text);

  if (auto added = zip.add_member(kManifestMemberName, as_bytes(*manifest_text)); !added) {
    return fail(io_error(added.error()));
  }
  if (auto added = zip.add_member(kManifestDigestMemberName, as_bytes(manifest_sha256)); !added) {
    return fail(io_error(added.error()));
  }
  if (auto finished = zip.finish(); !finished) return fail(io_error(finished.error()));
  if (auto committed = archive->commit_to(destination); !committed) return fail(committed.error());

  return BackupInspection{std::move(manifest), std::move(manifest_sha256)};
}

}  // namespace tw
