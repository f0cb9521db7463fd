#include "cloud/run/sync_run.hpp"

#include "cloud/run/schedule.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/requests.hpp"
#include "cloud/session/session_checkpoint.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// Everything that stops a run before it touches the journal, in this order.
CloudStatusResult check_preconditions(CloudGuard& guard) {
  const Cloud& cloud = guard.cloud();
  CloudState& state = guard.state();
  if (!cloud.config()) return cloud_fail(cloud.config().error());
  if (const auto* failure = state.failure()) return cloud_fail(failure->error);
  const LocalCloudState* local = state.loaded();
  if (!local->settings.enabled) return cloud_fail(CloudPaused);
  if (!local->session) return cloud_fail(SignInRequired);
  if (is_account_revoked(local->settings, *local->session)) return cloud_fail(DeviceRevoked);
  return {};
}

// The run's checkpoint: read once, with the storage released again before the lease talks to the service.
CloudResult<Checkpoint> bind_checkpoint(CloudGuard& guard, Db& db) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  return load_checkpoint(journal->connection.conn(), *(*held)->session);
}

// Every stage in order; the run reports what this answers.
SyncOutcome run_stages(CloudGuard& guard, bool manual, const SyncStages& stages) {
  if (auto ready = check_preconditions(guard); !ready) return std::unexpected(ready.error());
  if (guard.app() == nullptr || !guard.app()->has_db()) return cloud_fail(Io);
  Db& db = guard.app()->db();

  auto checkpoint = bind_checkpoint(guard, db);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (auto lease = ensure_device_lease(guard, false); !lease) return std::unexpected(lease.error());
  const std::string library_id = checkpoint->library_id;

  auto first_import = stages.needs_first_import(guard, db);
  if (!first_import) return std::unexpected(first_import.error());
  auto pulled = *first_import ? stages.first_import(guard, db, *checkpoint, library_id)
                              : stages.pull(guard, db, *checkpoint);
  if (!pulled) return std::unexpected(pulled.error());
  SyncSummary summary = *pulled;

  auto bound = load_bound_checkpoint(guard, db, library_id);
  if (!bound) return std::unexpected(bound.error());
  auto deferred = stages.push(guard, db, *bound, summary);
  if (!deferred) return std::unexpected(deferred.error());
  std::optional<CloudErrorCode> kept = *deferred;

  // After a deferred push failure nothing is uploaded: the outbox did not drain, so new attachment operations
  // would only queue behind it. Downloads do not depend on the push and still run.
  if (!kept) {
    bound = load_bound_checkpoint(guard, db, library_id);
    if (!bound) return std::unexpected(bound.error());
    auto unsent = stages.upload(guard, db, *bound, manual);
    if (!unsent) return std::unexpected(unsent.error());
    if (*unsent) {
      deferred = stages.push(guard, db, *bound, summary);
      if (!deferred) return std::unexpected(deferred.error());
      kept = *deferred;
    }
  }

  if (auto downloaded = stages.download(guard, db, library_id); !downloaded) {
    return std::unexpected(downloaded.error());
  }
  if (kept) return cloud_fail(*kept);

  auto counts = read_sync_summary(guard, db, library_id);
  if (!counts) return std::unexpected(counts.error());
  // The pull's lastSyncedAt stands; only the pending work and the conflicts are counted again.
  summary.pending_count = counts->pending > 0 ? static_cast<std::uint64_t>(counts->pending) : 0;
  summary.conflict_count = counts->conflicts > 0 ? static_cast<std::uint64_t>(counts->conflicts) : 0;
  return summary;
}

}  // namespace

SyncStages default_sync_stages() {
  return SyncStages{
      needs_first_import,
      run_first_import,
      [](CloudGuard& guard, Db& db, Checkpoint checkpoint) {
        return pull_changes(guard, db, std::move(checkpoint), PullMode::Ordinary);
      },
      push_outbox,
      run_attachment_upload_stage,
      run_attachment_download_stage,
  };
}

SyncOutcome run_sync_stages(CloudGuard& guard, bool manual, const SyncStages& stages) {
  // The run's requests go over one kept connection, closed when the run ends: a pull of many pages pays for
  // one TLS handshake, not one a page.
  const auto& config = guard.cloud().config();
  const HttpConnection connection = config ? config->client->keep_connection() : HttpConnection{};
  SyncOutcome outcome = run_stages(guard, manual, stages);
  if (!outcome && outcome.error().code == Conflict) return cloud_fail(CloudError{Conflict, kSyncConflictMessage});
  return outcome;
}

void run_sync_pass(App& app, const std::shared_ptr<SyncChannel>& channel, bool manual,
                   std::shared_ptr<const SyncStages> stages) {
  Cloud& cloud = app.cloud();
  SyncRunSender sender(cloud, channel);
  const SyncStages defaults = default_sync_stages();
  const SyncStages& used = stages ? *stages : defaults;
  std::optional<SyncOutcome> outcome;
  {
    CloudGuard guard(cloud, &app);
    outcome = run_sync_stages(guard, manual, used);
    guard.state().maintenance_reason.reset();
    if (*outcome) {
      guard.state().sync_reason.reset();
    } else {
      guard.state().sync_reason = outcome->error().code;
    }
  }
  sender.finish(std::move(*outcome));
}

}  // namespace tw
