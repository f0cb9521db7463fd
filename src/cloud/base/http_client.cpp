#include "cloud/base/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "cloud/base/secret.hpp"

namespace tw {

namespace {

// curl assembles a request's headers and a small body into buffers of its own (a sign-in's password, a bearer
// token) and frees them as they are: every block curl gives back is wiped first.
void wiping_free(void* block) {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, ::malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wiping_free(block);
    return nullptr;
  }
  const std::size_t old_size = ::malloc_usable_size(block);
  if (size <= old_size) return block;
  void* grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, old_size);
  wiping_free(block);
  return grown;
}

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // OpenSSL first and without its exit-time clean-up: detached workers may still use it at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    ok = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &std::malloc, &wiping_free, &wiping_realloc, &::strdup,
                              &std::calloc) == CURLE_OK;
  });
  return ok;
}

struct Transfer {
  const HttpCall* call = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool dropped = false;
  int attempts = 0;
};

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool header_named(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char a = static_cast<char>(line[i] | 0x20);
    const char b = static_cast<char>(name[i] | 0x20);
    if (a != b) return false;
  }
  value = trim_ows(line.substr(name.size() + 1));
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx reply is followed by the final one): start over.
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    t->response.status = status;
    t->response.retry_after.reset();
    t->response.date.reset();
    return n;
  }
  std::string_view value;
  if (header_named(line, "retry-after", value)) t->response.retry_after = std::string(value);
  if (header_named(line, "date", value)) t->response.date = std::string(value);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const int status = t->response.status;
  const std::size_t limit = t->call->body_limit ? t->call->body_limit(status) : 65536;
  if (t->response.body.size() + n > limit) {
    if (status >= 200 && status <= 299) {
      t->too_large = true;
    } else {
      t->dropped = true;
    }
    return 0;  // stops the transfer
  }
  // No released buffer may keep a copy of reply bytes (they may carry tokens).
  append_wiping(t->response.body, std::string_view(data, n));
  return n;
}

// Drops any key-log callback that curl set from SSLKEYLOGFILE, and pins the protocol floor. A kept connection
// outlives its requests: its TLS layer must not hold the last reply's plaintext (tokens) until the next read.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  return CURLE_OK;
}

// Called once per connection a request is about to go over. curl sends a request again on a fresh connection
// when a reused one died before any reply; the service may have acted on the first, so the second never goes.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  return ++t->attempts > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// "scheme://host:port" of an address, none when it cannot be read. Only the part before the path is parsed, so
// that no copy of a query (a download's token) is left behind.
std::optional<std::string> origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string authority(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(handle, CURLUPART_URL, authority.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    for (curl_slist* node = headers; node != nullptr; node = node->next) {
      if (node->data != nullptr) OPENSSL_cleanse(node->data, std::char_traits<char>::length(node->data));
    }
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

// The kept connection: a connection cache shared by the requests' own transfer handles, used by one request at
// a time (no lock callbacks needed), for one origin.
struct HttpConnection::Cache {
  std::mutex use;
  CURLSH* share = nullptr;
  std::string origin;

  ~Cache() { close(); }
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Closes the kept connection, if any.
  void close() {
    if (share != nullptr) curl_share_cleanup(share);
    share = nullptr;
    origin.clear();
  }

  bool open(std::string for_origin) {
    share = curl_share_init();
    if (share == nullptr || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      close();
      return false;
    }
    origin = std::move(for_origin);
    return true;
  }
};

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), cache_(std::move(other.cache_)) {}

HttpConnection::~HttpConnection() {
  if (client_ == nullptr || !cache_) return;
  {
    std::lock_guard lock(client_->mutex_);
    if (client_->kept_ == cache_) client_->kept_.reset();
  }
  // A request still in flight on another thread holds the cache; the last holder closes the connection.
  cache_.reset();
}

HttpConnection HttpClient::keep_connection() const {
  std::lock_guard lock(mutex_);
  if (kept_) return HttpConnection{};
  kept_ = std::make_shared<HttpConnection::Cache>();
  return HttpConnection(this, kept_);
}

HttpResponse::~HttpResponse() { wipe_string(body); }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  if (!global_init()) return std::unexpected("transport initialisation failed");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return std::unexpected("no TLS support");
  Easy probe;
  if (probe.handle == nullptr) return std::unexpected("no transfer handle");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const HttpCall& call) const {
  std::shared_ptr<HttpConnection::Cache> cache;
  {
    std::lock_guard lock(mutex_);
    cache = kept_;
  }
  if (!cache) return transfer(call, nullptr);
  // Another thread's request holds the kept connection: this one goes alone, as without one.
  std::unique_lock use(cache->use, std::try_to_lock);
  if (!use.owns_lock()) return transfer(call, nullptr);
  const auto origin = origin_of(call.url);
  if (!origin) return transfer(call, nullptr);
  if (cache->origin != *origin) cache->close();
  if (cache->share == nullptr && !cache->open(*origin)) return transfer(call, nullptr);
  auto result = transfer(call, cache.get());
  // A failed exchange may leave the connection anywhere in a reply: it is never used again.
  if (!result || result->body_dropped) cache->close();
  return result;
}

std::expected<HttpResponse, HttpFailure> HttpClient::transfer(const HttpCall& call, HttpConnection::Cache* cache) const {
  Easy easy;
  if (easy.handle == nullptr) return std::unexpected(HttpFailure::Network);
  CURL* h = easy.handle;
  Transfer transfer;
  transfer.call = &call;

  bool ok = curl_easy_setopt(h, CURLOPT_URL, call.url.c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(HttpFailure::BadUrl);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout_ms.value_or(options_.request_timeout_ms)));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  if (cache != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, cache->share);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  }

  for (const auto& header : call.headers) easy.headers = curl_slist_append(easy.headers, header.c_str());
  // Without this curl announces large uploads with "Expect: 100-continue".
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.empty() ? "" : call.body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode code = curl_easy_perform(h);
  if (transfer.too_large) return std::unexpected(HttpFailure::TooLarge);
  if (transfer.dropped) {
    wipe_string(transfer.response.body);
    transfer.response.body_dropped = true;
    return std::move(transfer.response);
  }
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return std::unexpected(HttpFailure::BadUrl);
  if (code != CURLE_OK) return std::unexpected(HttpFailure::Network);
  return std::move(transfer.response);
}

}  // namespace tw
