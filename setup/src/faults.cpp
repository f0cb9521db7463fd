/*
 * Test-only state behind the failure points is a single function-local static Plan that every
 * point reads and updates. Its counters therefore run across the whole process until reset()
 * replaces it with a fresh Plan.
 */
#include "faults.hpp"

#ifdef TWS_FAULTS
#include <unistd.h>

#include <cerrno>

namespace tws::faults {

Plan& plan() {
  static Plan p;
  return p;
}

void reset() { plan() = Plan{}; }

std::optional<Error> rename_point() {
  Plan& p = plan();
  ++p.renames_seen;
  // renames_seen is incremented before the comparison, so fail_rename_number 2 fails the second
  // call and no other.
  if (p.fail_rename_number != 0 && p.renames_seen == p.fail_rename_number) return sys_error(EIO);
  return std::nullopt;
}

std::optional<Error> registry_write(std::string_view value_name) {
  if (!plan().fail_registry_value.empty() && plan().fail_registry_value == value_name) {
    plan().fail_registry_value.clear();  // once: the restoring write after it goes through
    return sys_error(EIO);
  }
  return std::nullopt;
}

std::optional<Error> stop_point(std::string_view name) {
  if (plan().stop_at == name) return Error{"stopped at " + std::string(name), 0, {}};
  return std::nullopt;
}

void hook(std::string_view name) {
  auto it = plan().hooks.find(std::string(name));
  if (it != plan().hooks.end()) it->second();
}

void step() {
  Plan& p = plan();
  ++p.steps_seen;
  if (p.kill_at_step != 0 && p.steps_seen == p.kill_at_step) ::_exit(kKilledExitCode);
}

}  // namespace tws::faults
#endif
