/*
 * Decides when a background sync is due, starts it, and lets callers wait for its result. All
 * callers share one in-flight run through the slot guarded by `slot_mutex`. A second request joins
 * the existing channel instead of spawning another task. The sender side makes sure each channel
 * gets exactly one delivery and clears the slot when it does. The loop functions call the same due
 * check at a fixed interval.
 */
#include "cloud/run/schedule.hpp"

#include "cloud/attachments/attachment_stages.hpp"
#include "cloud/import/first_import.hpp"
#include "cloud/run/sync_run.hpp"
#include "cloud/session/account.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/requests.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

}  // namespace

// A sender dropped without delivering still wakes every waiter, with an `Io` failure, so
// `wait_sync_result` never blocks forever.
SyncRunSender::~SyncRunSender() {
  if (!delivered_) finish(cloud_fail(Io));
}

void SyncRunSender::finish(SyncOutcome outcome) {
  delivered_ = true;
  std::lock_guard lock(cloud_.slot_mutex());
  channel_->deliver(std::move(outcome));
  // The slot is cleared only while it still points at this channel, so a newer run's slot is left
  // alone.
  if (cloud_.slot().channel == channel_) cloud_.slot() = SyncRunSlot{};
}

// Blocked reasons in this list do not stop the due check. Any other blocked reason keeps sync from
// being due until that reason is cleared.
bool is_retryable_reason(CloudErrorCode code) {
  switch (code) {
    case TooManyAttempts:
    case Network:
    case CloudRequestFailed:
    case LeaseInvalid:
    case LeaseExpired:
    case LibraryChanged:
    case PullSessionExpired:
    case PullSessionInvalidated:
    case Conflict:
      return true;
    default:
      return false;
  }
}

bool sync_due(CloudGuard& guard) {
  const CloudStatus parts = derive_status_parts(guard.cloud().config(), guard.state());
  if (!parts.enabled || parts.availability != CloudAvailability::Available ||
      parts.session != CloudSessionState::SignedIn || !parts.device || !parts.device->lease_until) {
    return false;
  }
  if (parts.blocked_reason && !is_retryable_reason(*parts.blocked_reason)) return false;
  if (guard.app() == nullptr || !guard.app()->has_db()) return false;
  const Session* session = guard.state().session();
  if (session == nullptr) return false;
  // A failure here only means the checks below decide.
  if (auto importing = needs_first_import(guard, guard.app()->db()); importing && *importing) return true;
  auto journal = open_journal(guard.app()->db());
  if (!journal) return false;
  sql::Connection& conn = journal->connection.conn();
  if (!load_checkpoint(conn, *session)) return false;
  const std::int64_t now = guard.now();
  // `saturating_sub` keeps the cutoff from overflowing. For example, with now = 1000 and a larger
  // stale interval the cutoff bottoms out instead of wrapping. Any `last_synced_at` at or before
  // the cutoff counts as stale.
  const std::int64_t cutoff = saturating_sub(now, kSyncStaleMs);
  auto stmt = sql::query(conn,
                         "SELECT push_ready = 0 OR last_synced_at IS NULL OR last_synced_at <= ?1"
                         " OR push_needs_pull = 1"
                         " OR (coalesce(push_retry_at, 0) <= ?2"
                         "     AND EXISTS (SELECT 1 FROM cloud_outbox WHERE blocked = 0))"
                         " FROM cloud_checkpoint WHERE singleton = 1",
                         cutoff, now);
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto due = stmt->get_int(0);
  if (due && *due != 0) return true;
  // Sync is also due when attachments still need work, even though the checkpoint row shows
  // nothing to do.
  auto attachments = attachments_need_sync(conn, now);
  return attachments && *attachments;
}

std::shared_ptr<SyncChannel> start_sync_run(App& app, bool manual) {
  Cloud& cloud = app.cloud();
  std::lock_guard lock(cloud.slot_mutex());
  // A run is already in flight, so this caller becomes one more receiver of it. The `manual` flag
  // of this call is then ignored.
  if (cloud.slot().channel) {
    cloud.slot().channel->add_receiver();
    return cloud.slot().channel;
  }
  auto channel = std::make_shared<SyncChannel>();
  channel->add_receiver();
  cloud.slot() = SyncRunSlot{channel, std::nullopt};
  try {
    // The task receives a shared handle to the channel and a copy of the sync stages, so it does
    // not depend on the slot surviving.
    app.runtime().workers().spawn([&app, channel, manual, stages = cloud.sync_stages()] {
      run_sync_pass(app, channel, manual, stages);
    });
  } catch (...) {
    // The task never started: nobody would deliver, so the joiners learn it now.
    cloud.slot() = SyncRunSlot{};
    channel->deliver(cloud_fail(Io));
  }
  return channel;
}

void kick_sync_if_due(CloudGuard& guard) {
  if (guard.app() == nullptr) return;
  if (sync_due(guard)) (void)start_sync_run(*guard.app(), false);
}

SyncOutcome wait_sync_result(SyncChannel& channel) {
  auto value = channel.wait();
  if (!value) return cloud_fail(Io);
  return std::move(*value);
}

void cloud_sync_once(App& app) {
  if (!app.has_cloud()) return;
  CloudGuard guard(app.cloud(), &app);
  maintain_session(guard);
  kick_sync_if_due(guard);
}

// Unlike `cloud_sync_once`, this maintains the session only when a sync is already due.
void cloud_sync_loop_round(App& app) {
  if (!app.has_cloud()) return;
  CloudGuard guard(app.cloud(), &app);
  if (sync_due(guard)) {
    maintain_session(guard);
    kick_sync_if_due(guard);
  }
}

void cloud_sync_loop(App& app, std::optional<std::uint64_t> rounds) {
  // With no round count the loop runs forever. Each round sleeps first, so the first check comes
  // one interval after start.
  for (std::uint64_t round = 0; !rounds || round < *rounds; ++round) {
    app.cloud().sleeper().sleep_for_ms(kSyncLoopIntervalMs);
    cloud_sync_loop_round(app);
  }
}

}  // namespace tw
