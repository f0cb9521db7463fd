#include "cloud/run/sync_stages.hpp"

#include "cloud/push/push_pass.hpp"

namespace tw {

// Each stage is an empty step until its exchange with the service is built; the run already calls them in
// order, so each one plugs in here without touching the run.

CloudResult<bool> needs_first_import(CloudGuard&, Db&) { return false; }

CloudResult<SyncSummary> run_first_import(CloudGuard&, Db&, const Checkpoint&, std::string_view) {
  return SyncSummary{};
}

CloudResult<std::optional<CloudErrorCode>> push_outbox(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                       SyncSummary& summary) {
  return run_push_pass(guard, db, checkpoint, summary,
                       [&] { return pull_changes(guard, db, checkpoint, PullMode::Ordinary); });
}

CloudResult<bool> run_attachment_upload_stage(CloudGuard&, Db&, const Checkpoint&, bool) { return false; }

CloudStatusResult run_attachment_download_stage(CloudGuard&, Db&, std::string_view) { return {}; }

}  // namespace tw
