/*
 * Implements the sleeper, the one-value broadcast channel of a sync run, the cloud lock that
 * grants in arrival order, and the Cloud constructors. The channel and the lock each change their
 * state only under their mutex, and they wake waiters after releasing it.
 */
#include "cloud/base/state.hpp"

#include <chrono>
#include <thread>

namespace tw {

void SystemSleeper::sleep_for_ms(std::int64_t ms) {
  // A zero or negative wait returns at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SyncChannel::deliver(SyncOutcome value) {
  {
    std::lock_guard lock(mutex_);
    // Only the first value is kept, and a value delivered after close is dropped.
    if (value_ || closed_) return;
    value_ = std::move(value);
  }
  changed_.notify_all();
}

void SyncChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<SyncOutcome> SyncChannel::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return value_.has_value() || closed_; });
  // A value delivered before close is still returned; none only when the channel closed first.
  return value_;
}

void SyncChannel::add_receiver() {
  {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  changed_.notify_all();
}

void SyncChannel::await_receivers(std::size_t count) {
  std::unique_lock lock(mutex_);
  // A waiter whose count has already been reached returns at once.
  changed_.wait(lock, [&] { return receivers_ >= count; });
}

void CloudLock::lock() {
  std::unique_lock guard(mutex_);
  // Example: the holder has ticket 0 and serving_ is 0. The next caller takes ticket 1 and waits
  // until unlock raises serving_ to 1.
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

bool CloudLock::try_lock() {
  std::lock_guard guard(mutex_);
  // When the two counters are equal, nobody holds the permit or waits for it, so the caller takes
  // ticket serving_.
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

void CloudLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // Every waiter is woken because each checks its own ticket; waking only one could wake the wrong
  // one.
  turn_.notify_all();
}

Cloud::Cloud(std::expected<CloudConfig, CloudError> config, const Clock& clock, std::shared_ptr<Sleeper> sleeper,
             SessionProtector protector, CloudState state)
    : config_(std::move(config)),
      clock_(&clock),
      sleeper_(std::move(sleeper)),
      protector_(std::move(protector)),
      state_(std::move(state)) {
  // The device id is copied only when the local files loaded.
  if (const auto* local = state_.loaded()) device_id_ = uuid_text(local->settings.device_id);
}

Cloud::Cloud(std::optional<std::string> device_id)
    : config_(std::unexpected(CloudError{CloudErrorCode::CloudUnavailable, kNotConfiguredMessage})),
      clock_(&system_clock()),
      sleeper_(std::make_shared<SystemSleeper>()),
      protector_(std::filesystem::path()),
      state_{LocalFailure{cloud_error(CloudErrorCode::Io), std::nullopt, std::nullopt}, {}, {}, {}},
      device_id_(std::move(device_id)) {}

}  // namespace tw
