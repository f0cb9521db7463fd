#include "db/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "data_dir/generations.hpp"
#include "data_dir/interrupted_exports.hpp"
#include "platform/paths.hpp"

namespace tw {

namespace {

constexpr std::size_t kIdleLockFiles = 4;

IoResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return io_fail_errno(errno);
  return fd;
}

}  // namespace

StorageLock::StorageLock(StorageLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      mode_(other.mode_),
      files_(std::exchange(other.files_, nullptr)),
      file_epoch_(other.file_epoch_),
      folder_epoch_(other.folder_epoch_) {}

StorageLock::~StorageLock() {
  if (!fd_ || files_ == nullptr) return;  // closing the file releases its lock
  if (::flock(fd_.get(), LOCK_UN) == 0) files_->give_back(std::move(fd_), file_epoch_);
}

IoResult<StorageLockFiles::Taken> StorageLockFiles::take(std::uint64_t current_epoch) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      return Taken{std::move(idle.fd), idle.epoch};
    }
  }
  auto fd = open_lock_file(path_);
  if (!fd) return io_fail(std::move(fd.error()));
  return Taken{std::move(*fd), current_epoch};
}

void StorageLockFiles::give_back(UniqueFd fd, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kIdleLockFiles) idle_.push_back(Idle{std::move(fd), epoch});
}

Result<StorageLock> acquire_storage_lock(const std::filesystem::path& data_dir, bool exclusive) {
  const LockMode mode = exclusive ? LockMode::Exclusive : LockMode::Shared;
  auto fd = open_lock_file(data_dir / kStorageLockFileName);
  if (!fd) return fail(fd.error().to_app_error());
  while (::flock(fd->get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno).to_app_error());
  }
  return StorageLock(std::move(*fd), mode, nullptr);
}

Db::Db(std::filesystem::path data_dir, ConnectionSlot slot)
    : data_dir_(std::move(data_dir)), lock_files_(data_dir_ / kStorageLockFileName), slot_(std::move(slot)) {
  watch_.watch(0, data_dir_);
}

Db::FolderEpochs Db::look_at_folders() {
  std::lock_guard lock(watch_mutex_);
  const FolderWatch::Look seen = watch_.look();
  if (seen.any) {
    ++epochs_.folders;
    const bool lock_file = seen.names.empty() || std::ranges::any_of(seen.names, [](const std::string& name) {
      return name.empty() || name == kStorageLockFileName;
    });
    if (lock_file) lock_file_epoch_.store(++epochs_.lock_file);
  }
  return epochs_;
}

Result<StorageLock> Db::acquire_storage_lock(bool exclusive) {
  for (;;) {
    auto taken = lock_files_.take(lock_file_epoch_.load());
    if (!taken) return fail(taken.error().to_app_error());
    while (::flock(taken->fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return fail(IoError::from_errno(errno).to_app_error());
    }
    const FolderEpochs seen = look_at_folders();
    if (taken->epoch != seen.lock_file) {
      // The lock file may have been unlinked since this descriptor was last known good: a lock on a file that
      // nobody else opens excludes nobody.
      struct stat st {};
      if (::fstat(taken->fd.get(), &st) != 0 || st.st_nlink == 0) continue;  // closing the descriptor unlocks it
      taken->epoch = seen.lock_file;
    }
    return StorageLock(std::move(taken->fd), exclusive ? LockMode::Exclusive : LockMode::Shared, &lock_files_,
                       taken->epoch, seen.folders);
  }
}

ConnectionGuard::ConnectionGuard(Db& db, std::unique_lock<std::mutex> lock)
    : db_(&db), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

ConnectionGuard::~ConnectionGuard() {
  // Set before `lock_` unlocks, so the next holder already sees it.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) db_->poisoned_.store(true);
}

Status ensure_not_migrating(const Db& db) {
  if (db.migrating()) return fail(AppError::conflict("正在迁移数据目录或等待重启，请稍后再试。"));
  return {};
}

Result<ConnectionGuard> lock_connection_at(Db& db, std::uint64_t folder_epoch) {
  std::unique_lock lock(db.mutex_);
  if (db.poisoned_.load()) return fail(AppError::internal("db mutex poisoned"));
  // Nothing in the watched folders changed since the last full check: the marker and the generation are the
  // ones it found.
  if (db.verified_at_ == folder_epoch) return ConnectionGuard(db, std::move(lock));
  db.verified_at_.reset();
  auto active = active_generation_dir(db.data_dir_);
  if (!active) return fail(active.error());
  if (!same_path_components(*active, db.slot_.generation_dir)) {
    auto reopened = open_database(*active, false);
    if (!reopened) return fail(reopened.error());
    db.slot_ = std::move(*reopened);  // closes the previous connection
  }
  if (same_path_components(db.watched_generation_, db.slot_.generation_dir)) {
    db.verified_at_ = folder_epoch;
  } else {
    // A newly watched folder may have changed before its watch began: the next operation checks once more.
    std::lock_guard watch_lock(db.watch_mutex_);
    if (same_path_components(db.slot_.generation_dir, db.data_dir_)) {
      db.watch_.unwatch(1);
    } else {
      db.watch_.watch(1, db.slot_.generation_dir);
    }
    db.watched_generation_ = db.slot_.generation_dir;
  }
  return ConnectionGuard(db, std::move(lock));
}

Result<ConnectionGuard> lock_connection(Db& db) { return lock_connection_at(db, db.look_at_folders().folders); }

Result<ConnectionGuard> lock_connection(Db& db, const StorageLock& lock) {
  if (!lock.folder_epoch()) return lock_connection(db);
  return lock_connection_at(db, *lock.folder_epoch());
}

Result<std::unique_ptr<Db>> open_storage(const std::filesystem::path& data_dir) {
  auto resolved = final_path(data_dir);
  if (!resolved) return fail(resolved.error().to_app_error());
  auto lock = acquire_storage_lock(*resolved, true);
  if (!lock) return fail(lock.error());
  auto active = active_generation_dir(*resolved);
  if (!active) return fail(active.error());
  auto opened = open_database(*active, true);
  if (!opened) return fail(opened.error());
  remove_retired_data(*resolved, *active);
  // A restore interrupted while it wrote its safety backup leaves that backup's temporary file behind.
  remove_interrupted_exports(*resolved / std::string(kRestoreSnapshotsDirName));
  // An export cut off the same way left its temporary archive wherever it was writing.
  remove_recorded_export_temps(*resolved);
  return std::make_unique<Db>(*resolved, std::move(*opened));
}

}  // namespace tw
