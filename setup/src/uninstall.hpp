#pragma once
// The uninstall and preflight helper commands. `uninstall` removes the verified files of the registered
// installation (a snapshot of the manifest in the registration marks it pending first, so a stopped run can be
// resumed), then the registration, then the owner marker, the manifest and the empty folder. The journal data
// folder, "DataDirectory" and the maintenance copy stay. `preflight` answers whether an install of a version
// would be accepted and writes nothing.
#include <string_view>

#include "context.hpp"
#include "error.hpp"
#include "registry.hpp"

namespace tws {

Status uninstall(const SetupContext& ctx, const Registry& registry);
Status preflight(const SetupContext& ctx, const Registry& registry, std::string_view version_arg);

}  // namespace tws
