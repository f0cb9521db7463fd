#pragma once
// The parts of start-up that do not need a window: finding and locking the data directory (with the second
// reading of the registry value that restarts the round when it changed meanwhile), the start-up failure texts,
// the main window's focus rule and the background tasks it starts.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.hpp"
#include "single_instance/instance.hpp"

namespace tw {

class App;

inline constexpr std::string_view kStartupFailureCaption = "Tarnwick 启动失败";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Tarnwick";
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 800;
inline constexpr int kMainWindowMinWidth = 880;
inline constexpr int kMainWindowMinHeight = 600;

// Reads the data-directory setting (registry value or default folder); the error is the text shown unchanged.
using ReadDataDirectory = std::function<std::expected<std::filesystem::path, std::string>()>;
// The single-instance step for one data directory.
using LockDataDirectory = std::function<InstanceOutcome(const std::filesystem::path&)>;

struct DataDirectoryLocked {
  std::filesystem::path data_dir;  // as resolved
  Instance instance;
};
using DataDirectoryOutcome = std::variant<DataDirectoryLocked, AlreadyRunning, InstanceFailed>;

// Reads the setting, takes the instance lock of that directory, and reads the setting again. When the second
// reading names another directory (compared component by component), the lock is let go and the round starts
// over; there is no limit on the rounds. A failed reading or lock ends with its text; another running instance
// ends with AlreadyRunning.
DataDirectoryOutcome lock_data_directory(const ReadDataDirectory& read, const LockDataDirectory& lock);

// "无法打开数据目录 {}\n{}" with the data directory as resolved and the error's display text.
std::string open_storage_failure_text(const std::filesystem::path& data_dir, const AppError& error);

// The events of the main window that matter to start-up.
enum class WindowEvent { FocusGained, FocusLost, Other };

// Only a focus gain of the window labelled exactly "main" starts a one-shot cloud task.
bool window_event_starts_cloud_sync(std::string_view label, WindowEvent event);

// Each starts one detached task on the runtime's workers: a single pass of the cloud's session and sync
// maintenance, or its endless loop (the App must outlive them: it lives until the process ends).
void spawn_cloud_sync_once(App& app);
void spawn_cloud_sync_loop(App& app);

}  // namespace tw
