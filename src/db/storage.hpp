#pragma once
// What keeps the actors on one data directory apart, and the one order in which every storage operation takes
// it (released in reverse):
//   1. cloud operations only: the Cloud async lock;
//   2. `acquire_storage_lock` on `Db::data_dir()`: shared for commands, the attachment scheme, backup inspection
//      and cloud steps; exclusive for start-up, backup export, restore, the directory move and the first
//      import's safety snapshot;
//   3. `ensure_not_migrating` (every operation but the directory move, which set the flag itself);
//   4. `lock_connection` (every operation that uses the database);
//   5. the SQL work in its transaction, then file removals after the commit.
// Nobody waits for the storage lock while holding the Db mutex or a transaction, so the two cannot deadlock.
// Every lock here is a guard: releasing the guard is the only unlock.
#include <atomic>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/connection.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder_watch.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

inline constexpr std::string_view kStorageLockFileName = ".tw-storage.lock";

// The active folder whose database is open (the data directory itself in the root layout, else the generation
// folder) and its connection.
using ConnectionSlot = OpenDatabase;

class StorageLockFiles;

// A held storage lock: an open ".tw-storage.lock" locked in one mode. Destroying it releases the lock: a lock
// taken through `Db` unlocks its descriptor and hands it back to the `Db` for the next operation; any other
// closes the file.
class StorageLock {
 public:
  StorageLock(StorageLock&& other) noexcept;
  StorageLock& operator=(StorageLock&&) = delete;
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;
  ~StorageLock();

  bool exclusive() const { return mode_ == LockMode::Exclusive; }
  // For a lock taken through `Db`: the count of folder changes `Db` had seen once the lock was granted.
  std::optional<std::uint64_t> folder_epoch() const { return folder_epoch_; }

 private:
  friend Result<StorageLock> acquire_storage_lock(const std::filesystem::path&, bool);
  friend class Db;
  StorageLock(UniqueFd fd, LockMode mode, StorageLockFiles* files, std::uint64_t file_epoch = 0,
              std::optional<std::uint64_t> folder_epoch = std::nullopt)
      : fd_(std::move(fd)), mode_(mode), files_(files), file_epoch_(file_epoch), folder_epoch_(folder_epoch) {}
  UniqueFd fd_;
  LockMode mode_;
  StorageLockFiles* files_;  // where the descriptor goes back to, or none
  std::uint64_t file_epoch_;  // the lock-file epoch at which the descriptor was known to name the lock file
  std::optional<std::uint64_t> folder_epoch_;
};

// Open descriptors of a data directory's lock file that no operation holds. Each operation locks a descriptor of
// its own, so two operations of this process exclude each other exactly like two processes; only the open and
// close of the file are saved.
class StorageLockFiles {
 public:
  explicit StorageLockFiles(std::filesystem::path path) : path_(std::move(path)) {}
  // A descriptor and the lock-file epoch (see `Db`) at which it was known to name the lock file.
  struct Taken {
    UniqueFd fd;
    std::uint64_t epoch = 0;
  };
  // An idle descriptor, or the path opened anew (known good at `current_epoch`).
  IoResult<Taken> take(std::uint64_t current_epoch);
  // An unlocked descriptor back; beyond a few idle ones it is closed.
  void give_back(UniqueFd fd, std::uint64_t epoch);

 private:
  struct Idle {
    UniqueFd fd;
    std::uint64_t epoch;
  };
  std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

// Opens (creating it empty when missing; never written, truncated or deleted) the lock file of `data_dir` and
// waits without a time limit until the lock of the requested mode is granted. Two operations of this process
// conflict exactly like two processes. IO when the file cannot be opened or the lock call fails.
Result<StorageLock> acquire_storage_lock(const std::filesystem::path& data_dir, bool exclusive);

class ConnectionGuard;

// The storage state, built once by `open_storage` and shared until the process ends.
class Db {
 public:
  Db(std::filesystem::path data_dir, ConnectionSlot slot);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The data directory's final path; every lock file, marker and generation path derives from it.
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The move-pending flag. `set_migrating` is the directory move's atomic swap: it answers the previous value,
  // so a move that gets true back must refuse to start. `clear_migrating` undoes a failed move; after a
  // successful one the flag stays set until the restart.
  bool migrating() const { return migrating_.load(); }
  bool set_migrating() { return migrating_.exchange(true); }
  void clear_migrating() { migrating_.store(false); }

