#pragma once
// Every conversation with the cloud service: the seven kinds of service request and the three of object
// storage, replies read under size limits, the retry rule, and the signed-in session kept fresh.
//
// Headers of a service request, in this order and nothing else of ours: apikey; Content-Type
// "application/json"; X-Supabase-Api-Version "2024-01-01" (auth kinds) or Content-Profile "sync" (rpc);
// Authorization "Bearer …" when a token is given and the kind is not login_identifier. Request and reply
// buffers are wiped after use; nothing here logs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "core/json.hpp"

namespace tw {

class CloudGuard;

inline constexpr std::size_t kServiceBodyLimit = 65536;
inline constexpr std::size_t kBulkBodyLimit = 33554432;
inline constexpr std::size_t kDownloadBodyLimit = 52428800;
inline constexpr std::int64_t kStorageDeadlineMs = 120000;
inline constexpr std::int64_t kRefreshMarginMs = 60000;
inline constexpr std::string_view kStorageBucket = "journal-attachments";

// The path of a request kind below the project address.
std::string request_path(const CloudRequest& request);

// One service request: the reply, or NETWORK (not sent, no reply, body broke off), CLOUD_REPLY (2xx body over
// its limit, or not JSON where JSON is required), CLOUD_REQUEST_FAILED (the address cannot be built).
CloudResult<CloudReply> execute_cloud_request(const CloudConfig& config, const CloudRequest& request,
                                              const Json& body, const std::string* access_token,
                                              const Clock& clock);

// `execute_cloud_request` with the configuration of `cloud` (its error returned as it is, nothing sent), then
// `check_reply_status`. No retry.
CloudResult<Json> send_cloud_request(const Cloud& cloud, const CloudRequest& request, const Json& body,
                                     const std::string* access_token);

// The Retry-After as whole seconds: a decimal number (optionally "+"), or an HTTP date measured from the reply's
// Date (else `now_ms`), 0 when not in the future; none when absent, not visible ASCII or unreadable.
std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& retry_after,
                                               const std::optional<std::string>& date, std::int64_t now_ms);

// The retry rule of the sync's request loops: false at once when `attempt` > 1, the failure is not retryable or
// the Retry-After is over 10 s; else sleeps max(backoff, Retry-After) and answers true. Backoff = (150 ms <<
// attempt) + random 0..39 ms. `jitter` overrides the random byte (tests).
bool retry_delay(Sleeper& sleeper, std::uint32_t attempt, bool retryable, std::optional<std::uint64_t> retry_after,
                 std::optional<std::uint8_t> jitter = std::nullopt);
// The delay `retry_delay` would sleep, or none when it gives up.
std::optional<std::int64_t> retry_delay_ms(std::uint32_t attempt, bool retryable,
                                           std::optional<std::uint64_t> retry_after, std::uint8_t jitter);

enum class StorageKind { Upload, Sign, Download };

// One request to the attachment bucket. The key must be one of the signed-in account's attachment keys
// ("user/{account}/attachments/{64 lower-case hex digits}", optionally "/" and a lower-case UUID): keys come
// from the service (projections, blobs, lease replies), and only such a key is ever joined into an address.
struct StorageRequest {
  StorageKind kind;
  std::string key;
  UuidBytes account_id{};           // the signed-in account, whose keys alone are accepted
  std::string media_type;           // upload
  bool upsert = false;              // upload
  std::span<const std::uint8_t> bytes;  // upload: the caller's bytes, sent without a copy
  std::string token;                // download: the signed-address token (a secret: wiped with the request)
  StorageRequest() = default;
  StorageRequest(const StorageRequest&) = delete;
  StorageRequest& operator=(const StorageRequest&) = delete;
  ~StorageRequest();
};

struct StorageReply {
  int status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string body;  // the reply's bytes as received (a download's content is held once, here)
  StorageReply() = default;
  StorageReply(StorageReply&&) = default;
  StorageReply& operator=(StorageReply&&) = default;
  ~StorageReply();
};

// Whether `key` is an attachment key of `account_id` in the form described at `StorageRequest`.
bool is_account_attachment_key(std::string_view key, const UuidBytes& account_id);

// Sends one storage request: upload ("POST storage/v1/object/journal-attachments/{key}" with the content type
// and `x-upsert`), sign ("POST storage/v1/object/sign/journal-attachments/{key}" with {"expiresIn":60}) with the
// public key and `access_token`; download ("GET" of the signed address with `token`) with neither. A key that is
// not the account's is BLOB_INTEGRITY_FAILED and nothing is sent. Transport: NETWORK; a 2xx body over 50 MiB:
// BLOB_INTEGRITY_FAILED. Any reply comes back as it is, for the caller to judge. The address (which holds the
// token) and the headers (which hold the bearer) are wiped after the call.
CloudResult<StorageReply> storage_request(const Cloud& cloud, const StorageRequest& request,
                                          const std::string* access_token);

// The members of a verify, login_identifier or refresh_token reply.
struct AuthReply {
  UuidBytes user_id{};
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;  // seconds
  std::optional<std::int64_t> expires_in;  // seconds
  Json profile;                            // null when absent
  ~AuthReply();
};

CloudResult<AuthReply> parse_auth_reply(const Json& value);
CloudResult<Session> session_from_auth_reply(const AuthReply& reply, const std::string& project,
                                             const UuidBytes& device_id, std::int64_t now_ms);

// Deletes session.bin; on success the held session is taken out (returned, wiped when it goes) and both flags
// are cleared; on failure nothing changes.
CloudResult<std::optional<Session>> clear_session(const SessionProtector& protector, LocalCloudState& local);
// Writes `next` first; only then it replaces the held session and clears both flags.
CloudStatusResult replace_session(const SessionProtector& protector, LocalCloudState& local, Session next);

// A usable signed-in session, refreshed when its access token expires within 60 s.
CloudStatusResult ensure_fresh_session(CloudGuard& guard);
// Exchanges the refresh token for new tokens; a refused refresh signs the device out locally.
CloudStatusResult refresh_access_token(CloudGuard& guard);
// A service request with the held access token; one refresh and one resend after a 401-like answer.
CloudResult<Json> signed_in_call(CloudGuard& guard, const CloudRequest& request, const Json& body);

// The held session's local state, or its error: the local failure, IO while save-pending/unreadable rules say
// so is the caller's; SIGN_IN_REQUIRED without a session.
CloudResult<LocalCloudState*> require_session(CloudGuard& guard);

// Wipes every string of a JSON value that may hold secrets (request bodies with passwords, codes, proofs).
void wipe_json_strings(Json& value);

// The `p_lease_proof` text of a remote procedure's parameter object; none when absent or not a text.
std::string* get_lease_proof(Json& params);

}  // namespace tw
