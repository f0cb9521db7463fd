/*
 * Tests lock_data_directory. It reads the data directory, takes that directory's single-instance
 * lock and reads the directory again, keeping the lock only when both readings agree. A changed
 * reading lets the lock go and starts a new round, and a failed reading ends the start with its
 * text. The fixture fakes time and windows so the single-instance step never waits and never finds
 * another window. The file also checks the storage failure text and which window events start a
 * cloud sync.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

// sleep_for only moves the fake clock forward, so any wait in the single-instance step passes at
// once.
class NoPauseTicker final : public Ticker {
 public:
  TimePoint now() override { return now_; }
  void sleep_for(std::chrono::steady_clock::duration d) override { now_ += d; }

 private:
  TimePoint now_{};
};

// No window is ever found, so a process already holding the lock cannot be brought forward.
class NoWindow final : public WindowFinder {
 public:
  std::optional<WindowId> find(std::string_view) override { return std::nullopt; }
  WindowState state(WindowId) override { return {}; }
  void restore(WindowId) override {}
  void show(WindowId) override {}
  bool set_foreground(WindowId) override { return false; }
  void flash(WindowId) override {}
};

class LockDataDirectoryTest : public ::testing::Test {
 protected:
  LockDataDirectoryTest() {
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
  }

  // Answers the readings in turn and records which directories were locked.
  DataDirectoryOutcome run(std::vector<std::expected<std::filesystem::path, std::string>> readings) {
    // The reading lambda shares next across calls; readings.at throws if the code reads more often
    // than the test supplies.
    std::size_t next = 0;
    return lock_data_directory(
        [&, readings]() { return readings.at(next++); },
        [&](const std::filesystem::path& data_dir) {
          locked.push_back(data_dir);
          // Records the directory being locked, then runs the real single-instance step with the
          // fakes and a callback that does nothing.
          return single_instance_step(data_dir, InstancePorts{finder, ticker, [] {}});
        });
  }

  // A non-waiting exclusive lock that succeeds shows the directory's lock is no longer held.
  bool lockable(const std::filesystem::path& folder) {
    return lock_file(folder / ".tw-instance.lock", LockMode::Exclusive, LockWait::NoWait).has_value();
  }

  test::TempDir dir;
  std::filesystem::path a = dir / "a";
  std::filesystem::path b = dir / "b";
  std::vector<std::filesystem::path> locked;
  NoWindow finder;
  NoPauseTicker ticker;
};

TEST_F(LockDataDirectoryTest, AgreeingReadingsKeepTheLock) {
  // a/./ names the same directory as a, so the two readings agree and the first lock is kept.
  auto outcome = run({a, a / "." / ""});  // the same path spelled with an extra component
  ASSERT_TRUE(std::holds_alternative<DataDirectoryLocked>(outcome));
  EXPECT_EQ(std::get<DataDirectoryLocked>(outcome).data_dir, a);
  EXPECT_FALSE(lockable(a));
}

TEST_F(LockDataDirectoryTest, AValueThatChangedMeanwhileStartsTheRoundOver) {
  // The second reading, b, differs from a, so a's lock is let go and a new round locks b; locked
  // shows each directory was locked once, in that order.
  auto outcome = run({a, b, b, b});
  ASSERT_TRUE(std::holds_alternative<DataDirectoryLocked>(outcome));
  EXPECT_EQ(std::get<DataDirectoryLocked>(outcome).data_dir, b);
  EXPECT_EQ(locked, (std::vector<std::filesystem::path>{a, b}));
  EXPECT_TRUE(lockable(a)) << "the first directory's lock was let go";
  EXPECT_FALSE(lockable(b));
}

TEST_F(LockDataDirectoryTest, FailuresEndWithTheirText) {
  // The very first reading fails, so nothing is locked.
  auto first = run({std::unexpected(std::string("bad value"))});
  ASSERT_TRUE(std::holds_alternative<InstanceFailed>(first));
  EXPECT_EQ(std::get<InstanceFailed>(first).text, "bad value");

  // This reading fails after a has been locked, so that lock must be released before the failure
  // is reported.
  auto second = run({a, std::unexpected(std::string("gone meanwhile"))});
  ASSERT_TRUE(std::holds_alternative<InstanceFailed>(second));
  EXPECT_EQ(std::get<InstanceFailed>(second).text, "gone meanwhile");
  EXPECT_TRUE(lockable(a)) << "the lock file is closed before the failure";

  // Another process holds the directory and never shows a window: the notice, then the end of the start.
  auto holder = lock_file(a / ".tw-instance.lock", LockMode::Exclusive, LockWait::NoWait);
  ASSERT_TRUE(holder);
  // With the lock held elsewhere and no window to find, the outcome is AlreadyRunning.
  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(run({a})));
}

TEST(Startup, TextsAndTheFocusRule) {
  EXPECT_EQ(open_storage_failure_text("/data", AppError::internal("active data generation is incomplete")),
            "无法打开数据目录 /data\nactive data generation is incomplete");
  // Only FocusGained on the window named exactly "main", with that case, starts a sync.
  EXPECT_TRUE(window_event_starts_cloud_sync("main", WindowEvent::FocusGained));
  EXPECT_FALSE(window_event_starts_cloud_sync("main", WindowEvent::FocusLost));
  EXPECT_FALSE(window_event_starts_cloud_sync("main", WindowEvent::Other));
  EXPECT_FALSE(window_event_starts_cloud_sync("Main", WindowEvent::FocusGained));
  EXPECT_FALSE(window_event_starts_cloud_sync("settings", WindowEvent::FocusGained));
}

}  // namespace
}  // namespace tw
