#pragma once
// The uninstall registration: the key "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick" of the
// registry store. Besides its display values it holds the check values against which every later run verifies
// the installation, and, while an uninstall is under way, the manifest snapshot that marks it pending. Every
// write first reads the key again and refuses to touch it when it is not the one this run verified; a key of
// this name without check values belongs to someone else and is never modified (ExistingRegistration). The key is
// written whole: its values go into a hidden copy that replaces the key in one rename.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_directory.hpp"
#include "error.hpp"
#include "files.hpp"
#include "records.hpp"
#include "registry.hpp"

namespace tws {

struct Owner {
  InstallId install_id{};
  FileId manifest_file_id;
  bool operator==(const Owner&) const = default;
};

struct Registration {
  std::string install_location;
  std::string display_version;
  std::string manifest_sha256;
  std::string maintenance_sha256;
  std::optional<FileId> root;
  std::optional<Owner> owner;
  std::optional<std::vector<std::uint8_t>> uninstall_snapshot;
};

inline constexpr std::string_view kProgramFileName = "tarnwick";
inline constexpr std::string_view kSetupFileName = "tarnwick-setup";
inline constexpr std::string_view kManifestName = ".tarnwick-install.json";
inline constexpr std::string_view kMarkerName = ".tarnwick-owner";
inline constexpr std::string_view kMaintenanceDirName = ".tarnwick-maintenance";

inline constexpr std::string_view kIncompleteRegistration =
    "安装登记不完整：上一次安装在写入登记时中断。请重新运行安装程序。";

// An incomplete key of our own (only our first display values) reads as the error kIncompleteRegistration
// (exit code 2), never as another product's key; the next install whose interrupted run left it removes it.
Res<std::optional<Registration>> read_registration(const Registry& registry);
Res<bool> is_incomplete_registration(const RegKey& key);
Status write_registration(const Registry& registry, const std::optional<Registration>& verified,
                          const Registration& to_write, const std::optional<DataDirRequest>& data_dir);
// Every value of the key for a registration, in the order a first installation writes them.
std::vector<std::pair<std::string, RegValue>> registration_values(const Registration& reg);
Res<Registration> save_uninstall_snapshot(const Registry& registry, const Registration& verified,
                                          std::string_view manifest_bytes);
Status delete_registration(const Registry& registry, const Registration& expected);
bool registration_changed(const std::optional<Registration>& now, const Registration& expected);
// <parent of the installation folder>/.tarnwick-maintenance/<digest>
Res<std::string> maintenance_file_path(std::string_view install_dir, std::string_view digest);
Res<ExistingRegistration> classify_existing_registration(const RegKey& key);
Res<std::string> read_text_value(std::string_view name, const RegValue& value);

}  // namespace tws
