#pragma once
// The spine of the setup program: the mode choice (bootstrap when a payload is packed in, `pack`, or the
// installer helper), the helper's argument grammar, the per-user operation lock, and the failure tail that
// turns an error into standard-error lines, a persistent log line, an optional note for the installer payload,
// an optional message line and the exit code (0; 2; 3 for a foreign uninstall key; a payload's own code).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "env.hpp"
#include "error.hpp"
#include "registry.hpp"
#include "unique_fd.hpp"

namespace tws {

// "--help" (or "-h") alone prints the usage and exits with 0 before anything else is looked at.
int setup_main(const std::vector<std::string>& args, const Env& env);
std::string_view setup_usage();
// One helper command under the operation lock: the argument grammar, then recovery of a killed run, then the
// command. Fails with "invalid installer helper arguments" when no row of the grammar matches.
Status run_helper(const SetupContext& ctx, const Registry& registry, const std::vector<std::string>& args,
                  const Env& env);

// The operation lock: an exclusive, non-blocking flock on "Tarnwick.Setup.<sha256 hex>.lock" in the user
// Temp folder (opened without following links, 0600, owner checked). The digest is taken over the lower-cased
// real path of the default installation folder.
Res<UniqueFd> take_setup_lock(const SetupContext& ctx, const Env& env);
std::string setup_lock_name(std::string_view normalized_install_dir);

}  // namespace tws
