#pragma once
// Clearing the web views' HTTP caches when attachment images may have become hidden (a letter sealed, a restore,
// a sync that changed attachment visibility). The clearing itself runs on the main thread, where the web views
// live; the waiting side runs in the calling task and hears of each window's outcome through a channel of
// capacity 1. The eviction never fails: problems go to standard error and the caller goes on.
#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace tw {

class App;

// The outcome of one window's clearing: none for success, else the error text.
using EvictionOutcome = std::optional<std::string>;

struct EvictionChannelState;

// A sending end. Copies share the channel; the channel closes when the last sending end is gone. Every send is a
// non-blocking attempt: when the receiver is gone or an outcome is already waiting, the outcome is discarded.
class EvictionSender {
 public:
  explicit EvictionSender(std::shared_ptr<EvictionChannelState> state);
  EvictionSender(const EvictionSender& other);
  EvictionSender& operator=(const EvictionSender&) = delete;
  ~EvictionSender();

  void send(EvictionOutcome outcome) const;

 private:
  std::shared_ptr<EvictionChannelState> state_;
};

// The receiving end, which opens the channel; destroying it abandons the channel.
class EvictionReceiver {
 public:
  EvictionReceiver();
  EvictionReceiver(EvictionReceiver&&) = default;
  EvictionReceiver(const EvictionReceiver&) = delete;
  EvictionReceiver& operator=(const EvictionReceiver&) = delete;
  ~EvictionReceiver();

  // A new sending end. The channel counts as closed once every sending end made so far is gone.
  EvictionSender sender() const;

  enum class Wait { Outcome, Closed, TimedOut };
  // The first outcome, the channel's closing, or the deadline, whichever comes first.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, EvictionOutcome& outcome);

 private:
  std::shared_ptr<EvictionChannelState> state_;
};

// How long update_entry and restore_backup wait for the whole clearing. The web view always completes or drops
// its callback, but a callback lost on the way would otherwise leave the command unanswered for good.
inline constexpr std::chrono::seconds kEvictionWaitLimit{10};

// Clears the caches of every web-view window, one window after the other, waiting at most kEvictionWaitLimit.
void evict_webview_caches(App& app);

// The same with the caller's deadline (the cloud module gives now + 2 s). When the deadline passes, the rest is
// abandoned silently and a late outcome is discarded. Messages go to `log`.
void evict_webview_caches_until(App& app, std::chrono::steady_clock::time_point deadline, std::ostream& log);

}  // namespace tw
