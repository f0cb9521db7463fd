#pragma once
// Time as the journal sees it: signed Unix epoch milliseconds (UTC). Everything that reads the time takes a
// `Clock`, so tests set the time instead of sleeping.
#include <atomic>
#include <cstdint>

namespace tw {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
};

// The wall clock.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms) : now_(start_ms) {}
  std::int64_t now_unix_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

// The process's wall clock, for callers that were not handed one.
const Clock& system_clock();

inline std::int64_t now_unix_ms(const Clock& clock) { return clock.now_unix_ms(); }

}  // namespace tw
