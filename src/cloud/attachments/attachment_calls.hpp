#pragma once
// The network calls of the attachment transfer: a remote procedure under the device lease ("request_upload_lease",
// "blob_promote") and the three storage calls (upload, sign, download), both through the sync's one request loop
// (`cloud/session/request_loop`), and the readers of the storage replies that both the upload and the download judge.
//
// Before every attempt (the first, each retry, the resend after a token refresh) the caller's re-check runs: an
// upload checks that its edit is still due, a download that its cloud row still wants exactly that projection;
// a failing re-check ends the call unsent. A failure after a retryable one carries that reply's Retry-After, so
// the recorded back-off waits at least as long as the service asked. Nothing here writes to the journal.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/attachments/attachment_queues.hpp"
#include "cloud/base/errors.hpp"
#include "cloud/session/leased_rpc.hpp"
#include "cloud/session/request_loop.hpp"
#include "cloud/session/requests.hpp"
#include "core/json.hpp"

namespace tw {

class CloudGuard;

// A failed call or transfer step: the error and, after a retryable failure, the Retry-After of its reply.
using TransferFailure = RpcFailure;
template <class T>
using TransferResult = std::expected<T, TransferFailure>;
using TransferStatus = std::expected<void, TransferFailure>;

inline std::unexpected<TransferFailure> transfer_fail(CloudError error) {
  return std::unexpected(TransferFailure{error, std::nullopt});
}
inline std::unexpected<TransferFailure> transfer_fail(CloudErrorCode code) { return transfer_fail(cloud_error(code)); }

using AttemptCheck = std::function<CloudStatusResult()>;

// A procedure of the upload under the device lease: no session is SIGN_IN_REQUIRED, a session without a usable
// lease LEASE_INVALID; `p_device_id`, `p_lease_id` and `p_lease_proof` are added to `params` (replacing members
// of those names), the edit of `task` is re-checked before every attempt (CONFLICT when no longer due), and the
// rest is `call_leased_rpc`. The proof inside `params` is zeros afterwards.
TransferResult<Json> call_attachment_rpc(CloudGuard& guard, Db& db, const AttachmentEditTask& task,
                                         std::string_view name, Json params);

// One storage call through the request loop (`run_request_loop`), judged by its kind:
//  - upload and sign make the session fresh once and send the access token; one 401 is answered by a token
//    refresh and a resend that is not counted; download sends no token and never refreshes;
//  - 2xx comes back; so do the replies the caller inspects: upload 400, 403, 409; sign a reply that is access
//    denied or object missing; download object missing, 400, 401, 403;
//  - every other status is an error: 401 SIGN_IN_REQUIRED, 404 and 422 ATTACHMENT_STORAGE_POLICY for upload
//    and BLOB_UNAVAILABLE otherwise, 413 BLOB_INTEGRITY_FAILED, 429 TOO_MANY_ATTEMPTS and 5xx
//    CLOUD_REQUEST_FAILED (both retried), anything else BLOB_UNAVAILABLE; no reply is NETWORK (retried).
// `check` runs before every attempt; for download the configuration and the session are still required.
TransferResult<StorageReply> call_storage(CloudGuard& guard, const StorageRequest& request,
                                          const AttemptCheck& check);

// Object missing: 404, or 400 with a JSON object whose `code` is "NoSuchKey", or whose `error` is "not_found"
// and `message` "Object not found".
bool is_storage_object_missing(const StorageReply& reply);
// Access denied: 403, or 400/422 with a JSON object whose `code` is "42501" or "AccessDenied", or whose `error`
// is "Unauthorized" or "AccessDenied".
bool is_storage_access_denied(const StorageReply& reply);

// The token of a signing reply: `signedURL` must be "/object/sign/journal-attachments/{object_key}?token="
// followed by at least one ASCII letter, digit, "-", "_" or "."; anything else is CLOUD_REPLY. The address text
// is wiped before it goes; the caller wipes the token (it is a secret).
CloudResult<std::string> parse_signed_url_token(std::string_view object_key, std::string_view reply_body);

// What the signing and fetching of a promoted object gave: its bytes, or that the storage no longer holds it, or
// that it refused this device the signing.
enum class FetchOutcome { Content, Missing, Denied };
struct FetchedObject {
  FetchOutcome outcome = FetchOutcome::Missing;
  std::string content;  // the bytes, held once
};

// At most two rounds of signing `key` (60 s) and fetching it through the signed address; a fetch answered 400,
// 401 or 403 (an expired or refused address) starts the next round, and after two of them the result is
// BLOB_UNAVAILABLE. A signing reply that is access denied or object missing ends the rounds with that outcome, a
// fetch that is object missing with Missing; an unusable signing reply is CLOUD_REPLY. The signing reply and the
// token are wiped on every path; `check` runs before every attempt.
TransferResult<FetchedObject> sign_and_fetch(CloudGuard& guard, const std::string& key, const UuidBytes& account_id,
                                             const AttemptCheck& check);

}  // namespace tw
