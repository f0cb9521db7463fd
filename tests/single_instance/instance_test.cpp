/*
 * Tests single_instance_step against scripted fakes: a ticker whose clock moves only when the step
 * pauses, and a finder with one window whose existence, minimised and visible flags and foreground
 * answer each test sets. The fixture runs every step on a temporary data directory and counts the
 * notices the step raises. A second lock on the instance lock file plays another running process,
 * so the step sees the directory as taken. The cases cover a first start, bringing an existing
 * window forward, polling for a window that never appears, and a holder that lets go during the
 * wait.
 */
#include "single_instance/instance.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(WindowClassName, HashesTheUtf16UnitsOfTheFinalPath) {
  EXPECT_EQ(window_class_name("\\\\?\\C:\\Journal"), "Tarnwick.e8b3e31dadccc386c1c40ded4d526413");
  const std::string posix = window_class_name("/home/ada/.local/share/app.tarnwick.desktop");
  // The prefix plus 32 hash characters, whatever the length of the path.
  EXPECT_EQ(posix.size(), std::string("Tarnwick.").size() + 32);
  EXPECT_NE(posix, window_class_name("/home/ada/.local/share/app.tarnwick.desktop2"));
  // Non-ASCII text is hashed as UTF-16, not as UTF-8 bytes.
  EXPECT_NE(window_class_name("/journal/é"), window_class_name("/journal/\xc3\xa9 "));
}

// A monotonic clock that moves only when the loop pauses.
class FakeTicker final : public Ticker {
 public:
  TimePoint now() override { return now_; }
  void sleep_for(std::chrono::steady_clock::duration duration) override {
    pauses.push_back(duration);
    // The clock advances by exactly each pause, so elapsed() always equals the sum of the recorded
    // pauses.
    now_ += duration;
    // Called after the clock has moved, with the number of pauses so far, so a test can act at the
    // nth pause (the holder test drops its lock at the third).
    if (on_pause) on_pause(pauses.size());
  }
  std::chrono::steady_clock::duration elapsed() const { return now_ - TimePoint{}; }

  std::vector<std::chrono::steady_clock::duration> pauses;
  std::function<void(std::size_t)> on_pause;

 private:
  TimePoint now_{};
};

// One window that a script of states walks through.
class FakeFinder final : public WindowFinder {
 public:
  std::optional<WindowId> find(std::string_view class_name) override {
    found_names.emplace_back(class_name);
    // Every window call below ignores the id, so any fixed value serves.
    return exists ? std::optional<WindowId>(7) : std::nullopt;
  }
  WindowState state(WindowId) override { return {exists, minimised, visible}; }
  void restore(WindowId) override {
    ++restores;
    // Restoring both un-minimises and shows the window, which is why the minimised case expects a
    // restore but no show.
    minimised = false;
    visible = true;
  }
  void show(WindowId) override {
    ++shows;
    // With stays_hidden the show is counted but visibility never changes, so the window never
    // becomes usable.
    if (!stays_hidden) visible = true;
  }
  bool set_foreground(WindowId) override {
    ++foregrounds;
    return foreground_allowed;
  }
  void flash(WindowId) override { ++flashes; }

  bool exists = false;
  bool minimised = false;
  bool visible = true;
  bool stays_hidden = false;
  bool foreground_allowed = true;
  int restores = 0, shows = 0, foregrounds = 0, flashes = 0;
  std::vector<std::string> found_names;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  InstanceOutcome step() {
    // Ports are rebuilt on each call from the current fake members; the notice port only counts
    // calls.
    return single_instance_step(dir.path(), InstancePorts{finder, ticker, [this] { ++notices; }});
  }
  // Another process's hold on the lock (a second open file excludes this one exactly like a process does).
  std::optional<FileLock> hold() {
    // NoWait returns at once, empty when the step's Instance or another hold already owns the
    // lock.
    auto lock = lock_file(dir / ".tw-instance.lock", LockMode::Exclusive, LockWait::NoWait);
    if (!lock) return std::nullopt;
    return std::move(*lock);
  }

  test::TempDir dir;
  FakeFinder finder;
  FakeTicker ticker;
  int notices = 0;
};

TEST_F(SingleInstanceTest, TheFirstStartTakesTheLockAndKeepsIt) {
  auto outcome = step();
  ASSERT_TRUE(std::holds_alternative<InstanceAcquired>(outcome));
  const auto& instance = std::get<InstanceAcquired>(outcome).instance;
  // The name comes from the canonical data directory, so relative or linked spellings of one
  // directory yield one name.
  EXPECT_EQ(instance.class_name, window_class_name(std::filesystem::canonical(dir.path()).string()));
  EXPECT_FALSE(hold()) << "the lock is held while the Instance lives";
  // Nobody held the lock, so no pause and no notice happened.
  EXPECT_TRUE(ticker.pauses.empty());
  EXPECT_EQ(notices, 0);
}

