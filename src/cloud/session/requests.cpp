/*
 * Builds and sends HTTP requests to the cloud service and its attachment storage, reads replies
 * under size limits, and keeps the signed-in session usable. `execute_cloud_request` and
 * `storage_request` build an `HttpCall`, run it through the configured client, wipe secret-bearing
 * headers, and turn the result into a reply with a parsed Retry-After. The session helpers work on
 * the `LocalCloudState` reached through `CloudGuard`. The session file is written before memory
 * changes, or `session_save_pending` marks a write still owed. `ensure_fresh_session` retries such
 * a write and refreshes tokens near expiry.
 */
#include "cloud/session/requests.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <limits>

#include "cloud/base/local_files.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/session/guard.hpp"
#include "core/uuid.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

bool has_version_header(RequestKind kind) {
  // Only login-identifier and RPC requests lack the version header; RPC requests get the schema
  // profile header instead.
  return kind != RequestKind::LoginIdentifier && kind != RequestKind::Rpc;
}

// Accepts bytes 32 to 126 and tab. An empty text passes.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 32 || c > 126) && c != '\t') return false;
  }
  return true;
}

std::optional<std::int64_t> http_date_seconds(const std::string& text) {
  if (!is_visible_ascii(text)) return std::nullopt;
  // `curl_getdate` returns -1 for text it cannot read as a date, and that result becomes none.
  const time_t parsed = curl_getdate(text.c_str(), nullptr);
  if (parsed == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(parsed);
}

// An absent or null member is none and leaves `bad` alone. A signed integer, or an unsigned one up
// to the int64 maximum, is taken. Anything else sets `bad`, which the caller shares across several
// members.
std::optional<std::int64_t> read_optional_seconds(const Json& object, const char* key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  bad = true;
  return std::nullopt;
}

}  // namespace

void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Iterating an object visits its values, so nested strings at any depth are wiped.
    for (auto& child : value) wipe_json_strings(child);
  }
}

