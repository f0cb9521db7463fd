#pragma once
// Core dumps of the program are off unless the person turns them on: a dump holds whatever the process had in
// memory at that moment (a password on its way to the sign-in, the session's tokens, the journal's text).
#include <string_view>

#include "platform/environment.hpp"

namespace tw {

// Set to "1" in the environment, it leaves core dumps as the system has them (for a developer chasing a crash).
inline constexpr std::string_view kCoreDumpsVariable = "TARNWICK_CORE_DUMPS";

// Called first thing at start. Unless `env` holds kCoreDumpsVariable=1: the process is made not dumpable (no
// core file, and no other process of the same user may read its memory or attach to it) and its core size limit
// is set to zero, which the processes it starts (the web view's) inherit. A failure is reported on standard
// error and the start goes on.
void limit_core_dumps(const Environment& env);

}  // namespace tw
