/*
 * Tests the routine that asks each window of the app's host to clear its WebView2 resource cache,
 * one window at a time, waiting for each answer until a deadline and logging one line per failure.
 * A fixture wires a fake host into an App. Each test sets the host's window list and a handler
 * that stands in for the main thread. The handler either refuses the request or accepts it and
 * later sends nullopt for success or an error text through an EvictionSender. The last test checks
 * the channel itself: its receiver reports Closed only once every copy of the sender is gone.
 */
#include "runtime/cache_eviction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>

#include "runtime/app.hpp"
#include "support/fake_host.hpp"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

class CacheEvictionTest : public ::testing::Test {
 protected:
  // Without this call the App has no host, which the first test shows ends at once with an empty
  // log.
  CacheEvictionTest() { app.set_host(host); }

  // The eviction with a deadline far enough away never to be reached by a passing test.
  std::string evict(Clock::time_point deadline = Clock::now() + std::chrono::hours(1)) {
    // Collects everything the eviction logs; an empty string means no failure was reported.
    std::ostringstream log;
    evict_webview_caches_until(app, deadline, log);
    return log.str();
  }

  Runtime runtime;
  ManualClock clock{0};
  App app{runtime, clock};
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
};

TEST_F(CacheEvictionTest, WithoutWindowsItEndsAtOnce) {
  // With no windows no request reaches the host and nothing is logged.
  EXPECT_EQ(evict(), "");
  EXPECT_TRUE(host->requested.empty());
  App bare(runtime, clock);  // no host at all
  std::ostringstream log;
  // A deadline of now is enough here, since there is no host to wait on.
  evict_webview_caches_until(bare, Clock::now(), log);
  EXPECT_EQ(log.str(), "");
}

TEST_F(CacheEvictionTest, OutcomesOfEachWindow) {
  struct Case {
    const char* name;
    // Returns an error when the request cannot be made; on success the outcome arrives later
    // through the sender.
    std::function<std::expected<void, std::string>(std::string_view, const EvictionSender&)> main_thread;
    const char* log;
  };
  const Case cases[] = {
      {"success", [](std::string_view, const EvictionSender& s) -> std::expected<void, std::string> {
         s.send(std::nullopt);
         return {};
       }, ""},
      {"failure", [](std::string_view, const EvictionSender& s) -> std::expected<void, std::string> {
         s.send(std::string("cache busy"));
         // Only the first outcome counts: the failure is logged and this later success changes
         // nothing.
         s.send(std::nullopt);  // a second outcome is discarded
         return {};
       }, "could not clear the WebView2 resource cache: cache busy\n"},
      {"refused", [](std::string_view, const EvictionSender&) -> std::expected<void, std::string> {
         // A refused request is logged with the "request" wording, apart from the "clear" wording
         // of a failed clearing.
         return std::unexpected(std::string("window gone"));
       }, "could not request WebView2 cache eviction: window gone\n"},
      {"handler released unanswered", [](std::string_view, const EvictionSender&) -> std::expected<void, std::string> {
         // The sender is dropped without a send, so the waiting side sees the channel close and
         // logs nothing.
         return {};  // the only sending end goes away with the request
       }, ""},
  };
  host->windows = {"main"};
  for (const auto& c : cases) {
    // The same host and window list serve every case, so each case asks "main" again.
    host->on_eviction = c.main_thread;
    EXPECT_EQ(evict(), c.log) << c.name;
  }
}

TEST_F(CacheEvictionTest, TheCallerWaitsForTheMainThreadsAnswer) {
  host->windows = {"main", "second"};
  std::vector<std::thread> completions;
  host->on_eviction = [&](std::string_view label, const EvictionSender& sender) -> std::expected<void, std::string> {
    // The clearing completes later, on another thread.
    completions.emplace_back([sender, failed = label == "second"] {
      sender.send(failed ? std::optional<std::string>("disk full") : std::nullopt);
    });
    return {};
  };
  // Only "second" fails, so exactly one line is logged; the success of "main" leaves no trace.
  EXPECT_EQ(evict(), "could not clear the WebView2 resource cache: disk full\n");
  EXPECT_EQ(host->requested, (std::vector<std::string>{"main", "second"})) << "one window after the other";
  // By now both sends have happened, because evict logged the answer of "second" before returning.
  for (auto& t : completions) t.join();
}

TEST_F(CacheEvictionTest, APassedDeadlineAbandonsTheRestSilently) {
  host->windows = {"main", "second"};
  std::optional<EvictionSender> kept;
  host->on_eviction = [&](std::string_view, const EvictionSender& sender) -> std::expected<void, std::string> {
    // The kept copy holds the channel open, so the wait cannot end as Closed and can only time
    // out.
    kept.emplace(sender);  // accepted, never answered in time
    return {};
  };
  // The deadline lies a second in the past, so the wait for "main" ends at once and the timeout
  // itself is not logged.
  EXPECT_EQ(evict(Clock::now() - std::chrono::seconds(1)), "");
  EXPECT_EQ(host->requested, std::vector<std::string>{"main"}) << "the remaining windows are not asked";
  kept->send(std::string("late failure"));  // the waiting side is gone: discarded without a word
}

TEST(EvictionChannel, ClosesWithTheLastSender) {
  EvictionReceiver receiver;
  EvictionOutcome outcome;
  {
    EvictionSender first = receiver.sender();
    EvictionSender second = first;
    // While senders are alive, a wait with a deadline of now reports TimedOut rather than Closed.
    EXPECT_EQ(receiver.wait_until(Clock::now(), outcome), EvictionReceiver::Wait::TimedOut);
  }
  // Both copies were destroyed with the block, so the same wait now reports the channel closed.
  EXPECT_EQ(receiver.wait_until(Clock::now(), outcome), EvictionReceiver::Wait::Closed);
}

}  // namespace
}  // namespace tw
