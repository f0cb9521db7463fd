/*
 * Implements the cloud lock holder and the status that the page sees. A `CloudGuard` takes the
 * cloud lock and, with an application handle, snapshots the status. When the guard is destroyed it
 * rebuilds the status, stores it in the shared last-status slot and emits it only if it changed. A
 * status is first derived from memory (configuration, local files, session, recorded reasons). It
 * is then completed from the journal with counts, a checkpoint check and the first attachment
 * error. Revocation marks live in the settings as per-project account sets and are written through
 * `save_cloud_settings`.
 */
#include "cloud/session/guard.hpp"

#include <chrono>
#include <iostream>

#include "cloud/base/local_files.hpp"
#include "cloud/session/checkpoint.hpp"
#include "runtime/app.hpp"
#include "runtime/cache_eviction.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// With no reason, CloudUnavailable or CloudPaused the phase is Idle, and Network gives Offline.
// Any other code, such as Io or DeviceRevoked, gives NeedsAttention.
CloudPhase phase_for(std::optional<CloudErrorCode> reason) {
  if (!reason || *reason == CloudUnavailable || *reason == CloudPaused) return CloudPhase::Idle;
  if (*reason == Network) return CloudPhase::Offline;
  return CloudPhase::NeedsAttention;
}

std::string_view availability_text(CloudAvailability value) {
  return value == CloudAvailability::Available ? "available" : "unavailable";
}

std::string_view session_text_of(CloudSessionState value) {
  switch (value) {
    case CloudSessionState::SignedOut: return "signedOut";
    case CloudSessionState::ProfilePending: return "profilePending";
    case CloudSessionState::ProfileRequired: return "profileRequired";
    case CloudSessionState::SignedIn: return "signedIn";
  }
  // Reached only for a value outside the enum's listed cases.
  return "signedOut";
}

std::string_view phase_text(CloudPhase value) {
  switch (value) {
    case CloudPhase::Idle: return "idle";
    case CloudPhase::BackingUp: return "backingUp";
    case CloudPhase::Reconciling: return "reconciling";
    case CloudPhase::Importing: return "importing";
    case CloudPhase::Syncing: return "syncing";
    case CloudPhase::Offline: return "offline";
    case CloudPhase::NeedsAttention: return "needsAttention";
  }
  return "idle";
}

// An absent value becomes JSON null rather than an omitted key.
OrderedJson optional_number(const std::optional<std::int64_t>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The first pending attachment error of the journal: none, a code, or the query's failure.
CloudResult<std::optional<CloudErrorCode>> first_attachment_error(sql::Connection& conn) {
  // Local edits count unless their entry is in conflict. Remote attachments count when visible and
  // either not cached or failing integrity, and only if no local edit shares their id. The
  // earliest retry_at wins, with ties broken by the error text.
  auto stmt = conn.prepare(
      "SELECT error FROM ("
      " SELECT a.error AS error, a.retry_at AS retry_at FROM cloud_attachment_edits a"
      "  WHERE NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = a.entry_id)"
      " UNION ALL"
      " SELECT r.error, r.retry_at FROM cloud_attachment_remote r"
      "  WHERE r.visible = 1 AND (r.cached = 0 OR r.error = 'BLOB_INTEGRITY_FAILED')"
      "    AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits x WHERE x.id = r.id))"
      " WHERE error IS NOT NULL ORDER BY retry_at, error LIMIT 1");
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  // No row means no pending attachment error, which is a success with no code.
  if (!*row) return std::optional<CloudErrorCode>();
  auto text = stmt->get_opt_text(0);
  if (!text) return cloud_fail(Io);
  if (!*text) return std::optional<CloudErrorCode>();
  return attachment_error_code(**text);
}

}  // namespace

namespace {

// last_status is guarded by the slot mutex, not by the cloud lock, so it can be read without
// waiting for the current holder.
void remember_status(Cloud& cloud, const CloudStatus& status) {
  std::lock_guard lock(cloud.slot_mutex());
  cloud.last_status() = status;
}

}  // namespace

CloudGuard::CloudGuard(Cloud& cloud, App* app) : cloud_(cloud), app_(app) {
  // The lock comes before the snapshot, so the snapshot reflects the state as this holder found
  // it.
  cloud_.lock().lock();
  if (app_ != nullptr) {
    snapshot = build_cloud_status(*this);
    remember_status(cloud_, *snapshot);
  }
}

// No locking here, but the destructor still unlocks, so the caller must really hold the lock.
CloudGuard::CloudGuard(Cloud& cloud, App* app, std::adopt_lock_t) : cloud_(cloud), app_(app) {
  if (app_ != nullptr) {
    snapshot = build_cloud_status(*this);
    remember_status(cloud_, *snapshot);
  }
}

