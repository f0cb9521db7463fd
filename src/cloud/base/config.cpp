/*
 * Reads the cloud project's address and public key from two environment variables or from the pair
 * compiled into the build, checks both, and builds the configuration together with an HTTPS
 * client. `load_cloud_config` picks the source, trims and validates both texts, and runs the
 * address through `normalise_project_address`, which parses it with curl's URL API. Small owner
 * types free every curl handle and text on each return path, early returns included.
 */
#include "cloud/base/config.hpp"

#include <curl/curl.h>

#include "core/unicode_text.hpp"
#include "platform/environment.hpp"

#ifndef TARNWICK_BUILTIN_SUPABASE_URL
#define TARNWICK_BUILTIN_SUPABASE_URL ""
#endif
#ifndef TARNWICK_BUILTIN_SUPABASE_ANON_KEY
#define TARNWICK_BUILTIN_SUPABASE_ANON_KEY ""
#endif

namespace tw {

namespace {

// Owns one curl URL handle for the scope of a parse; `curl_url()` can return null, so users check
// `url` before use.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

// Holds the text `curl_url_get` hands back so it is freed with `curl_free` whether `url_part`
// returns a value or none.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A part of the parsed address: none when the address has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText out;
  if (curl_url_get(url, part, &out.text, flags) != CURLUE_OK || out.text == nullptr) return std::nullopt;
  return std::string(out.text);
}

// Tab passes and bytes 0x80 and above pass; any other control byte or DEL fails, so the key cannot
// break the header line it is sent in.
bool is_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The variable's trimmed value; none when it is missing, not valid Unicode, or blank.
std::optional<std::string> usable(std::optional<std::string_view> value) {
  // Validity is checked on the untrimmed text, so an invalid byte anywhere fails even if trimming
  // would have cut it off.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

ProjectPair builtin_project_pair() { return {TARNWICK_BUILTIN_SUPABASE_URL, TARNWICK_BUILTIN_SUPABASE_ANON_KEY}; }

std::optional<std::string> normalise_project_address(std::string_view trimmed_url) {
  // A '?' or '#' anywhere starts a query or fragment, even an empty one.
  if (trimmed_url.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  UrlHandle handle;
  if (handle.url == nullptr) return std::nullopt;
  const std::string text(trimmed_url);
  // The flag lets parsing succeed for schemes curl does not support, so the explicit "https"
  // checks below decide rather than a parse error.
  if (curl_url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(handle.url, CURLUPART_SCHEME);
  if (!scheme || *scheme != "https") return std::nullopt;
  // The text itself must name the scheme: curl would otherwise guess one for "example.com".
  std::string prefix = text.substr(0, 6);
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (prefix != "https:") return std::nullopt;
  // The punycode form is asked for first so an internationalised host comes out in ASCII; if that
  // fails the host is read as written.
  auto host = url_part(handle.url, CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = url_part(handle.url, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  auto user = url_part(handle.url, CURLUPART_USER);
  auto password = url_part(handle.url, CURLUPART_PASSWORD);
  if ((user && !user->empty()) || (password && !password->empty())) return std::nullopt;
  auto path = url_part(handle.url, CURLUPART_PATH);
  if (!path || *path != "/") return std::nullopt;
  if (url_part(handle.url, CURLUPART_QUERY) || url_part(handle.url, CURLUPART_FRAGMENT)) return std::nullopt;
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  std::string project = "https://" + *host;
  if (auto port = url_part(handle.url, CURLUPART_PORT); port && *port != "443") project += ":" + *port;
  project += "/";
  return project;
}

std::expected<CloudConfig, CloudError> load_cloud_config(const Environment& env, const ProjectPair& builtin,
                                                         const HttpClientOptions& client_options) {
  const auto url_var = env.get("TARNWICK_SUPABASE_URL");
  const auto key_var = env.get("TARNWICK_SUPABASE_ANON_KEY");
  std::optional<std::string> url;
  std::optional<std::string> key;
  // The built-in pair applies only when neither variable exists; if just one is set, the other is
  // read as missing and the result is "not configured".
  if (!url_var && !key_var) {
    url = usable(builtin.url);
    key = usable(builtin.anon_key);
  } else {
    url = usable(url_var);
    key = usable(key_var);
  }
  if (!url || !key) return std::unexpected(CloudError{CloudErrorCode::CloudUnavailable, kNotConfiguredMessage});

  const CloudError invalid{CloudErrorCode::CloudUnavailable, kInvalidConfigMessage};
  auto project = normalise_project_address(*url);
  if (!project) return std::unexpected(invalid);
  // The key is refused when it starts with the secret-key prefix or holds a byte that cannot go in
  // a header.
  if (key->starts_with(kSecretKeyPrefix) || !is_header_value(*key)) return std::unexpected(invalid);

  // The client is created only after both values pass, so an invalid configuration never builds
  // one.
  auto client = HttpClient::create(client_options);
  if (!client) return std::unexpected(CloudError{CloudErrorCode::CloudUnavailable, kClientInitMessage});
  return CloudConfig{std::move(*project), std::move(*key), std::move(*client)};
}

}  // namespace tw
