#include "cloud/run/sync_stages.hpp"

namespace tw {

// Each stage is an empty step until its exchange with the service is built; the run already calls them in
// order, so each one plugs in here without touching the run.

CloudResult<std::optional<CloudErrorCode>> push_outbox(CloudGuard&, Db&, const Checkpoint&, SyncSummary&) {
  return std::optional<CloudErrorCode>();
}

CloudResult<bool> run_attachment_upload_stage(CloudGuard&, Db&, const Checkpoint&, bool) { return false; }

CloudStatusResult run_attachment_download_stage(CloudGuard&, Db&, std::string_view) { return {}; }

}  // namespace tw
