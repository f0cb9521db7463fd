/*
 * Runs this same program again as a child whose standard input and output are pipes, and talks to
 * it one line at a time. spawn_self must come first, then ask or answer, and finish last; dispatch
 * sends one command and blocks until it is answered.
 */
#include "bench_child.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

extern char** environ;

namespace tw::bench {

std::string Child::ask(const std::string& line) {
  std::fputs((line + "\n").c_str(), in);
  std::fflush(in);
  return answer();
}

std::string Child::answer() {
  char buffer[4096];
  // End of output gives an empty answer, and a line longer than 4095 bytes comes back over several
  // calls.
  if (std::fgets(buffer, sizeof buffer, out) == nullptr) return {};
  std::string text(buffer);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void Child::finish() {
  // Closing `in` first gives the child end of input, which ends its line loop, so the waitpid
  // below can return.
  std::fclose(in);
  std::fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
}

Child spawn_self(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The child drops its copy of the write end, so end of input reaches it once the parent closes
  // `in`.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so reading `out` hits end of file once the child exits.
  close(to_child[0]);
  close(from_child[1]);
  child.in = fdopen(to_child[1], "w");
  child.out = fdopen(from_child[0], "r");
  return child;
}

Answer dispatch(App& app, const std::string& name, const std::string& args) {
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  dispatch_command(app, name, CallArgs{Json::parse(args), false},
                   Responder([&promise](Answer a) { promise.set_value(std::move(a)); }));
  // Blocking here keeps `promise`, captured by reference, alive until the responder has set it.
  return answer.get();
}

std::int64_t peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is counted in kilobytes on Linux.
  return usage.ru_maxrss;
}

}  // namespace tw::bench
