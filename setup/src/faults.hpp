#pragma once
// Failure points and hooks for tests. They exist only in the test build (TWS_FAULTS defined); in the program
// every call below is an empty inline function. A test arms them through `plan()` and `reset()`s them after.
//   rename_point       counts renames by handle; fails the Nth one
//   registry_write     fails the next write (or deletion) of one named registry value, once
//   stop_point         ends a command at a named point ("after-snapshot")
//   hook               runs a test's action at a named point, acting as another program
//   step               comes before every change on disk (a folder, file or registry value created, written,
//                      renamed or deleted); ends the process at the Nth one as a kill would, no clean-up run
#include <optional>
#include <string_view>

#include "error.hpp"

#ifdef TWS_FAULTS
#include <functional>
#include <map>
#include <string>
#endif

namespace tws::faults {

#ifdef TWS_FAULTS
struct Plan {
  int fail_rename_number = 0;  // 1-based; 0 = never
  int renames_seen = 0;
  std::string fail_registry_value;
  std::string stop_at;
  std::map<std::string, std::function<void()>> hooks;
  int kill_at_step = 0;  // 1-based; 0 = never
  int steps_seen = 0;
};
inline constexpr int kKilledExitCode = 86;
Plan& plan();
void reset();
std::optional<Error> rename_point();
std::optional<Error> registry_write(std::string_view value_name);
std::optional<Error> stop_point(std::string_view name);
void hook(std::string_view name);
void step();
#else
inline std::optional<Error> rename_point() { return std::nullopt; }
inline std::optional<Error> registry_write(std::string_view) { return std::nullopt; }
inline std::optional<Error> stop_point(std::string_view) { return std::nullopt; }
inline void hook(std::string_view) {}
inline void step() {}
#endif

}  // namespace tws::faults
