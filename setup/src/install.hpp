#pragma once
// The install command: places the program file and a content-addressed maintenance copy of the setup program
// beside the installation folder, creates the owner marker, the shortcuts (".desktop" files in the applications
// menu and on the desktop) and the manifest, and registers the uninstall entry, all as one transaction that
// either completes or leaves the previous state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "registry.hpp"
#include "semver.hpp"
#include "transaction.hpp"
#include "verify.hpp"

namespace tws {

struct InstallRequest {
  std::string source_dir;
  Version version;
  bool no_shortcuts = false;
  std::optional<std::string> install_dir;
  std::optional<std::string> data_dir;
  std::optional<std::string> wrapper_temp;
  // Put the registered version back in place: the program file and recorded shortcuts may be missing and are
  // made again; `version` is taken from the registration.
  bool repair = false;
};

Status install(const SetupContext& ctx, const Registry& registry, const InstallRequest& request);
Res<Version> parse_version_arg(std::string_view arg);
Status check_version(const std::optional<VerifiedInstallation>& previous, const Version& version);
Res<std::vector<Shortcut>> create_shortcuts(const SetupContext& ctx, Transaction& tx, std::vector<PlannedMove>& plan);

}  // namespace tws
