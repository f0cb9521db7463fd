/*
 * Carries out the start-up steps that need no window: a lock loop driven by two injected
 * callables, a storage failure message, a focus filter, and two spawners that give the App to
 * worker tasks by reference.
 */
#include "app/startup.hpp"

#include "cloud/run/schedule.hpp"
#include "platform/paths.hpp"
#include "runtime/app.hpp"

namespace tw {

DataDirectoryOutcome lock_data_directory(const ReadDataDirectory& read, const LockDataDirectory& lock) {
  for (;;) {
    auto first = read();
    if (!first) return InstanceFailed{first.error()};
    InstanceOutcome outcome = lock(*first);
    if (std::holds_alternative<AlreadyRunning>(outcome)) return AlreadyRunning{};
    if (auto* failed = std::get_if<InstanceFailed>(&outcome)) return std::move(*failed);
    // Moving the instance into a loop-local means that, when the two readings differ, it is
    // destroyed at the end of this iteration, so the lock is released before the next round reads
    // and locks again.
    Instance instance = std::move(std::get<InstanceAcquired>(outcome).instance);

    auto second = read();
    if (!second) return InstanceFailed{second.error()};  // `instance` closes the lock file
    if (same_path_components(*first, *second)) return DataDirectoryLocked{std::move(*first), std::move(instance)};
    // The value changed while the lock was taken: this lock goes with `instance`, and the round starts over.
  }
}

std::string open_storage_failure_text(const std::filesystem::path& data_dir, const AppError& error) {
  return "无法打开数据目录 " + data_dir.string() + "\n" + fmt_app_error(error);
}

bool window_event_starts_cloud_sync(std::string_view label, WindowEvent event) {
  // Both comparisons are exact: a window labelled "Main" never qualifies, and focus loss or any
  // other event is ignored.
  return label == kMainWindowLabel && event == WindowEvent::FocusGained;
}

void spawn_cloud_sync_once(App& app) {
  app.runtime().workers().spawn([&app] { cloud_sync_once(app); });
}

void spawn_cloud_sync_loop(App& app) {
  app.runtime().workers().spawn([&app] { cloud_sync_loop(app); });
}

}  // namespace tw
