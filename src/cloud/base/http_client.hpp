#pragma once
// The HTTPS transport of the cloud client, on libcurl (OpenSSL): HTTPS only, HTTP/1.1, TLS 1.2 or newer,
// certificates and host names verified, redirects handed back and never followed, no retries, no verbose
// output, TLS key logging off whatever SSLKEYLOGFILE says, and no header but the caller's and curl's own
// Host, Accept "*/*" and Content-Length (no User-Agent, no "Expect: 100-continue").
//
// Trust: the system's store. Tests hand a CA file of their own to the constructor; nothing in the
// environment can widen the trust.
//
// Connections: without a kept connection every request opens its own and closes it. While an `HttpConnection`
// from `keep_connection` lives (a sync run holds one), consecutive requests to the same origin go over one
// kept connection, verified once when it was opened; a request to another origin, or one that failed (not sent,
// no reply, a body cut off or past its limit), closes it first or after. Only the socket and its TLS state are
// kept: each request still has a transfer handle of its own with its headers, buffers and reply, freed after
// it, and received plaintext is cleansed in the TLS layer as soon as it is read. A request that would go out
// a second time because a kept connection died under it fails instead (no retries, whoever closed).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

class HttpClient;

// A kept connection, owned by whoever holds it (RAII): while it lives, the client's requests reuse one
// connection; its destruction closes it. The client must outlive it. A second one taken while one lives keeps
// nothing of its own.
class HttpConnection {
 public:
  struct Cache;
  HttpConnection() = default;
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) = delete;
  HttpConnection(const HttpConnection&) = delete;
  ~HttpConnection();

 private:
  friend class HttpClient;
  HttpConnection(const HttpClient* client, std::shared_ptr<Cache> cache) : client_(client), cache_(std::move(cache)) {}
  const HttpClient* client_ = nullptr;
  std::shared_ptr<Cache> cache_;
};

class HttpClient {
 public:
  // Fails when the transport cannot be set up (no TLS support, no handle).
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

  std::expected<HttpResponse, HttpFailure> perform(const HttpCall& call) const;

  // Keeps one connection for the requests made while the answer lives (see the contract above).
  [[nodiscard]] HttpConnection keep_connection() const;

  const HttpClientOptions& options() const { return options_; }

 private:
  friend class HttpConnection;
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  std::expected<HttpResponse, HttpFailure> transfer(const HttpCall& call, HttpConnection::Cache* cache) const;
  HttpClientOptions options_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<HttpConnection::Cache> kept_;  // the living HttpConnection's, else none
};

}  // namespace tw
