/*
 * Reads the wall clock as Unix epoch milliseconds and shares one process-wide instance.
 */
#include "core/clock.hpp"

#include <chrono>

namespace tw {

std::int64_t SystemClock::now_unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tw
