#pragma once
// The command restore_backup: replaces the whole journal with an archive the user inspected and confirmed
// (the job itself is in backup/restore.hpp), then has the web views drop their cached attachment images.
#include "core/app_error.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// path, expectedManifestSha256: optional JSON, read in this order; anything but a JSON string (null and a
// missing key included) is INVALID_INPUT "json: {}" before any lock is taken. Runs `restore_backup_job` on the
// blocking pool; only after it succeeded, and after both its locks are released, it waits for
// `evict_webview_caches` (which never fails) and answers the `RestoreOutcome`.
Answer restore_backup_command(App& app, const Args& args);

}  // namespace tw