CloudGuard::~CloudGuard() {
  // Without an application handle no snapshot exists, so nothing is rebuilt or emitted.
  if (app_ != nullptr && snapshot) {
    try {
      const CloudStatus now = build_cloud_status(*this);
      // Remembered before it is announced, so no reader gets an older status after the event.
      remember_status(cloud_, now);
      // Equal statuses emit nothing, so a guard that changed nothing visible stays silent.
      if (now != *snapshot) emit_cloud_status(*app_, now);
    } catch (...) {
      // The release must happen whatever the status building met.
    }
  }
  cloud_.lock().unlock();
}

bool is_account_revoked(const Settings& settings, const Session& session) {
  auto it = settings.revoked.find(session.project);
  return it != settings.revoked.end() && it->second.contains(session.account_id);
}

// Marking changes the held settings before saving. Clearing edits a copy and adopts it only after
// the save succeeds.
CloudStatusResult set_account_revoked(LocalCloudState& local, bool revoked) {
  if (!local.session) return cloud_fail(SignInRequired);
  const Session& session = *local.session;
  if (revoked) {
    local.settings.revoked[session.project].insert(session.account_id);
    return save_cloud_settings(local.dir, local.settings);
  }
  Settings copy = local.settings;
  auto it = copy.revoked.find(session.project);
  // Nothing recorded for this project means there is nothing to clear and nothing is written.
  if (it == copy.revoked.end()) return {};
  it->second.erase(session.account_id);
  // An emptied account set removes the project key, so the saved file carries no empty entries.
  if (it->second.empty()) copy.revoked.erase(it);
  if (auto written = save_cloud_settings(local.dir, copy); !written) return written;
  local.settings = std::move(copy);
  return {};
}

CloudError note_device_revoked(CloudGuard& guard, CloudError error) {
  if (error.code != DeviceRevoked) return error;
  CloudState& state = guard.state();
  // When the local files failed to load, their error replaces DEVICE_REVOKED because there are no
  // settings to mark.
  if (const auto* failure = state.failure()) return failure->error;
  if (auto recorded = set_account_revoked(*state.loaded(), true); !recorded) return recorded.error();
  return error;
}

// This reads no storage and makes no network call; counts and lastSyncedAt keep their defaults.
CloudStatus derive_status_parts(const std::expected<CloudConfig, CloudError>& config, const CloudState& state) {
  CloudStatus status;
  const LocalCloudState* local = state.loaded();
  const Session* session = local != nullptr && local->session ? &*local->session : nullptr;
  status.enabled = local != nullptr && local->settings.enabled;
  status.availability =
      config && local != nullptr ? CloudAvailability::Available : CloudAvailability::Unavailable;
  if (session != nullptr) status.profile = session->profile;
  if (local != nullptr) {
    CloudDeviceInfo device{local->settings.device_id, std::nullopt};
    if (session != nullptr && session->lease) device.lease_until = session->lease->lease_until;
    status.device = device;
  }
  if (session == nullptr) {
    status.session = CloudSessionState::SignedOut;
  } else if (session->profile) {
    status.session = CloudSessionState::SignedIn;
  } else if (session->profile_missing_confirmed && !state.profile_reason) {
    status.session = CloudSessionState::ProfileRequired;
  } else {
    status.session = CloudSessionState::ProfilePending;
  }

  // A maintenance reason takes precedence over a sync reason, and neither is shown while the cloud
  // is disabled.
  auto recorded = [&]() -> std::optional<CloudErrorCode> {
    if (!status.enabled) return std::nullopt;
    return state.maintenance_reason ? state.maintenance_reason : state.sync_reason;
  };
  // The first matching case wins. For example, a configuration error hides a revoked account, and
  // an unreadable session hides a recorded sync reason.
  if (!config) {
    status.blocked_reason = config.error().code;
  } else if (const auto* failure = state.failure()) {
    status.blocked_reason = failure->error.code;
  } else if (local->session_unreadable || local->session_save_pending) {
    status.blocked_reason = Io;
  } else if (session == nullptr) {
    status.blocked_reason = recorded();
  } else if (!session->profile && state.profile_reason) {
    status.blocked_reason = state.profile_reason;
  } else if (is_account_revoked(local->settings, *session)) {
    status.blocked_reason = DeviceRevoked;
  } else {
    status.blocked_reason = recorded();
  }
  status.phase = phase_for(status.blocked_reason);
  return status;
}

namespace {

// Negative counts are clamped to 0 before the unsigned conversion.
void take_counts(CloudStatus& status, const SyncCounts& counts) {
  status.last_synced_at = counts.last_synced_at;
  status.pending_count = counts.pending > 0 ? static_cast<std::uint64_t>(counts.pending) : 0;
  status.conflict_count = counts.conflicts > 0 ? static_cast<std::uint64_t>(counts.conflicts) : 0;
}

}  // namespace

