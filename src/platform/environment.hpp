#pragma once
// The environment variables the platform layers read (HOME and the XDG base directories), as a value that is
// handed in. Production code takes `Environment::from_process()` once at start-up; tests build their own with
// the same variable names, so no layer reads the process environment behind the caller's back.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class Environment {
 public:
  Environment() = default;

  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and the cloud project's two
  // variables (TARNWICK_SUPABASE_URL, TARNWICK_SUPABASE_ANON_KEY) of this process, TARNWICK_TEST_CA_FILE,
  // which only a run under automation reads (`cloud_options_for`), and TARNWICK_CORE_DUMPS (`core_dumps`).
  static Environment from_process();

  Environment& set(std::string name, std::string value);
  Environment& unset(std::string_view name);
  // The variable's value, or none when it is not set.
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace tw
