/*
 * Runs a one-slot channel whose state is shared through a shared_ptr by one receiver and any
 * number of counted senders, and uses it to clear each web-view window's cache in turn. Each
 * window gets a fresh receiver, and its sender is handed to the host. The caller then waits on
 * that receiver until an outcome arrives, every sender is gone, or the one deadline shared by all
 * windows passes. Missing the deadline stops the loop, and the remaining windows are skipped.
 */
#include "runtime/cache_eviction.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "runtime/app.hpp"
#include "runtime/host.hpp"

namespace tw {

// `senders` counts the live sending ends, and the receiver's wait treats zero as closed.
// `receiver_alive` turns false once the receiver is destroyed, so a late send is dropped.
struct EvictionChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<EvictionOutcome> slot;
  int senders = 0;
  bool receiver_alive = true;
};

// The count rises under the mutex, so a waiter can never see zero while this sender still exists.
EvictionSender::EvictionSender(std::shared_ptr<EvictionChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EvictionSender::EvictionSender(const EvictionSender& other) : EvictionSender(other.state_) {}

// The notify wakes the receiver so it can see the count reach zero and report Closed when nothing
// was sent.
EvictionSender::~EvictionSender() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->changed.notify_all();
}

// The first outcome wins; a second send, or one after the receiver is gone, returns without
// blocking and drops its value.
void EvictionSender::send(EvictionOutcome outcome) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->slot) return;
    state_->slot = std::move(outcome);
  }
  state_->changed.notify_all();
}

EvictionReceiver::EvictionReceiver() : state_(std::make_shared<EvictionChannelState>()) {}

// A moved-from receiver holds an empty pointer and has nothing to abandon.
EvictionReceiver::~EvictionReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

EvictionSender EvictionReceiver::sender() const { return EvictionSender(state_); }

EvictionReceiver::Wait EvictionReceiver::wait_until(std::chrono::steady_clock::time_point deadline,
                                                    EvictionOutcome& outcome) {
  std::unique_lock lock(state_->mutex);
  // If the slot is already filled, that outcome is returned even when the deadline has passed. An
  // empty slot with zero senders gives Closed, and an empty slot with senders left gives TimedOut.
  const bool settled =
      state_->changed.wait_until(lock, deadline, [&] { return state_->slot.has_value() || state_->senders == 0; });
  if (state_->slot) {
    outcome = std::move(*state_->slot);
    return Wait::Outcome;
  }
  return settled ? Wait::Closed : Wait::TimedOut;
}

namespace {

// Returns false when the deadline passed before every window was done.
bool evict_each_window(App& app, std::chrono::steady_clock::time_point deadline, std::ostream& log) {
  Host* host = app.host();
  // Without a host there are no windows, which counts as finished in time.
  if (host == nullptr) return true;
  for (const std::string& label : host->webview_windows()) {
    EvictionReceiver receiver;
    // On refusal, the sender passed in is destroyed and the next window is tried.
    if (auto requested = host->request_cache_eviction(label, receiver.sender()); !requested) {
      log << "could not request WebView2 cache eviction: " << requested.error() << "\n";
      continue;
    }
    EvictionOutcome outcome;
    switch (receiver.wait_until(deadline, outcome)) {
      case EvictionReceiver::Wait::Outcome:
        if (outcome) log << "could not clear the WebView2 resource cache: " << *outcome << "\n";
        break;
      case EvictionReceiver::Wait::Closed: break;
      // The deadline covers every window, so once it passes the rest would also time out.
      case EvictionReceiver::Wait::TimedOut: return false;
    }
  }
  return true;
}

}  // namespace

void evict_webview_caches_until(App& app, std::chrono::steady_clock::time_point deadline, std::ostream& log) {
  evict_each_window(app, deadline, log);
}

void evict_webview_caches(App& app) {
  // The ten-second limit covers all windows together, not each one.
  const auto deadline = std::chrono::steady_clock::now() + kEvictionWaitLimit;
  if (!evict_each_window(app, deadline, std::cerr)) {
    std::cerr << "could not clear the WebView2 resource cache: the web view did not answer within "
              << kEvictionWaitLimit.count() << " seconds\n";
  }
}

}  // namespace tw
