#pragma once
// What the program is and where it runs (get_app_info), and how the desktop looks (get_appearance). Every call
// reads anew through the registry readers and the host's desktop readings; neither command takes a lock or can
// fail, and every failed reading falls back silently (the Linux system's name, build 0, transparency on, light
// theme, battery saver off).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/registry_store.hpp"

namespace tw {

class App;
class Args;
class Host;
struct Answer;

inline constexpr std::string_view kContractVersion = "1.6.0";
inline constexpr std::int64_t kSchemaVersion = 18;
// The word by which the front end tells the desktop program from its in-browser imitation.
inline constexpr std::string_view kRuntimeWord = "webkitgtk";

// "mica" for a build number of 22000 or more, else "none".
std::string_view window_material(std::uint32_t build_number);

// "{product} (build {build})", with "Windows 10" renamed "Windows 11" from build 22000 on; a product name that
// could not be read is "Windows".
std::string os_version_text(const std::optional<std::string>& product_name, std::uint32_t build_number);
// The same from the Windows version key of the store; without that key (or a store) the Linux system's text,
// `linux_system_text`.
std::string read_os_version(const RegistryStore* store);

// The AppInfo record, members in order; `deviceId` is left out when there is none.
OrderedJson app_info_json(std::string_view app_version, const std::filesystem::path& data_dir,
                          std::string_view os_version, const std::optional<std::string>& device_id);

struct Appearance {
  std::string material;
  bool transparency_enabled = true;
  bool battery_saver = false;
  bool reduce_transparency = false;
  std::string system_theme;

  bool operator==(const Appearance&) const = default;
};

// The raw readings an Appearance is derived from.
struct AppearanceReadings {
  std::optional<std::uint32_t> enable_transparency{};   // none: missing or unreadable
  bool battery_saver = false;
  std::uint32_t build_number = 0;
  bool apps_use_light_theme_present = false;            // the value exists, whatever it holds
  std::optional<std::uint32_t> apps_use_light_theme{};  // none: missing or not a 32-bit number
  std::optional<bool> desktop_prefers_dark{};           // the desktop's colour scheme, none when unreadable
};

// The table's rules. Without an `AppsUseLightTheme` value, the desktop's colour-scheme preference stands in.
Appearance derive_appearance(const AppearanceReadings& readings);

// Reads EnableTransparency, the power saver, the build number and AppsUseLightTheme, in that order. Without a
// host nothing can be read and every fallback applies.
Appearance read_appearance(const Host* host);

// The Appearance record, members in order.
OrderedJson appearance_json(const Appearance& appearance);

Answer get_app_info_command(App& app, const Args& args);    // takes Db and Cloud
Answer get_appearance_command(App& app, const Args& args);  // takes no state

}  // namespace tw