  // True once a holder of the connection guard ended abnormally; every later `lock_connection` fails.
  bool poisoned() const { return poisoned_.load(); }

  // `acquire_storage_lock` on this data directory with a descriptor of the lock file kept open between
  // operations. Same modes, waits and errors. Once granted it looks at the folder watch: a descriptor whose file
  // may have been unlinked meanwhile is checked, and if so unlocked, closed and the path locked anew, so a lock
  // always lies on the file that others open.
  Result<StorageLock> acquire_storage_lock(bool exclusive);

 private:
  friend class ConnectionGuard;
  friend Result<ConnectionGuard> lock_connection(Db& db);
  friend Result<ConnectionGuard> lock_connection(Db& db, const StorageLock& lock);
  friend Result<ConnectionGuard> lock_connection_at(Db& db, std::uint64_t folder_epoch);

  // Counts of what the folder watch has seen: `folders` grows with every look that saw any change of names in the
  // data directory or the open generation's folder, `lock_file` with every one that may have touched the lock
  // file. One system call.
  struct FolderEpochs {
    std::uint64_t folders = 0;
    std::uint64_t lock_file = 0;
  };
  FolderEpochs look_at_folders();

  const std::filesystem::path data_dir_;
  StorageLockFiles lock_files_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  ConnectionSlot slot_;  // guarded by mutex_
  std::atomic<bool> migrating_{false};

  // The data directory (slot 0) and, in a generation layout, the open generation's folder (slot 1) are watched,
  // so that an unchanged marker and generation need not be read again for every operation.
  std::mutex watch_mutex_;
  FolderWatch watch_;            // guarded by watch_mutex_
  FolderEpochs epochs_;          // guarded by watch_mutex_
  std::atomic<std::uint64_t> lock_file_epoch_{0};
  std::optional<std::uint64_t> verified_at_;  // guarded by mutex_: the folder epoch of the last full check
  std::filesystem::path watched_generation_;  // guarded by mutex_
};

// The held `Db` mutex and, through it, the connection of the currently active folder. Releasing the guard
// unlocks the mutex. If an exception unwinds through the guard the mutex is poisoned for good, because the
// holder may have left the connection in the middle of its work.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  // The slot itself: the restore replaces it (folder and connection) under the guard.
  ConnectionSlot& slot() { return db_->slot_; }
  sql::Connection& conn() { return db_->slot_.conn; }
  const std::filesystem::path& generation_dir() const { return db_->slot_.generation_dir; }
  std::filesystem::path attachments_dir() const { return db_->slot_.attachments_dir(); }

  // Marks the mutex poisoned, for a holder that detects an abnormal end without an exception.
  void poison() { db_->poisoned_.store(true); }

  // Unlocks the mutex before the guard goes: the holder is done with the connection and the slot (it may keep
  // the slot's shared reader) and touches neither again.
  void release() { lock_.unlock(); }

 private:
  friend Result<ConnectionGuard> lock_connection_at(Db& db, std::uint64_t folder_epoch);
  friend Result<ConnectionGuard> lock_connection(Db& db);
  ConnectionGuard(Db& db, std::unique_lock<std::mutex> lock);

  Db* db_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

// Success while no directory move is pending; else CONFLICT "正在迁移数据目录或等待重启，请稍后再试。".
Status ensure_not_migrating(const Db& db);

// Locks the `Db` mutex (waiting for another holder) and answers its guard, after reopening the database when
// the active generation (`active_generation_dir` of `data_dir`) is no longer the open one. Fails with INTERNAL
// "db mutex poisoned", or the error of `active_generation_dir` or `open_database` (without the sweep); on every
// failure the mutex is released and the previous connection stays open.
Result<ConnectionGuard> lock_connection(Db& db);
// The same for an operation that holds `lock` (taken through `db`): the look at the folders taken once the lock
// was granted serves, so an unchanged marker costs no system call.
Result<ConnectionGuard> lock_connection(Db& db, const StorageLock& lock);

// Start-up: resolves `data_dir` to its final path (IO), takes the exclusive storage lock, finds the active
// generation, opens and migrates its database with the orphan sweep, removes retired data (failures only
// reported), releases the lock and answers the `Db`.
Result<std::unique_ptr<Db>> open_storage(const std::filesystem::path& data_dir);

}  // namespace tw
