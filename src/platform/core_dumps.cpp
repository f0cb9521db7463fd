/*
 * Makes the two opt-outs independently: a failure of either is printed and the other is still
 * tried.
 */
#include "platform/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tw {

void limit_core_dumps(const Environment& env) {
  // Only the exact value "1" skips both opt-outs. "0", "true" or an empty value still turn dumps
  // off.
  if (env.get(kCoreDumpsVariable) == std::optional<std::string_view>("1")) return;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    std::cerr << "could not turn core dumps off: " << std::strerror(errno) << "\n";
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::cerr << "could not keep this process's memory from being dumped: " << std::strerror(errno) << "\n";
  }
}

}  // namespace tw
