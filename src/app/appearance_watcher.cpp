/*
 * Polls the appearance and emits only changes. watch_appearance seeds an AppearanceWatch with one
 * reading, then after each pause compares a new reading with the last one.
 * start_appearance_watcher runs that loop on a detached thread whose pause always returns true.
 */
#include "app/appearance_watcher.hpp"

#include <thread>

#include "core/json.hpp"
#include "runtime/app.hpp"

namespace tw {

std::optional<Appearance> AppearanceWatch::next(Appearance reading) {
  // Five members are compared; a reading that differs in any of them is returned.
  const bool changed = reading.transparency_enabled != last_.transparency_enabled ||
                       reading.battery_saver != last_.battery_saver ||
                       reading.reduce_transparency != last_.reduce_transparency ||
                       reading.material != last_.material || reading.system_theme != last_.system_theme;
  last_ = reading;
  if (!changed) return std::nullopt;
  return reading;
}

void watch_appearance(App& app, const std::function<Appearance()>& read, const std::function<bool()>& pause) {
  AppearanceWatch watch(read());
  while (pause()) {
    if (auto changed = watch.next(read())) {
      try {
        app.emit(kAppearanceChangedEvent, json_text(appearance_json(*changed)));
      } catch (...) {
        // The page may be gone or reloading; the next change is announced again.
      }
    }
  }
}

void start_appearance_watcher(App& app) {
  // The detached thread holds app by reference and runs until the process ends, so the App must
  // stay alive that long.
  std::thread([&app] {
    watch_appearance(
        app, [&app] { return read_appearance(app.host()); },
        [] {
          std::this_thread::sleep_for(kAppearancePollInterval);
          return true;
        });
  }).detach();
}

}  // namespace tw
