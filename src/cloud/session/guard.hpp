#pragma once
// The cloud lock and the cloud status. Every cloud operation enters through `CloudGuard`: one holder at a time,
// in arrival order. A holder that has the application handle takes a status snapshot when it gets the lock;
// when the guard ends (on every path) the status is built again and "cloud-status-changed" carries it to the
// page when any field differs.
#include <mutex>
#include <optional>
#include <string>

#include "cloud/base/state.hpp"
#include "core/json.hpp"

namespace tw {

class App;

inline constexpr std::string_view kCloudStatusEvent = "cloud-status-changed";
inline constexpr std::string_view kAttachmentVisibilityEvent = "cloud-attachment-visibility-changed";

class CloudGuard {
 public:
  // Waits for the permit; with an application handle the snapshot is taken at once.
  CloudGuard(Cloud& cloud, App* app);
  // For a caller that already took the permit (CloudLock::try_lock).
  CloudGuard(Cloud& cloud, App* app, std::adopt_lock_t);
  ~CloudGuard();
  CloudGuard(const CloudGuard&) = delete;
  CloudGuard& operator=(const CloudGuard&) = delete;

  Cloud& cloud() const { return cloud_; }
  CloudState& state() const { return cloud_.state_unlocked(); }
  App* app() const { return app_; }
  const Clock& clock() const { return cloud_.clock(); }
  std::int64_t now() const { return cloud_.clock().now_unix_ms(); }

  // The status the release compares with (publish_phase moves it).
  std::optional<CloudStatus> snapshot;

 private:
  Cloud& cloud_;
  App* app_;
};

// The in-memory part of the status: no storage, no network; lastSyncedAt null and counts 0.
CloudStatus derive_status_parts(const std::expected<CloudConfig, CloudError>& config, const CloudState& state);
// The full status: the in-memory part plus, with an application handle, the journal's counts (signed out too:
// the queued work still waits) and, for a signed-in holder, the checkpoint binding and the first pending
// attachment error. Never fails.
CloudStatus build_cloud_status(CloudGuard& guard);

OrderedJson serialize_cloud_status(const CloudStatus& status);
OrderedJson serialize_sync_summary(const SyncSummary& summary);
void emit_cloud_status(App& app, const CloudStatus& status);

// Publishes a working phase of a sync run: the built status with that phase and no blocked reason, kept in the
// run slot for get_cloud_status, emitted, and made the guard's snapshot.
void publish_phase(CloudGuard& guard, CloudPhase phase);

// After the attachment seal epoch moved: the visibility event, then the web views' cache clearing, waited for at
// most 2 seconds. Nothing without an application handle.
void announce_attachment_visibility(CloudGuard& guard);

// The account of the session is recorded as revoked on this device for the session's project.
bool is_account_revoked(const Settings& settings, const Session& session);

// Records (true) or clears (false) the revocation of the signed-in account; see the local-files rules.
CloudStatusResult set_account_revoked(LocalCloudState& local, bool revoked);

// Passes `error` on, except that DEVICE_REVOKED is first recorded as the revocation of the signed-in account;
// when the local files are unusable or the record cannot be saved, that failure is answered instead.
CloudError note_device_revoked(CloudGuard& guard, CloudError error);

}  // namespace tw
