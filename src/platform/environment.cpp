/*
 * Copies a fixed list of variables from the process into an ordered map. get never sees any other
 * variable. set replaces an existing value, unset of an absent name does nothing, and the view get
 * returns stays valid until that name is set or unset again.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace tw {

Environment Environment::from_process() {
  Environment env;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                           "TARNWICK_SUPABASE_URL", "TARNWICK_SUPABASE_ANON_KEY", "TARNWICK_TEST_CA_FILE",
                           "TARNWICK_CORE_DUMPS"}) {
    // A variable that is set but empty is kept as an empty value. An unset one stays absent.
    if (const char* value = std::getenv(name)) env.set(name, value);
  }
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  vars_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  return *this;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace tw
