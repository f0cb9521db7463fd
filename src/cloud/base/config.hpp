#pragma once
// Which cloud project the program talks to: the address and public key from TARNWICK_SUPABASE_URL and
// TARNWICK_SUPABASE_ANON_KEY, or the built-in pair when neither variable exists. The built-in pair comes from
// the build (CMake cache settings TARNWICK_BUILTIN_SUPABASE_URL / _ANON_KEY); both default to empty, which is
// the "not configured" outcome.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/http_client.hpp"

namespace tw {

class Environment;

// The prefix the service gives its secret (server-side) API keys; such a key never belongs in a client.
inline constexpr std::string_view kSecretKeyPrefix = "sb_secret_";

struct CloudConfig {
  // "https://" + lower-case host + ":port" unless 443 + "/": the project's identity and the base of every
  // request address.
  std::string project;
  std::string anon_key;  // trimmed; sent only as the `apikey` header
  std::shared_ptr<HttpClient> client;
};

struct ProjectPair {
  std::string url;
  std::string anon_key;
};

// The pair compiled into this build (both empty unless the build set them).
ProjectPair builtin_project_pair();

// The checks and normalisation of a project address: the "https" address with the lower-case host, no port
// 443, path "/"; none when any check fails.
std::optional<std::string> normalise_project_address(std::string_view trimmed_url);

// Builds the configuration result from the two variables of `env` (or `builtin` when neither exists).
std::expected<CloudConfig, CloudError> load_cloud_config(const Environment& env, const ProjectPair& builtin,
                                                         const HttpClientOptions& client_options);

}  // namespace tw
