#include "cloud/base/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string_view>

#include "cloud/base/secret.hpp"

namespace tw {

namespace {

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // OpenSSL first and without its exit-time clean-up: detached workers may still use it at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ok;
}

struct Transfer {
  const HttpCall* call = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool dropped = false;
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

// Drops any key-log callback that curl set from SSLKEYLOGFILE, and pins the protocol floor.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return CURLE_OK;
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
