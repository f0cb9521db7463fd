#pragma once
// The managed cloud state and the values it holds: the configuration result, the clock and the sleeper (both
// injected, so tests never wait on the wall clock), the cloud lock over the inner state, the sync-run slot,
// and the device id copy read without the lock.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "cloud/base/config.hpp"
#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/base/session_crypto.hpp"
#include "core/clock.hpp"
#include "platform/file_lock.hpp"

namespace tw {

// Waits on behalf of the cloud's timers: the background loop's 30 seconds and the retry backoff.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for_ms(std::int64_t ms) = 0;
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for_ms(std::int64_t ms) override;
};

enum class CloudAvailability { Available, Unavailable };
enum class CloudSessionState { SignedOut, ProfilePending, ProfileRequired, SignedIn };
enum class CloudPhase { Idle, BackingUp, Reconciling, Importing, Syncing, Offline, NeedsAttention };

struct CloudDeviceInfo {
  UuidBytes device_id{};
  std::optional<std::int64_t> lease_until;
  bool operator==(const CloudDeviceInfo&) const = default;
};

struct CloudStatus {
  bool enabled = false;
  CloudAvailability availability = CloudAvailability::Unavailable;
  CloudSessionState session = CloudSessionState::SignedOut;
  CloudPhase phase = CloudPhase::Idle;
  std::optional<CloudProfile> profile;
  std::optional<CloudDeviceInfo> device;
  std::optional<std::int64_t> last_synced_at;
  std::uint64_t pending_count = 0;
  std::uint64_t conflict_count = 0;
  std::optional<CloudErrorCode> blocked_reason;
  bool operator==(const CloudStatus&) const = default;
};

struct SyncSummary {
  std::uint64_t applied = 0;
  std::uint64_t replayed = 0;
  std::uint64_t pulled = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t conflict_count = 0;
  std::optional<std::int64_t> last_synced_at;
};

using SyncOutcome = std::expected<SyncSummary, CloudError>;

// The single-value broadcast channel of one sync run: one value, seen by every receiver; when the sender goes
// away without delivering, receivers learn that it closed.
class SyncChannel {
 public:
  void deliver(SyncOutcome value);
  void close();
  // Waits for the value; none when the channel closed without one.
  std::optional<SyncOutcome> wait();
  // Every start or join of the run counts itself as a receiver; `await_receivers` waits until `count` have.
  void add_receiver();
  void await_receivers(std::size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<SyncOutcome> value_;
  bool closed_ = false;
  std::size_t receivers_ = 0;
};

struct SyncStages;

// The running sync run: its channel (kept so later starters can join) and the status it last published.
struct SyncRunSlot {
  std::shared_ptr<SyncChannel> channel;
  std::optional<CloudStatus> published;
};

struct LocalCloudState {
  std::filesystem::path dir;
  FileLock lock_file;  // holds cloud.lock until the process ends
  Settings settings;
  std::optional<Session> session;
  bool session_unreadable = false;
  bool session_save_pending = false;
};

struct LocalFailure {
  CloudError error;
  std::optional<std::filesystem::path> dir;  // when the folder had been prepared and locked
  std::optional<FileLock> lock_file;
};

struct CloudState {
  std::variant<LocalCloudState, LocalFailure> local;
  std::optional<CloudErrorCode> maintenance_reason;
  std::optional<CloudErrorCode> sync_reason;
  std::optional<CloudErrorCode> profile_reason;

  LocalCloudState* loaded() { return std::get_if<LocalCloudState>(&local); }
  const LocalCloudState* loaded() const { return std::get_if<LocalCloudState>(&local); }
  const LocalFailure* failure() const { return std::get_if<LocalFailure>(&local); }
  // The held session, when the local files loaded and someone is signed in.
  Session* session() {
    auto* l = loaded();
    return l != nullptr && l->session ? &*l->session : nullptr;
  }
};

// One permit, granted in arrival order.
class CloudLock {
 public:
  void lock();
  // Takes the permit only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

class Cloud {
 public:
  Cloud(std::expected<CloudConfig, CloudError> config, const Clock& clock, std::shared_ptr<Sleeper> sleeper,
        SessionProtector protector, CloudState state);
  // A cloud without configuration or local files that only carries a device id (tests of other subsystems).
  explicit Cloud(std::optional<std::string> device_id = std::nullopt);

  // Fixed for the process; read without locking.
  const std::expected<CloudConfig, CloudError>& config() const { return config_; }
  const Clock& clock() const { return *clock_; }
  Sleeper& sleeper() const { return *sleeper_; }
  const SessionProtector& protector() const { return protector_; }
  // The settings' device id as loaded at start; none when the local files failed.
  const std::optional<std::string>& device_id() const { return device_id_; }

  // Only through a `CloudGuard`.
  CloudLock& lock() { return lock_; }
  CloudState& state_unlocked() { return state_; }

  // The sync-run slot, behind its own plain mutex (held only for a few copies).
  std::mutex& slot_mutex() { return slot_mutex_; }
  SyncRunSlot& slot() { return slot_; }
  // The stages a newly started run goes through, behind the slot mutex; none means the program's own.
  std::shared_ptr<const SyncStages>& sync_stages() { return sync_stages_; }
  // Behind the slot mutex too: the status a holder with the application handle last built (at its grant or at
  // its release). get_cloud_status answers it while another holder has the cloud lock, whose release then
  // announces whatever it changed.
  std::optional<CloudStatus>& last_status() { return last_status_; }

 private:
  std::expected<CloudConfig, CloudError> config_;
  const Clock* clock_;
  std::shared_ptr<Sleeper> sleeper_;
  SessionProtector protector_;
  CloudLock lock_;
  CloudState state_;
  std::mutex slot_mutex_;
  SyncRunSlot slot_;
  std::shared_ptr<const SyncStages> sync_stages_;
  std::optional<CloudStatus> last_status_;
  std::optional<std::string> device_id_;
};

}  // namespace tw
