#pragma once
// One process per data directory. The first process holds an exclusive lock on ".tw-instance.lock" for its whole
// life and names its main window after the directory; a second start finds the lock held, brings that window
// forward and ends with exit code 0, or tells the user that the program is still starting.
//
// The window is reached through `WindowFinder`, so the loop's timing and order are tested with a fake finder and
// a fake `Ticker` (no test sleeps); production uses the activation socket (activation_socket.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/file_lock.hpp"

namespace tw {

inline constexpr std::string_view kInstanceLockName = ".tw-instance.lock";
inline constexpr std::string_view kAlreadyRunningCaption = "Tarnwick";
inline constexpr std::string_view kAlreadyRunningNotice =
    "Tarnwick 已经在运行，可能仍在启动。如果窗口已打开，请切换到原窗口，或稍后重试。";
inline constexpr std::chrono::milliseconds kActivationWait{2000};
inline constexpr std::chrono::milliseconds kActivationPoll{25};

// "Tarnwick." followed by 32 lower-case hex digits: the first 16 bytes of SHA-256 over the path text as UTF-16
// code units, each unit little-endian, without a terminating NUL.
std::string window_class_name(std::string_view final_path_text);

// The managed state of the running instance: the main window's class name and the locked instance file. The
// lock is held as long as this lives.
struct Instance {
  std::string class_name;
  FileLock lock_file;
};

// The monotonic clock and the pause of the activation loop.
class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Ticker() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration duration) = 0;
};

class SteadyTicker final : public Ticker {
 public:
  TimePoint now() override;
  void sleep_for(std::chrono::steady_clock::duration duration) override;
};

// What the second process can see of and do to the running instance's window.
struct WindowState {
  bool exists = false;  // still a window at all
  bool minimised = false;
  bool visible = false;
};

class WindowFinder {
 public:
  using WindowId = std::uint64_t;
  virtual ~WindowFinder() = default;
  // The window of this class, if one exists now.
  virtual std::optional<WindowId> find(std::string_view class_name) = 0;
  virtual WindowState state(WindowId window) = 0;
  virtual void restore(WindowId window) = 0;
  virtual void show(WindowId window) = 0;
  // Brings the window to the foreground; false when that was refused.
  virtual bool set_foreground(WindowId window) = 0;
  // Draws the user's attention to a window that could not be brought forward.
  virtual void flash(WindowId window) = 0;
};

// Finds the running window and brings it forward; true when it is now visible, not minimised and still the
// window of the class. Waits (25 ms pauses, never past `deadline`) while the window is being restored.
bool activate_running_instance(WindowFinder& finder, Ticker& ticker, std::string_view class_name,
                               Ticker::TimePoint deadline);

// How the single-instance step ended.
struct InstanceAcquired {
  Instance instance;
};
struct AlreadyRunning {};  // the caller ends the process with exit code 0
struct InstanceFailed {
  std::string text;  // "无法锁定数据目录 {}\n{}"
};
using InstanceOutcome = std::variant<InstanceAcquired, AlreadyRunning, InstanceFailed>;

struct InstancePorts {
  WindowFinder& finder;
  Ticker& ticker;
  // Shows the already-running notice and returns when the user closed it.
  std::function<void()> show_notice;
};

// Takes the instance lock of `data_dir` (as resolved), or activates the running instance: tries the lock, looks
// for the window, and repeats every 25 ms for 2 seconds; when no window came forward by then, shows the notice.
// A holder that goes away meanwhile leaves the lock to this process, which then starts normally.
InstanceOutcome single_instance_step(const std::filesystem::path& data_dir, InstancePorts ports);

}  // namespace tw
