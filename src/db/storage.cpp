#include "db/storage.hpp"

#include <exception>

#include "data_dir/generations.hpp"
#include "db/backup.hpp"
#include "platform/paths.hpp"

namespace tw {

Result<StorageLock> acquire_storage_lock(const std::filesystem::path& data_dir, bool exclusive) {
  auto lock = lock_file(data_dir / kStorageLockFileName, exclusive ? LockMode::Exclusive : LockMode::Shared,
                        LockWait::Wait);
  if (!lock) return fail(lock.error().to_app_error());
  return StorageLock(std::move(*lock));
}

Db::Db(std::filesystem::path data_dir, ConnectionSlot slot)
    : data_dir_(std::move(data_dir)), slot_(std::move(slot)) {}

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

Result<ConnectionGuard> lock_connection(Db& db) {
  std::unique_lock lock(db.mutex_);
  if (db.poisoned_.load()) return fail(AppError::internal("db mutex poisoned"));
  auto active = active_generation_dir(db.data_dir_);
  if (!active) return fail(active.error());
  if (!same_path_components(*active, db.slot_.generation_dir)) {
    auto reopened = open_database(*active, false);
    if (!reopened) return fail(reopened.error());
    db.slot_ = std::move(*reopened);  // closes the previous connection
  }
  return ConnectionGuard(db, std::move(lock));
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
  return std::make_unique<Db>(*resolved, std::move(*opened));
}

}  // namespace tw
