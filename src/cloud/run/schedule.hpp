#pragma once
// When a sync runs: the one run slot (a later starter joins the running run and gets its result), the
// automatic-sync test, the session maintenance between runs, and the two background tasks (a loop that looks
// every 30 seconds, and a one-shot step at start-up and at each focus gain of the main window). The timers go
// through the cloud's injected `Sleeper`.
//
// The run itself, from its preconditions to its closing counts, is `sync_run`.
#include <memory>

#include "cloud/base/state.hpp"

namespace tw {

class App;
class CloudGuard;

inline constexpr std::int64_t kSyncLoopIntervalMs = 30000;
inline constexpr std::int64_t kSyncStaleMs = 60000;

// The automatic-sync test; every failure inside counts as not due.
bool sync_due(CloudGuard& guard);
// Starts the one run or joins the running one; the channel yields its single result.
std::shared_ptr<SyncChannel> start_sync_run(App& app, bool manual);
// With an application handle and a due sync: starts a run without waiting for it.
void kick_sync_if_due(CloudGuard& guard);
// The run's result; IO when the run ended without delivering one.
SyncOutcome wait_sync_result(SyncChannel& channel);

// The bodies of the background tasks.
void cloud_sync_once(App& app);
void cloud_sync_loop_round(App& app);  // one round after the loop's sleep
// Runs until the process ends; `rounds` stops it after that many rounds (tests).
void cloud_sync_loop(App& app, std::optional<std::uint64_t> rounds = std::nullopt);

bool is_retryable_reason(CloudErrorCode code);

// The sending side of one run. `finish` delivers the outcome and empties the slot if it still holds this run.
// A run that ends without finishing (an exception, an abandoned task) delivers IO the same way on destruction,
// so its joiners get an answer and later syncs can start again.
class SyncRunSender {
 public:
  SyncRunSender(Cloud& cloud, std::shared_ptr<SyncChannel> channel) : cloud_(cloud), channel_(std::move(channel)) {}
  SyncRunSender(const SyncRunSender&) = delete;
  SyncRunSender& operator=(const SyncRunSender&) = delete;
  ~SyncRunSender();
  void finish(SyncOutcome outcome);

 private:
  Cloud& cloud_;
  std::shared_ptr<SyncChannel> channel_;
  bool delivered_ = false;
};

}  // namespace tw
