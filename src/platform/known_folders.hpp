#pragma once
// The user's known folders on Linux, from HOME and the XDG base directories of the handed-in environment.
// An XDG variable counts only when it holds an absolute path; without it and without an absolute HOME the
// folder cannot be determined, which is an error value whose text start-up shows as it is.
#include <filesystem>

#include "platform/environment.hpp"
#include "platform/io_error.hpp"

namespace tw {

// The roaming application-data folder: $XDG_DATA_HOME, else ~/.local/share. Not created here.
IoResult<std::filesystem::path> roaming_app_data_dir(const Environment& env);

// The local application-data folder: $XDG_STATE_HOME, else ~/.local/state. Not created here.
IoResult<std::filesystem::path> local_app_data_dir(const Environment& env);

// The registry store's root: $XDG_CONFIG_HOME/tarnwick-registry, else ~/.config/tarnwick-registry.
IoResult<std::filesystem::path> registry_root_dir(const Environment& env);

// The folder of the user's protection keys: $XDG_CONFIG_HOME/tarnwick/keys, else ~/.config/tarnwick/keys.
IoResult<std::filesystem::path> protection_keys_dir(const Environment& env);

// The user's Temp folder: $XDG_RUNTIME_DIR when it is an absolute path naming a directory owned by this user,
// else <local application data>/Temp, created (with missing parents) owner-only 0700 when missing.
IoResult<std::filesystem::path> user_temp_dir(const Environment& env);

// Creates `folder` and every missing parent with mode 0700; an existing directory is fine.
IoStatus create_private_dirs(const std::filesystem::path& folder);

}  // namespace tw
