/*
 * Builds the answers of two read-only desktop commands: an AppInfo record (versions, data
 * directory, OS text, optional device id) and an Appearance record. Raw readings from the registry
 * store and the host pass through the value-only functions `os_version_text` and
 * `derive_appearance`, which apply the fallbacks, and end as insertion-ordered JSON.
 */
#include "commands/app_info.hpp"

#include "cloud/session/cloud_init.hpp"
#include "db/storage.hpp"
#include "platform/os_release.hpp"
#include "platform/registry_readers.hpp"
#include "platform/utf16.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/host.hpp"

namespace tw {

// Builds above 21999 are exactly the builds from 22000 on.
std::string_view window_material(std::uint32_t build_number) { return build_number > 21999 ? "mica" : "none"; }

std::string os_version_text(const std::optional<std::string>& product_name, std::uint32_t build_number) {
  std::string product = product_name.value_or("Windows");
  if (build_number >= 22000) {
    constexpr std::string_view from = "Windows 10";
    constexpr std::string_view to = "Windows 11";
    // The search resumes after the inserted text, so "Windows 10 Pro" at build 22631 becomes
    // "Windows 11 Pro (build 22631)", each occurrence renamed once.
    for (std::size_t at = product.find(from); at != std::string::npos; at = product.find(from, at + to.size())) {
      product.replace(at, from.size(), to);
    }
  }
  return product + " (build " + std::to_string(build_number) + ")";
}

std::string read_os_version(const RegistryStore* store) {
  // On Linux the Windows version key exists only when someone put it in the store; without it the text names
  // the Linux system rather than a "Windows (build 0)" that is not there.
  auto key = store != nullptr ? open_windows_version_key(*store) : std::nullopt;
  if (!key) return linux_system_text();
  return os_version_text(read_registry_string(*key, "ProductName"), windows_build_number(*store));
}

OrderedJson app_info_json(std::string_view app_version, const std::filesystem::path& data_dir,
                          std::string_view os_version, const std::optional<std::string>& device_id) {
  OrderedJson info = OrderedJson::object();
  info["appVersion"] = std::string(app_version);
  info["contractVersion"] = std::string(kContractVersion);
  info["schemaVersion"] = kSchemaVersion;
  // Path bytes that are not UTF-8 cannot travel in JSON; they become U+FFFD.
  info["dataDir"] = utf16_to_utf8_lossy(utf8_to_utf16(data_dir.native()));
  info["runtime"] = std::string(kRuntimeWord);
  info["persistent"] = true;
  info["osVersion"] = std::string(os_version);
  if (device_id) info["deviceId"] = *device_id;
  return info;
}

Appearance derive_appearance(const AppearanceReadings& readings) {
  Appearance appearance;
  appearance.material = std::string(window_material(readings.build_number));
  // An unreadable EnableTransparency counts as 1, so transparency stays on.
  appearance.transparency_enabled = readings.enable_transparency.value_or(1) != 0;
  appearance.battery_saver = readings.battery_saver;
  // With transparency off, reduced transparency is always asked for; with it on, the battery saver
  // decides.
  appearance.reduce_transparency = appearance.transparency_enabled ? readings.battery_saver : true;
  bool dark = false;
  if (readings.apps_use_light_theme_present) {
    // A value that is present but of the wrong type leaves the reading empty, which is unequal to
    // 0 and gives light without the desktop being asked.
    dark = readings.apps_use_light_theme == 0u;
  } else {
    dark = readings.desktop_prefers_dark.value_or(false);
  }
  appearance.system_theme = dark ? "dark" : "light";
  return appearance;
}

namespace {

// Whether the personalisation value exists at all; a value of the wrong type still counts as present.
bool personalize_value_present(const RegistryStore& store, std::string_view name) {
  auto key = open_registry_key(store, RegistryHive::CurrentUser, kPersonalizeKeyPath);
  // A missing key means absent; any other failure to open it counts as present.
  if (!key) return !key.error().is_not_found();
  auto value = query_registry_value(*key, name);
  return value || !value.error().is_not_found();
}

}  // namespace

Appearance read_appearance(const Host* host) {
  AppearanceReadings readings;
  const RegistryStore* store = host != nullptr ? host->registry() : nullptr;
  if (store != nullptr) readings.enable_transparency = read_personalize_dword(*store, "EnableTransparency");
  if (host != nullptr) readings.battery_saver = host->battery_saver();
  if (store != nullptr) {
    readings.build_number = windows_build_number(*store);
    readings.apps_use_light_theme = read_personalize_dword(*store, "AppsUseLightTheme");
    readings.apps_use_light_theme_present =
        readings.apps_use_light_theme.has_value() || personalize_value_present(*store, "AppsUseLightTheme");
  }
  // The desktop's preference is read only when it can decide the theme, that is, when no
  // AppsUseLightTheme value exists.
  if (!readings.apps_use_light_theme_present && host != nullptr) {
    readings.desktop_prefers_dark = host->desktop_prefers_dark();
  }
  return derive_appearance(readings);
}

OrderedJson appearance_json(const Appearance& appearance) {
  OrderedJson json = OrderedJson::object();
  json["material"] = appearance.material;
  json["transparencyEnabled"] = appearance.transparency_enabled;
  json["batterySaver"] = appearance.battery_saver;
  json["reduceTransparency"] = appearance.reduce_transparency;
  json["systemTheme"] = appearance.system_theme;
  return json;
}

Answer get_app_info_command(App& app, const Args&) {
  const Host* host = app.host();
  const std::string os_version = read_os_version(host != nullptr ? host->registry() : nullptr);
  return resolve_json(app_info_json(kPackageVersion, app.db().data_dir(), os_version, app.cloud().device_id()));
}

Answer get_appearance_command(App& app, const Args&) {
  return resolve_json(appearance_json(read_appearance(app.host())));
}

}  // namespace tw
