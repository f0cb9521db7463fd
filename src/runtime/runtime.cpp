#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tw {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without the mutex
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t watching = 0;  // idle threads watching the queue instead of sleeping (at most one)
  std::size_t min_threads = 0;
  std::size_t max_threads = 0;
  bool stopping = false;
};

namespace {

void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fputs("task failed\n", stderr);
  }
}

void worker_loop(std::shared_ptr<ThreadPool::State> state);

// Long enough for a caller's next command sent on the answer of the last, short enough not to keep a core from
// a thread that shares it (the caller itself on a busy machine).
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(20);

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Returns when a task is queued or the watch is over. The watch only pauses the core and never yields it: on a
// busy machine a yield hands the core to another process for the rest of its time slice (4 ms there), and a task
// queued meanwhile waits all that time, since nobody wakes a watching thread (a sleeping one is woken by the
// task, and the scheduler lets a woken thread run soon). It is short for the same reason: a spinning thread
// keeps its core from the thread that would send the next task.
void watch_queue(const ThreadPool::State& state) {
  const auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (state.queued.load(std::memory_order_acquire) != 0) return;
      cpu_pause();
    }
    if (std::chrono::steady_clock::now() >= spin_until) return;
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->min_threads = min_threads;
  state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void ThreadPool::spawn(std::function<void()> task) {
  bool start_thread = false;
  bool watched = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    state_->queued.store(state_->queue.size(), std::memory_order_release);
    // Every queued task needs an idle thread of its own; otherwise a task stuck behind a lock would hold up
    // the ones queued after it.
    if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      start_thread = true;
    }
    // The watching thread takes the task itself (it checks the queue under the mutex before it sleeps); waking
    // another thread as well would only have the two race for it.
    watched = state_->queue.size() <= state_->watching;
  }
  if (start_thread) {
    std::thread(worker_loop, state_).detach();
  } else if (!watched) {
    state_->wake.notify_one();
  }
}

namespace {

void worker_loop(std::shared_ptr<ThreadPool::State> state) {
  using namespace std::chrono_literals;
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      auto task = std::move(state->queue.front());
      state->queue.pop_front();
      state->queued.store(state->queue.size(), std::memory_order_relaxed);
      lock.unlock();
      run_task(task);
      task = nullptr;
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    // Commands tend to come one after another: a thread that just finished watches the queue for a moment before
    // it sleeps, so the next task starts without waking a sleeping thread (or starting a new one). Only one thread
    // watches, so that back-to-back commands keep running on the thread (and the core) that ran the last one.
    if (state->watching == 0) {
      ++state->watching;
      lock.unlock();
      watch_queue(*state);
      lock.lock();
      --state->watching;
    }
    const bool woke = state->wake.wait_for(lock, 30s, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (!woke && state->threads > state->min_threads) break;
  }
  --state->threads;
}

}  // namespace

void SerialJobs::post(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    start = !running_;
    running_ = true;
  }
  if (start) pool_.spawn([this] { drain(); });
}

void SerialJobs::drain() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_task(job);
    job = nullptr;
    lock.lock();
  }
  running_ = false;
  // Notified under the mutex: a waiter may destroy this object as soon as it sees the line idle.
  idle_.notify_all();
}

void SerialJobs::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !running_; });
}

// Commands mostly wait on locks, not the CPU, so the worker pool may grow well past the core count.
Runtime::Runtime() : workers_(2, 64), blocking_(0, 16), lock_free_(1, 8) {}

}  // namespace tw
