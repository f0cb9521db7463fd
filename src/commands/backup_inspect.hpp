#pragma once
// The command inspect_backup: proves a chosen archive whole and readable before anything is restored from it,
// and answers its manifest. It never touches the live journal: the archive is read into a scratch data
// generation that is deleted again, under the storage lock held shared (so commands and other inspections run
// alongside, while an export, a restore or a directory move waits), and the Db connection mutex is never taken.
#include <string_view>

#include "backup/backup_format.hpp"
#include "backup/backup_reader.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/storage.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The job, on the blocking pool: the read rules of the path (the checked path is read from here on), the
// storage lock shared, the move-pending check (CONFLICT while a move waits for its restart), a scratch
// generation folder, then `read_backup` without an expected digest (recording a proven snapshot in `proven`,
// so the restore that follows need not verify it again). Whatever that gave, the scratch folder is deleted
// with its contents, then the storage lock is released.
Result<BackupInspection> inspect_backup_job(Db& db, std::string_view path, const Clock& clock,
                                            ProvenSnapshots* proven = nullptr);

// path: optional JSON; anything but a JSON string (null and a missing key included) is INVALID_INPUT
// "json: {}" before any lock is taken. Answers the `BackupInspection` {manifest, manifestSha256}.
Answer inspect_backup_command(App& app, const Args& args);

}  // namespace tw
