#pragma once
// The desktop's power saver (GLib's power-profile monitor) and colour-scheme preference (GSettings
// org.gnome.desktop.interface color-scheme), kept current by their change signals on the main thread and read
// from any thread.
#include <gio/gio.h>

#include <atomic>
#include <optional>

namespace tw::shell {

class DesktopReadings {
 public:
  // On the main thread, whose loop delivers the change signals.
  DesktopReadings();
  ~DesktopReadings();
  DesktopReadings(const DesktopReadings&) = delete;
  DesktopReadings& operator=(const DesktopReadings&) = delete;

  bool power_saver() const { return power_saver_.load(); }
  // True for 'prefer-dark', false for any other scheme, none without the setting.
  std::optional<bool> prefers_dark() const;

 private:
  static void on_power_saver_changed(GObject* monitor, GParamSpec* spec, gpointer self);
  static void on_color_scheme_changed(GSettings* settings, const gchar* key, gpointer self);
  void read_color_scheme();

  GPowerProfileMonitor* power_monitor_ = nullptr;
  GSettings* interface_settings_ = nullptr;
  std::atomic<bool> power_saver_{false};
  std::atomic<int> dark_{-1};  // -1 unknown, 0 other, 1 prefer-dark
};

}  // namespace tw::shell