// The pointer aims into `params` and stays valid only while that member is not replaced or
// removed.
std::string* get_lease_proof(Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("p_lease_proof");
  return it != params.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

std::string request_path(const CloudRequest& request) {
  switch (request.kind) {
    case RequestKind::Otp: return "auth/v1/otp";
    case RequestKind::Verify: return "auth/v1/verify";
    case RequestKind::LoginIdentifier: return "functions/v1/login-identifier";
    case RequestKind::RefreshToken: return "auth/v1/token?grant_type=refresh_token";
    case RequestKind::UpdateUser: return "auth/v1/user";
    case RequestKind::Logout: return "auth/v1/logout?scope=local";
    // RPC paths carry the procedure name unchecked, e.g. "rest/v1/rpc/sync_pull".
    case RequestKind::Rpc: return "rest/v1/rpc/" + request.procedure;
  }
  // This is reached only for a `RequestKind` value outside the listed cases, and it returns an
  // empty path.
  return {};
}

CloudResult<CloudReply> execute_cloud_request(const CloudConfig& config, const CloudRequest& request,
                                              const Json& body, const std::string* access_token,
                                              const Clock& clock) {
  HttpCall call;
  call.method = request.kind == RequestKind::UpdateUser ? "PUT" : "POST";
  call.url = config.project + request_path(request);
  call.headers.push_back("apikey: " + config.anon_key);
  call.headers.emplace_back("Content-Type: application/json");
  if (has_version_header(request.kind)) {
    call.headers.emplace_back("X-Supabase-Api-Version: 2024-01-01");
  } else if (request.kind == RequestKind::Rpc) {
    call.headers.emplace_back("Content-Profile: sync");
  }
  // A login-identifier request never carries the bearer, even when a token is passed.
  if (access_token != nullptr && request.kind != RequestKind::LoginIdentifier) {
    call.headers.push_back("Authorization: Bearer " + *access_token);
  }
  // The body text is kept in a `WipedString` so the serialised secrets are cleared when `text`
  // goes.
  WipedString text(wiped_json_text(body));
  call.body = text.get();
  // A push reply carries the whole cloud record of every conflict: one long entry would make it unreadable
  // under the general limit, and the frozen batch would then be re-sent and fail the same way for ever.
  const bool bulk = request.kind == RequestKind::Rpc &&
                    (request.procedure == "bulk_import" || request.procedure == "sync_pull" ||
                     request.procedure == "sync_push" || request.procedure == "tag_ops");
  // Only a 2xx reply to a bulk procedure may reach `kBulkBodyLimit` (32 MiB). Error replies of
  // those procedures stay under the 64 KiB general limit.
  call.body_limit = [bulk](int status) {
    return bulk && status >= 200 && status <= 299 ? kBulkBodyLimit : kServiceBodyLimit;
  };

  auto performed = config.client->perform(call);
  // The headers hold the public key and the bearer token, so they are wiped as soon as the client
  // is done.
  for (auto& header : call.headers) wipe_string(header);
  if (!performed) {
    switch (performed.error()) {
      case HttpFailure::BadUrl: return cloud_fail(CloudRequestFailed);
      case HttpFailure::TooLarge: return cloud_fail(CloudReplyUnreadable);
      case HttpFailure::Network: return cloud_fail(Network);
    }
  }
  HttpResponse& response = *performed;
  CloudReply reply;
  reply.status = response.status;
  // Retry-After is parsed for every status. Whether it matters is decided by the caller.
  reply.retry_after = parse_retry_after(response.retry_after, response.date, clock.now_unix_ms());
  const bool ok_status = reply.status >= 200 && reply.status <= 299;
  // The journal's strict reader: a key given twice or nesting past its limit makes the body unreadable, so that
  // no later reader of a record sees one of two values or recurses without bound.
  Result<Json> read = response.body_dropped ? fail(AppError::invalid_input("body dropped")) : parse_json(response.body);
  Json parsed = read ? std::move(*read) : Json(Json::value_t::discarded);
  if (parsed.is_discarded()) {
    // A 2xx OTP or logout reply may carry no JSON. Every other 2xx reply must parse.
    if (ok_status && request.kind != RequestKind::Otp && request.kind != RequestKind::Logout) {
      return cloud_fail(CloudReplyUnreadable);
    }
    // An unreadable error body becomes null, so the status still reaches the caller.
    parsed = nullptr;
  }
  reply.body = std::move(parsed);
  return reply;
}

CloudResult<Json> send_cloud_request(const Cloud& cloud, const CloudRequest& request, const Json& body,
                                     const std::string* access_token) {
  if (!cloud.config()) return cloud_fail(cloud.config().error());
  auto reply = execute_cloud_request(*cloud.config(), request, body, access_token, cloud.clock());
  if (!reply) return std::unexpected(reply.error());
  // What each status means is left to `check_reply_status`.
  return check_reply_status(std::move(*reply), request);
}

std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& retry_after,
                                               const std::optional<std::string>& date, std::int64_t now_ms) {
  if (!retry_after || !is_visible_ascii(*retry_after)) return std::nullopt;
  std::string_view text = *retry_after;
  // Example: "+30" and "30" both give 30.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // The check runs before multiplying, so a value that would pass the 64-bit maximum is
      // reported as overflow instead of wrapping.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + d;
    }
    // A digit string that overflows falls through to the date reading below.
    if (!overflow) return value;
  }
  auto when = http_date_seconds(*retry_after);
  if (!when) return std::nullopt;
  std::int64_t reference = now_ms / 1000;
  if (date) {
    // The reply's own Date is preferred as the reference, so a wrong local clock does not shift
    // the wait. `now_ms` is used only when Date is absent or unreadable.
    if (auto server = http_date_seconds(*date)) reference = *server;
  }
  const std::int64_t diff = saturating_sub(*when, reference);
  // Example: a date 30 s after the reference gives 30; a date in the past gives 0.
  return diff > 0 ? static_cast<std::uint64_t>(diff) : 0;
}

std::optional<std::int64_t> retry_delay_ms(std::uint32_t attempt, bool retryable,
                                           std::optional<std::uint64_t> retry_after, std::uint8_t jitter) {
  // Only attempts 0 and 1 may retry.
  if (attempt > 1 || !retryable) return std::nullopt;
  if (retry_after && *retry_after > 10) return std::nullopt;
  // Example: attempt 0 with jitter 45 gives 150 + 5 = 155 ms; attempt 1 gives 300 ms plus 0 to 39
  // ms.
  const std::int64_t backoff = (std::int64_t{150} << attempt) + jitter % 40;
  if (retry_after) {
    const auto asked = static_cast<std::int64_t>(*retry_after) * 1000;
    // Example: a Retry-After of 2 at attempt 0 sleeps 2000 ms, since that exceeds the backoff. A
    // Retry-After of 0 keeps the backoff.
    if (asked >= backoff) return asked;
  }
  return backoff;
}

