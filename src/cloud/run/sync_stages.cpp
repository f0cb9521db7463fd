#include "cloud/run/sync_stages.hpp"

#include "cloud/attachments/attachment_stages.hpp"
#include "cloud/push/push_pass.hpp"

namespace tw {

// Each stage is an empty step until its exchange with the service is built; the run already calls them in
// order, so each one plugs in here without touching the run.

CloudResult<std::optional<CloudErrorCode>> push_outbox(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                       SyncSummary& summary) {
  return run_push_pass(guard, db, checkpoint, summary,
                       [&] { return pull_changes(guard, db, checkpoint, PullMode::Ordinary); });
}

CloudResult<bool> run_attachment_upload_stage(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, bool manual) {
  return run_upload_stage(guard, db, checkpoint, manual);
}

CloudStatusResult run_attachment_download_stage(CloudGuard& guard, Db& db, std::string_view library_id) {
  return run_download_stage(guard, db, library_id);
}

}  // namespace tw
