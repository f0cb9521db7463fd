#pragma once
// What the benchmarks that talk to the loopback fake share: this program run again as a child process with a
// line protocol over its standard input and output (the fake lives there, so the measured process's peak memory
// is its own), a dispatcher call that waits for its answer, and the peak resident memory.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"

namespace tw::bench {

struct Child {
  pid_t pid = 0;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output

  // Writes one line and reads the answer line (without its line end).
  std::string ask(const std::string& line);
  std::string answer();
  // Closes both pipes and waits for the child to end.
  void finish();
};

// Runs this program again with `args` (args[0] is its name).
Child spawn_self(const std::vector<std::string>& args);

// One command through the dispatcher; `args` is JSON text.
Answer dispatch(App& app, const std::string& name, const std::string& args);

// The resident-set high-water mark of this process, in kB.
std::int64_t peak_rss_kb();

}  // namespace tw::bench
