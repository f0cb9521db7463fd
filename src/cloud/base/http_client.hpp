#pragma once
// The HTTPS transport of the cloud client, on libcurl (OpenSSL): HTTPS only, HTTP/1.1, TLS 1.2 or newer,
// certificates and host names verified, redirects handed back and never followed, no retries, no verbose
// output, TLS key logging off whatever SSLKEYLOGFILE says, and no header but the caller's and curl's own
// Host, Accept "*/*" and Content-Length (no User-Agent, no "Expect: 100-continue").
//
// Trust: the system's store. Tests hand a CA file of their own to the constructor; nothing in the
// environment can widen the trust.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct HttpClientOptions {
  std::optional<std::filesystem::path> ca_file;  // replaces the system store (tests only)
  std::int64_t connect_timeout_ms = 5000;        // name resolution, TCP and TLS
  std::int64_t request_timeout_ms = 12000;       // the whole request, body included
};

struct HttpCall {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order after curl's own
  std::string_view body;  // sent with POST and PUT; the caller keeps it alive through `perform`
  std::optional<std::int64_t> timeout_ms;  // replaces the request timeout
  // The largest body accepted for a status.
  std::function<std::size_t(int status)> body_limit;
};

struct HttpResponse {
  int status = 0;
  std::optional<std::string> retry_after;  // the raw header value
  std::optional<std::string> date;         // the raw header value
  std::string body;
  bool body_dropped = false;  // a non-2xx body went past its limit: reading stopped, the body is empty
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) = default;
  HttpResponse& operator=(HttpResponse&&) = default;
  ~HttpResponse();
};

enum class HttpFailure {
  Network,   // not sent, no reply, or the body broke off
  TooLarge,  // a 2xx body went past its limit
  BadUrl,    // the address cannot be used
};

class HttpClient {
 public:
  // Fails when the transport cannot be set up (no TLS support, no handle).
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

  std::expected<HttpResponse, HttpFailure> perform(const HttpCall& call) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions options_;
};

}  // namespace tw
