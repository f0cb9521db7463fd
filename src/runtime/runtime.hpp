#pragma once
// The async runtime: a pool of worker threads that run every command as its own task, and a separate blocking
// pool for long file work (backup, restore, the directory move, attachment requests), and a pool for work that
// never waits for a lock; and `SerialJobs`, a line of jobs that run one after another on a pool.
//
// Commands block on file locks and mutexes, so a fixed pool could be starved by a few waiting calls. Each pool
// therefore grows: a task that finds no idle thread gets a new one (up to `max_threads`); threads beyond
// `min_threads` leave after they have been idle for a while. Tasks are never joined or cancelled.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tw {

class ThreadPool {
 public:
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  // Threads hold the pool's shared state, not the pool, so they outlive it safely when the process ends.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `task` and returns at once. A task that throws is caught and reported on standard error.
  void spawn(std::function<void()> task);

  struct State;  // shared with the pool's threads

 private:
  std::shared_ptr<State> state_;
};

// Jobs run one at a time, in the order posted, on one task of `pool` at a time (started when the line was
// empty). For background work that must neither crowd the pool nor run many copies of itself at once (pictures
// decoded for thumbnails hold tens of megabytes each). The destructor waits until every posted job has run, so
// a job may use what its owner keeps.
class SerialJobs {
 public:
  explicit SerialJobs(ThreadPool& pool) : pool_(pool) {}
  ~SerialJobs() { wait_idle(); }
  SerialJobs(const SerialJobs&) = delete;
  SerialJobs& operator=(const SerialJobs&) = delete;

  // Queues `job` and returns at once. A job that throws is reported on standard error; the next one still runs.
  void post(std::function<void()> job);
  // Returns when no job is queued or running.
  void wait_idle();

 private:
  void drain();

  ThreadPool& pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

class Runtime {
 public:
  Runtime();
  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }
  // Work that never waits for a lock: reading the page's messages and the lock-free commands. Its threads are
  // never taken by calls waiting for the journal.
  ThreadPool& lock_free() { return lock_free_; }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
  ThreadPool lock_free_;
};

}  // namespace tw
