#pragma once
// The command set_data_directory: moves the journal to another folder and restarts the program there.
#include <filesystem>

#include "core/json.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The reply `DataDirectoryChange`: {dataDir, restarting}, restarting always true.
OrderedJson data_directory_change_json(const std::filesystem::path& data_dir);

// path: optional JSON; anything but a JSON string (null and a missing key included) is INVALID_INPUT
// "json: {}" before the move starts. The move runs on the blocking pool with the host's registry store and
// the move log in the user's Temp folder; on success the host is asked for a restart and the reply is the
// `DataDirectoryChange`, on failure the move's error object.
Answer set_data_directory_command(App& app, const Args& args);

}  // namespace tw
