#pragma once
// The maintenance copies of the setup program in ".tarnwick-maintenance" beside the installation folder. Each
// is named by the SHA-256 of its content; only the one the registration names is in use. A copy whose content
// still matches its name and that is not kept is removed (the running program may be one of them: Linux lets
// it finish), then the folder when it is empty. Anything else in the folder stays.
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tws {

Status remove_unused_maintenance_copies(std::string_view protected_dir, std::string_view install_dir,
                                        const std::optional<std::string>& keep_sha256);

}  // namespace tws
