#pragma once
// The front end's preferences: JSON values by key in the journal's `settings` table.
#include <cstdint>
#include <string_view>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// Refused keys: more than 128 bytes, blank after trimming White_Space, or the portable cloud marker's key, which
// only backups write. The key is stored exactly as given; the value as compact JSON with sorted members.
// Writes one statement in autocommit mode. Fails INVALID_INPUT "bad settings key" or DATABASE.
Status write_setting(sql::Connection& conn, std::string_view key, const Json& value, std::int64_t now_ms);

// Every stored setting, members in key order; a stored text that is not JSON reads as null.
Result<Json> read_all_settings(sql::Connection& conn);

Answer set_setting_command(App& app, const Args& args);   // key: text, value: JSON
Answer get_settings_command(App& app, const Args& args);  // no arguments

}  // namespace tw