CloudStatus build_cloud_status(CloudGuard& guard) {
  CloudState& state = guard.state();
  CloudStatus status = derive_status_parts(guard.cloud().config(), state);
  const Session* session = state.session();
  // A local failure, a missing handle or a missing database leaves the in-memory status unchanged.
  if (state.failure() != nullptr || guard.app() == nullptr || !guard.app()->has_db()) return status;
  if (session == nullptr) {
    // Signed out, the journal's queued work still waits for the next session: the counts say so.
    auto journal = open_journal(guard.app()->db());
    if (!journal) return status;
    if (auto counts = read_sync_counts(journal->connection.conn())) take_counts(status, *counts);
    return status;
  }
  // A code is applied only when the cloud is enabled and no earlier reason is set, so a reason
  // from the in-memory part is never overwritten.
  auto fail_with = [&](CloudErrorCode code) {
    if (status.enabled && !status.blocked_reason) {
      status.phase = CloudPhase::NeedsAttention;
      status.blocked_reason = code;
    }
    return status;
  };
  auto journal = open_journal(guard.app()->db());
  if (!journal) return fail_with(journal.error().code);
  sql::Connection& conn = journal->connection.conn();
  // Only the checkpoint's failure matters here; the loaded value is discarded.
  if (auto checkpoint = load_checkpoint(conn, *session); !checkpoint) return fail_with(checkpoint.error().code);
  auto counts = read_sync_counts(conn);
  if (!counts) return fail_with(counts.error().code);
  auto attachment = first_attachment_error(conn);
  if (!attachment) return fail_with(attachment.error().code);
  take_counts(status, *counts);
  // Idle also covers a CloudUnavailable or CloudPaused reason, which the attachment result
  // replaces. For example, no attachment error with 2 conflicts gives NeedsAttention with no
  // reason, and a Network attachment error gives Offline.
  if (status.enabled && status.phase == CloudPhase::Idle) {
    status.blocked_reason = *attachment;
    if (!*attachment) {
      status.phase = status.conflict_count > 0 ? CloudPhase::NeedsAttention : CloudPhase::Idle;
    } else {
      status.phase = **attachment == Network ? CloudPhase::Offline : CloudPhase::NeedsAttention;
    }
  }
  return status;
}

OrderedJson serialize_cloud_status(const CloudStatus& status) {
  // OrderedJson keeps insertion order, so the keys appear in this order; blockedReason is left out
  // entirely when there is none.
  OrderedJson out = OrderedJson::object();
  out["enabled"] = status.enabled;
  out["availability"] = std::string(availability_text(status.availability));
  out["session"] = std::string(session_text_of(status.session));
  out["phase"] = std::string(phase_text(status.phase));
  if (status.profile) {
    OrderedJson profile = OrderedJson::object();
    profile["uid"] = status.profile->uid;
    profile["username"] = status.profile->username;
    out["profile"] = std::move(profile);
  } else {
    out["profile"] = nullptr;
  }
  if (status.device) {
    OrderedJson device = OrderedJson::object();
    device["deviceId"] = uuid_text(status.device->device_id);
    device["label"] = std::string(kDeviceLabel);
    device["leaseUntil"] = optional_number(status.device->lease_until);
    out["device"] = std::move(device);
  } else {
    out["device"] = nullptr;
  }
  out["lastSyncedAt"] = optional_number(status.last_synced_at);
  out["pendingCount"] = status.pending_count;
  out["conflictCount"] = status.conflict_count;
  if (status.blocked_reason) out["blockedReason"] = std::string(cloud_error_code_name(*status.blocked_reason));
  return out;
}

OrderedJson serialize_sync_summary(const SyncSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["applied"] = summary.applied;
  out["replayed"] = summary.replayed;
  out["pulled"] = summary.pulled;
  out["lastSyncedAt"] = optional_number(summary.last_synced_at);
  out["pendingCount"] = summary.pending_count;
  out["conflictCount"] = summary.conflict_count;
  return out;
}

void emit_cloud_status(App& app, const CloudStatus& status) {
  app.emit(kCloudStatusEvent, json_text(serialize_cloud_status(status)));
}

// The working phase clears any blocked reason so that the page sees an active run rather than the
// cause of the last stop.
void publish_phase(CloudGuard& guard, CloudPhase phase) {
  CloudStatus status = build_cloud_status(guard);
  status.phase = phase;
  status.blocked_reason.reset();
  // Without a handle the built status is dropped, and neither the slot nor the snapshot changes.
  if (guard.app() == nullptr) return;
  {
    std::lock_guard lock(guard.cloud().slot_mutex());
    // The run slot keeps the status only while a channel is set.
    if (guard.cloud().slot().channel) guard.cloud().slot().published = status;
  }
  emit_cloud_status(*guard.app(), status);
  // With the published status as the snapshot, the release emits again only if the final status
  // differs from this phase.
  guard.snapshot = status;
}

void announce_attachment_visibility(CloudGuard& guard) {
  if (guard.app() == nullptr) return;
  // The event carries a JSON null payload; only its arrival matters.
  guard.app()->emit(kAttachmentVisibilityEvent, "null");
  // Cache eviction is given a deadline 2 seconds from now, and its messages go to standard error.
  evict_webview_caches_until(*guard.app(), std::chrono::steady_clock::now() + std::chrono::seconds(2), std::cerr);
}

}  // namespace tw
