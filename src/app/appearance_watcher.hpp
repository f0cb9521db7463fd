#pragma once
// The appearance watcher: a plain thread that re-reads the appearance every 2 seconds and emits
// "appearance-changed" with the new Appearance when any member differs from the last reading. The first reading
// after start-up emits nothing; a change and its undoing between two readings emit nothing either.
#include <chrono>
#include <functional>
#include <optional>

#include "commands/app_info.hpp"

namespace tw {

class App;

inline constexpr std::chrono::seconds kAppearancePollInterval{2};
inline constexpr std::string_view kAppearanceChangedEvent = "appearance-changed";

// The last known appearance and the comparison with each new reading.
class AppearanceWatch {
 public:
  explicit AppearanceWatch(Appearance first) : last_(std::move(first)) {}
  // The reading when it differs from the last known one in any member; it becomes the last known either way.
  std::optional<Appearance> next(Appearance reading);

 private:
  Appearance last_;
};

// The watcher's loop: a first reading, then for as long as `pause` returns true a new reading after each pause,
// emitting changes through the application's event facility. Emission failures are ignored.
void watch_appearance(App& app, const std::function<Appearance()>& read, const std::function<bool()>& pause);

// Starts the watcher on a detached thread of its own, reading through the application's host and pausing 2
// seconds between readings; it ends only with the process.
void start_appearance_watcher(App& app);

}  // namespace tw
