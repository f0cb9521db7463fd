#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Counts finished tasks; a test waits for a count with a generous limit, so a lost task fails instead of hanging.
class Tally {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(ThreadPool, EveryTaskRunsWhenManyThreadsSpawnAtOnce) {
  // Bursts from several threads while the pool's threads go between running, watching the queue and sleeping:
  // a task whose wake-up was lost would leave the count short.
  ThreadPool pool(2, 8);
  Tally done;
  constexpr int kSpawners = 4;
  constexpr int kTasks = 3000;
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (int i = 0; i < kTasks; ++i) {
        pool.spawn([&] { done.add(); });
        if ((i + s) % 97 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : spawners) t.join();
  EXPECT_TRUE(done.wait_for(kSpawners * kTasks));
}

TEST(ThreadPool, ATaskWaitingOnAnotherDoesNotHoldItUp) {
  // The first task blocks until the second has run: the second needs a thread of its own, also while the
  // thread that ran the first is the one watching the queue.
  ThreadPool pool(1, 4);
  Tally done;
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> second_ran{false};
    std::atomic<bool> first_saw_second{false};
    std::mutex mutex;
    std::condition_variable cv;
    pool.spawn([&] {
      {
        std::unique_lock lock(mutex);
        first_saw_second = cv.wait_for(lock, 60s, [&] { return second_ran.load(); });
      }
      done.add();
    });
    pool.spawn([&] {
      {
        std::lock_guard lock(mutex);
        second_ran = true;
      }
      cv.notify_all();
      done.add();
    });
    ASSERT_TRUE(done.wait_for(2 * (round + 1))) << "round " << round;
    ASSERT_TRUE(first_saw_second.load()) << "round " << round;
  }
}

TEST(SerialJobs, RunOneAtATimeInOrderAndTheOwnerWaitsForThem) {
  // The first job holds the line until the test lets it go: the jobs posted meanwhile wait behind it, however
  // many idle threads the pool has, and then run in order, never two at once. Destroying the line waits for the
  // last of them, which throws: the line goes on after a job that fails.
  ThreadPool pool(4, 8);
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto job = [&](int n) {
    return [&, n] {
      most = std::max(most.load(), ++running);
      if (n == 0) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 60s, [&] { return released; });
      }
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
      }
      --running;
    };
  };
  {
    SerialJobs line(pool);
    for (int n = 0; n < 5; ++n) line.post(job(n));
    line.post([] { throw std::runtime_error("a failing job"); });
    line.post(job(5));
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(order.empty());
      released = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace tw
