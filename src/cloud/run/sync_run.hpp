#pragma once
// One sync run: the single task in which every sync stage runs, in a fixed order, under the cloud lock:
//   preconditions (configuration, local files, switched on, signed in, not revoked) -> checkpoint binding (the
//   run's `Checkpoint`, read once; another project or account is ACCOUNT_MISMATCH) -> device lease -> first
//   import or pull -> push -> attachment upload, and a second push when the upload queued attachment
//   operations -> attachment download -> closing counts.
// A stage fails hard (the run ends at once) or, for the push, defers a code: the run keeps it, skips the
// upload, still downloads, and ends with it. Between stages the checkpoint is re-read for the run's library
// (`load_bound_checkpoint`), so a restore or a directory move ends the run with LIBRARY_CHANGED.
// Whatever the outcome, the run clears `maintenance_reason`, records its failure (or none) as `sync_reason`,
// releases the cloud lock (which emits the status when it changed) and then hands the one outcome to every
// caller that waits on the run's channel.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cloud/base/state.hpp"
#include "cloud/run/sync_stages.hpp"
#include "cloud/session/checkpoint.hpp"

namespace tw {

class App;
class CloudGuard;

// The stages a run goes through; the program uses `default_sync_stages`, tests hand in their own through
// `Cloud::sync_stages`.
struct SyncStages {
  std::function<CloudResult<bool>(CloudGuard&, Db&)> needs_first_import;
  std::function<CloudResult<SyncSummary>(CloudGuard&, Db&, const Checkpoint&, std::string_view)> first_import;
  std::function<CloudResult<SyncSummary>(CloudGuard&, Db&, Checkpoint)> pull;
  std::function<CloudResult<std::optional<CloudErrorCode>>(CloudGuard&, Db&, const Checkpoint&, SyncSummary&)> push;
  std::function<CloudResult<bool>(CloudGuard&, Db&, const Checkpoint&, bool)> upload;
  std::function<CloudStatusResult(CloudGuard&, Db&, std::string_view)> download;
};
SyncStages default_sync_stages();

// The run's steps from the preconditions to the closing counts, under the held cloud lock. Records nothing in
// the cloud state; `run_sync_pass` does. A CONFLICT it ends with, from whichever stage, carries the sync's text
// (`kSyncConflictMessage`).
SyncOutcome run_sync_stages(CloudGuard& guard, bool manual, const SyncStages& stages);

// The body of the run task that `start_sync_run` spawns: the steps above, the recorded codes, then the outcome
// into `channel` (IO when it somehow ends without one).
void run_sync_pass(App& app, const std::shared_ptr<SyncChannel>& channel, bool manual,
                   std::shared_ptr<const SyncStages> stages);

}  // namespace tw
