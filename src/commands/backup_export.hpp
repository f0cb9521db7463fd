#pragma once
// The command export_backup: the whole journal into one ".tarnwick" archive at a path the user chose.
#include <string_view>

#include "backup/backup_format.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/storage.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The job, on the blocking pool: the export rules of the path (the checked path is the destination from here
// on), the storage lock exclusively, the move-pending check, the Db mutex, then `write_backup`; both locks are
// held for the whole write and released (mutex first) whatever it gave. It purges and writes nothing in the
// journal.
Result<BackupInspection> export_backup_job(Db& db, std::string_view app_version, std::string_view path,
                                           const Clock& clock);

// path: optional JSON; anything but a JSON string (null and a missing key included) is INVALID_INPUT
// "json: {}" before any lock is taken. Answers the `BackupInspection` of the archive just written.
Answer export_backup_command(App& app, const Args& args);

}  // namespace tw