TEST_F(SingleInstanceTest, ActivationCases) {
  struct Case {
    const char* name;
    bool minimised, visible, stays_hidden, foreground_allowed;
    int restores, shows, flashes;
  };
  const Case cases[] = {
      {"visible window", false, true, false, true, 0, 0, 0},
      {"minimised window is restored", true, false, false, true, 1, 0, 0},
      {"hidden window is shown", false, false, false, true, 0, 1, 0},
      {"refused foreground flashes, still done", false, true, false, false, 0, 0, 1},
  };
  // One hold covers every case, so each step finds the lock taken and goes on to activate the
  // window.
  auto holder = hold();
  ASSERT_TRUE(holder);
  for (const auto& c : cases) {
    // Fresh fakes per case so every counter and flag starts from its default before the case sets
    // its own.
    finder = FakeFinder{};
    ticker = FakeTicker{};
    notices = 0;
    finder.exists = true;
    finder.minimised = c.minimised;
    finder.visible = c.visible;
    finder.stays_hidden = c.stays_hidden;
    finder.foreground_allowed = c.foreground_allowed;
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(step())) << c.name;
    EXPECT_EQ(finder.restores, c.restores) << c.name;
    EXPECT_EQ(finder.shows, c.shows) << c.name;
    // The foreground is asked exactly once in every case, even after a restore or show.
    EXPECT_EQ(finder.foregrounds, 1) << c.name;
    EXPECT_EQ(finder.flashes, c.flashes) << c.name;
    EXPECT_EQ(notices, 0) << c.name;
    // One 25 ms pause after the foreground request, and the same class name asked for twice.
    EXPECT_EQ(ticker.pauses, std::vector<std::chrono::steady_clock::duration>{25ms}) << c.name;
    ASSERT_EQ(finder.found_names.size(), 2u) << c.name;
    EXPECT_EQ(finder.found_names[0], finder.found_names[1]) << c.name;
  }
}

TEST_F(SingleInstanceTest, NoWindowPollsEvery25MsForTwoSecondsThenShowsTheNotice) {
  auto holder = hold();
  ASSERT_TRUE(holder);
  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(step()));
  EXPECT_EQ(notices, 1);
  // 80 pauses of 25 ms fill the 2000 ms budget; the first look plus one look after each pause
  // gives the 81 lookups.
  EXPECT_EQ(ticker.elapsed(), 2000ms);
  EXPECT_EQ(ticker.pauses.size(), 80u);
  for (const auto pause : ticker.pauses) EXPECT_EQ(pause, 25ms);
  EXPECT_EQ(finder.found_names.size(), 81u) << "one look at the start and one after every pause";
}

TEST_F(SingleInstanceTest, AWindowThatStaysHiddenCountsAsNoWindow) {
  auto holder = hold();
  ASSERT_TRUE(holder);
  finder.exists = true;
  finder.visible = false;
  finder.stays_hidden = true;
  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(step()));
  EXPECT_EQ(notices, 1);
  // The foreground is never requested because the window never became visible.
  EXPECT_EQ(finder.foregrounds, 0);
  EXPECT_EQ(ticker.elapsed(), 2000ms);
}

TEST_F(SingleInstanceTest, AHolderThatEndsWhileWeWaitLeavesUsTheLock) {
  auto holder = hold();
  ASSERT_TRUE(holder);
  ticker.on_pause = [&](std::size_t pauses) {
    // Releasing the hold at the third pause frees the lock for the next attempt: 3 × 25 ms = 75 ms
    // elapsed.
    if (pauses == 3) holder.reset();
  };
  auto outcome = step();
  ASSERT_TRUE(std::holds_alternative<InstanceAcquired>(outcome));
  EXPECT_EQ(ticker.elapsed(), 75ms);
  EXPECT_EQ(notices, 0);
}

TEST_F(SingleInstanceTest, AMissingDataDirectoryIsAStartupFailure) {
  const auto missing = dir / "missing";
  auto outcome = single_instance_step(missing, InstancePorts{finder, ticker, [this] { ++notices; }});
  ASSERT_TRUE(std::holds_alternative<InstanceFailed>(outcome));
  const std::string& text = std::get<InstanceFailed>(outcome).text;
  // The text is a fixed message, the missing path and a newline, followed by the operating
  // system's error with its number.
  EXPECT_TRUE(text.starts_with("无法锁定数据目录 " + missing.string() + "\n")) << text;
  EXPECT_NE(text.find("os error 2"), std::string::npos) << text;
}

}  // namespace
}  // namespace tw