bool retry_delay(Sleeper& sleeper, std::uint32_t attempt, bool retryable, std::optional<std::uint64_t> retry_after,
                 std::optional<std::uint8_t> jitter) {
  std::uint8_t random = 0;
  if (jitter) {
    random = *jitter;
  } else if (RAND_bytes(&random, 1) != 1) {
    random = 0;
  }
  auto delay = retry_delay_ms(attempt, retryable, retry_after, random);
  if (!delay) return false;
  sleeper.sleep_for_ms(*delay);
  return true;
}

// The download token is a secret, so it is wiped when the request goes.
StorageRequest::~StorageRequest() { wipe_string(token); }

// A download's content lives only in `body`, so it is wiped when the reply goes.
StorageReply::~StorageReply() { wipe_string(body); }

bool is_account_attachment_key(std::string_view key, const UuidBytes& account_id) {
  // Example: with the account's UUID text U, a valid key is "user/U/attachments/" followed by 64
  // lower-case hex digits, optionally followed by "/" and a canonical UUID.
  const std::string prefix = "user/" + uuid_text(account_id) + "/attachments/";
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  constexpr std::size_t kDigestLength = 64;
  if (key.size() < kDigestLength) return false;
  for (const char c : key.substr(0, kDigestLength)) {
    // Upper-case hex fails here, so each digest has only one accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  key.remove_prefix(kDigestLength);
  // Anything after the digest other than "/" plus a canonical UUID is rejected, e.g. a 65th hex
  // digit.
  return key.empty() || (key.starts_with('/') && is_canonical_uuid(key.substr(1)));
}

CloudResult<StorageReply> storage_request(const Cloud& cloud, const StorageRequest& request,
                                          const std::string* access_token) {
  if (!cloud.config()) return cloud_fail(cloud.config().error());
  // The key came from the service: checked here, where it becomes part of an address, so that no reply can
  // steer a request to another path, bucket or account.
  if (!is_account_attachment_key(request.key, request.account_id)) return cloud_fail(BlobIntegrityFailed);
  const CloudConfig& config = *cloud.config();
  HttpCall call;
  const std::string table = request.kind == StorageKind::Upload ? "object" : "object/sign";
  call.url = config.project + "storage/v1/" + table + "/" + std::string(kStorageBucket) + "/" + request.key;
  if (request.kind == StorageKind::Download) {
    // The token is percent-escaped before it joins the address. The escaped copy is cleansed
    // before `curl_free` releases it.
    char* escaped = curl_easy_escape(nullptr, request.token.data(), static_cast<int>(request.token.size()));
    if (escaped == nullptr) return cloud_fail(CloudReplyUnreadable);
    append_wiping(call.url, "?token=");
    append_wiping(call.url, escaped);
    OPENSSL_cleanse(escaped, std::char_traits<char>::length(escaped));
    curl_free(escaped);
  }
  call.method = request.kind == StorageKind::Download ? "GET" : "POST";
  call.timeout_ms = kStorageDeadlineMs;
  // A download carries neither header. Its authority is the token in the address alone.
  if (request.kind != StorageKind::Download && access_token != nullptr) {
    call.headers.push_back("apikey: " + config.anon_key);
    call.headers.push_back("Authorization: Bearer " + *access_token);
  }
  // The sign body is a static constant, so the view stored in `call.body` stays valid through
  // `perform`.
  static constexpr std::string_view kSignBody = "{\"expiresIn\":60}";
  if (request.kind == StorageKind::Upload) {
    call.headers.push_back("Content-Type: " + request.media_type);
    call.headers.push_back(std::string("x-upsert: ") + (request.upsert ? "true" : "false"));
    // The body views the caller's bytes, so `request` must outlive this call.
    call.body = std::string_view(reinterpret_cast<const char*>(request.bytes.data()), request.bytes.size());
  } else if (request.kind == StorageKind::Sign) {
    call.headers.emplace_back("Content-Type: application/json");
    call.body = kSignBody;
  }
  const bool download = request.kind == StorageKind::Download;
  call.body_limit = [download](int status) {
    // The 50 MiB limit applies only to a 2xx download reply. Every other reply is held to 64 KiB.
    return download && status >= 200 && status <= 299 ? kDownloadBodyLimit : kServiceBodyLimit;
  };
  auto performed = config.client->perform(call);
  for (auto& header : call.headers) wipe_string(header);
  // The address may hold the download token, so it is wiped like the headers.
  wipe_string(call.url);
  if (!performed) {
    switch (performed.error()) {
      // The key came from the service, so an address that cannot be built counts as an unreadable
      // reply rather than a request failure.
      case HttpFailure::BadUrl: return cloud_fail(CloudReplyUnreadable);
      case HttpFailure::TooLarge: return cloud_fail(BlobIntegrityFailed);
      case HttpFailure::Network: return cloud_fail(Network);
    }
  }
  StorageReply reply;
  reply.status = performed->status;
  reply.retry_after = parse_retry_after(performed->retry_after, performed->date, cloud.clock().now_unix_ms());
  reply.body = std::move(performed->body);
  return reply;
}

AuthReply::~AuthReply() {
  wipe_string(access_token);
  wipe_string(refresh_token);
}

// Requires `user.id` as a UUID text and both tokens as texts. Expiry members are optional but must
// be integers in range. `profile`, when present, is copied as it is for `session_from_auth_reply`
// to parse.
CloudResult<AuthReply> parse_auth_reply(const Json& value) {
  if (!value.is_object()) return cloud_fail(CloudReplyUnreadable);
  AuthReply reply;
  auto user = value.find("user");
  if (user == value.end() || !user->is_object()) return cloud_fail(CloudReplyUnreadable);
  auto id = user->find("id");
  if (id == user->end() || !id->is_string()) return cloud_fail(CloudReplyUnreadable);
  auto parsed_id = parse_uuid(id->get_ref<const std::string&>());
  if (!parsed_id) return cloud_fail(CloudReplyUnreadable);
  reply.user_id = *parsed_id;
  auto access = value.find("access_token");
  auto refresh = value.find("refresh_token");
  if (access == value.end() || !access->is_string() || refresh == value.end() || !refresh->is_string()) {
    return cloud_fail(CloudReplyUnreadable);
  }
  reply.access_token = access->get<std::string>();
  reply.refresh_token = refresh->get<std::string>();
  bool bad = false;
  reply.expires_at = read_optional_seconds(value, "expires_at", bad);
  reply.expires_in = read_optional_seconds(value, "expires_in", bad);
  if (bad) return cloud_fail(CloudReplyUnreadable);
  if (auto profile = value.find("profile"); profile != value.end()) reply.profile = *profile;
  return reply;
}

CloudResult<Session> session_from_auth_reply(const AuthReply& reply, const std::string& project,
                                             const UuidBytes& device_id, std::int64_t now_ms) {
  std::int64_t expires_at = 0;
  // An absolute `expires_at` (seconds) wins over `expires_in`. Example: `expires_in` 3600 with
  // `now_ms` 1000 gives 3601000 ms.
  if (reply.expires_at) {
    std::int64_t product;
    if (__builtin_mul_overflow(*reply.expires_at, std::int64_t{1000}, &product)) {
      // A positive product that overflows saturates; a negative one is refused.
      if (*reply.expires_at < 0) return cloud_fail(CloudReplyUnreadable);
      product = std::numeric_limits<std::int64_t>::max();
    }
    expires_at = product;
  } else if (reply.expires_in) {
    expires_at = saturating_add(now_ms, saturating_mul(*reply.expires_in, 1000));
  }
  // With neither member present, `expires_at` stays 0 and the reply is refused.
  if (expires_at <= 0) return cloud_fail(CloudReplyUnreadable);
  if (is_nil_uuid(reply.user_id) || reply.access_token.empty() || reply.refresh_token.empty()) {
    return cloud_fail(CloudReplyUnreadable);
  }
  Session session;
  if (!reply.profile.is_null()) {
    auto profile = parse_cloud_profile(reply.profile);
    if (!profile) return std::unexpected(profile.error());
    session.profile = std::move(*profile);
  }
  session.project = project;
  session.device_id = device_id;
  session.account_id = reply.user_id;
  session.access_token = reply.access_token;
  session.refresh_token = reply.refresh_token;
  session.expires_at = expires_at;
  session.profile_missing_confirmed = false;
  // Every new session starts unreconciled, with its missing profile not yet confirmed.
  // `refresh_access_token` overwrites both flags with the held session's values.
  session.needs_reconciliation = true;
  return session;
}

CloudResult<std::optional<Session>> clear_session(const SessionProtector& protector, LocalCloudState& local) {
  // The file goes first, so a failed delete leaves the held session and flags as they were.
  if (auto deleted = save_session_file(local.dir, protector, nullptr); !deleted) return std::unexpected(deleted.error());
  local.session_unreadable = false;
  local.session_save_pending = false;
  std::optional<Session> taken = std::move(local.session);
  local.session.reset();
  return taken;
}

CloudStatusResult replace_session(const SessionProtector& protector, LocalCloudState& local, Session next) {
  // The file is written before memory changes, so a failed write leaves the held session
  // untouched.
  if (auto written = save_session_file(local.dir, protector, &next); !written) return written;
  local.session = std::move(next);
  local.session_unreadable = false;
  local.session_save_pending = false;
  return {};
}

CloudResult<LocalCloudState*> require_session(CloudGuard& guard) {
  CloudState& state = guard.state();
  if (const auto* failure = state.failure()) return cloud_fail(failure->error);
  // With no failure recorded, the state is taken to be loaded.
  LocalCloudState* local = state.loaded();
  if (!local->session) return cloud_fail(SignInRequired);
  return local;
}

CloudStatusResult ensure_fresh_session(CloudGuard& guard) {
  CloudState& state = guard.state();
  if (const auto* failure = state.failure()) return cloud_fail(failure->error);
  LocalCloudState& local = *state.loaded();
  // An unreadable session file blocks every signed-in call with IO until it is replaced or
  // cleared.
  if (local.session_unreadable) return cloud_fail(Io);
  // A write owed by an earlier refresh is retried here, before anything is sent. A null `held`
  // asks for the file's removal.
  if (local.session_save_pending) {
    const Session* held = local.session ? &*local.session : nullptr;
    if (auto written = save_session_file(local.dir, guard.cloud().protector(), held); !written) return written;
    local.session_save_pending = false;
  }
  if (!local.session) return cloud_fail(SignInRequired);
  // Example: 60000 ms left triggers a refresh; 60001 ms does not.
  if (saturating_sub(local.session->expires_at, guard.now()) <= kRefreshMarginMs) return refresh_access_token(guard);
  return {};
}

CloudStatusResult refresh_access_token(CloudGuard& guard) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  LocalCloudState& local = **held;
  Cloud& cloud = guard.cloud();
  Json body = Json::object();
  body["refresh_token"] = local.session->refresh_token;
  auto answer = send_cloud_request(cloud, CloudRequest{RequestKind::RefreshToken, {}}, body, nullptr);
  // The request body holds the refresh token, so it is wiped once sent. The reply's tokens are
  // wiped after parsing below.
  wipe_json_strings(body);
  if (!answer) {
    // A refused refresh signs the device out locally. A failure to delete the session file is
    // answered instead of SIGN_IN_REQUIRED.
    if (answer.error().code == SignInRequired) {
      auto cleared = clear_session(cloud.protector(), local);
      if (!cleared) return std::unexpected(cleared.error());
      return cloud_fail(SignInRequired);
    }
    return std::unexpected(answer.error());
  }
  auto reply = parse_auth_reply(*answer);
  wipe_json_strings(*answer);
  if (!reply) return std::unexpected(reply.error());
  auto next = session_from_auth_reply(*reply, local.session->project, local.session->device_id, guard.now());
  if (!next) return std::unexpected(next.error());
  // New tokens for another account are refused, so a refresh never switches the held identity.
  if (next->account_id != local.session->account_id) return cloud_fail(CloudReplyUnreadable);
  next->profile = local.session->profile;
  next->profile_missing_confirmed = local.session->profile_missing_confirmed;
  next->lease = local.session->lease;
  next->needs_reconciliation = local.session->needs_reconciliation;
  local.session = std::move(*next);
  // The new tokens are kept in memory even if the write below fails. The pending flag makes
  // `ensure_fresh_session` retry the write before the next call.
  local.session_save_pending = true;
  if (auto written = save_session_file(local.dir, cloud.protector(), &*local.session); !written) return written;
  local.session_save_pending = false;
  return {};
}

CloudResult<Json> signed_in_call(CloudGuard& guard, const CloudRequest& request, const Json& body) {
  if (auto fresh = ensure_fresh_session(guard); !fresh) return std::unexpected(fresh.error());
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  auto answer = send_cloud_request(guard.cloud(), request, body, &(*held)->session->access_token);
  if (answer || answer.error().code != SignInRequired) return answer;
  if (auto refreshed = refresh_access_token(guard); !refreshed) return std::unexpected(refreshed.error());
  // The session is read again because the refresh replaced it and its token.
  held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  return send_cloud_request(guard.cloud(), request, body, &(*held)->session->access_token);
}

}  // namespace tw
