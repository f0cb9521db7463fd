/*
 * Keeps two desktop readings current, whether power saving is on and whether the desktop prefers a
 * dark colour scheme, and stores each in an atomic. The constructor takes its own references,
 * reads both values once and connects change signals. Those signals run on the main loop and
 * rewrite the atomics, so readers on any thread only load them. The destructor disconnects the
 * handlers before it drops the references, so no signal can reach a destroyed object.
 */
#include "app/shell/desktop_readings.hpp"

#include <string_view>

namespace tw::shell {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kColorSchemeKey = "color-scheme";

}  // namespace

DesktopReadings::DesktopReadings() {
  // The dup call returns a new reference, which the destructor releases. If the monitor is null,
  // power_saver stays false.
  power_monitor_ = g_power_profile_monitor_dup_default();
  if (power_monitor_ != nullptr) {
    // Read once before connecting, so the value is right before the first change is signalled.
    power_saver_.store(g_power_profile_monitor_get_power_saver_enabled(power_monitor_) != FALSE);
    g_signal_connect(power_monitor_, "notify::power-saver-enabled",
                     reinterpret_cast<GCallback>(&DesktopReadings::on_power_saver_changed), this);
  }
  // GSettings aborts on a schema or key that is not installed, so both are looked up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
  if (schema != nullptr) {
    if (g_settings_schema_has_key(schema, kColorSchemeKey)) {
      interface_settings_ = g_settings_new_full(schema, nullptr, nullptr);
      g_signal_connect(interface_settings_, "changed::color-scheme",
                       reinterpret_cast<GCallback>(&DesktopReadings::on_color_scheme_changed), this);
      // Read once now. Without the schema or key, dark_ stays -1 and prefers_dark reports none.
      read_color_scheme();
    }
    g_settings_schema_unref(schema);
  }
}

DesktopReadings::~DesktopReadings() {
  if (interface_settings_ != nullptr) {
    // Handlers are disconnected by data pointer before the unref, in case another holder keeps the
    // object alive and it signals later.
    g_signal_handlers_disconnect_by_data(interface_settings_, this);
    g_object_unref(interface_settings_);
  }
  if (power_monitor_ != nullptr) {
    g_signal_handlers_disconnect_by_data(power_monitor_, this);
    g_object_unref(power_monitor_);
  }
}

std::optional<bool> DesktopReadings::prefers_dark() const {
  const int dark = dark_.load();
  if (dark < 0) return std::nullopt;
  return dark == 1;
}

void DesktopReadings::read_color_scheme() {
  gchar* scheme = g_settings_get_string(interface_settings_, kColorSchemeKey);
  // A null string or any value other than "prefer-dark", such as "default", stores 0.
  dark_.store(scheme != nullptr && std::string_view(scheme) == "prefer-dark" ? 1 : 0);
  g_free(scheme);
}

void DesktopReadings::on_power_saver_changed(GObject* monitor, GParamSpec*, gpointer self) {
  auto* readings = static_cast<DesktopReadings*>(self);
  readings->power_saver_.store(
      g_power_profile_monitor_get_power_saver_enabled(reinterpret_cast<GPowerProfileMonitor*>(monitor)) != FALSE);
}

void DesktopReadings::on_color_scheme_changed(GSettings*, const gchar*, gpointer self) {
  static_cast<DesktopReadings*>(self)->read_color_scheme();
}

}  // namespace tw::shell
