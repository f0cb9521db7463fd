/*
 * Carries out the attachment transfer's network calls on top of the shared request loop. The
 * leased procedure call copies the session's device id and lease into the parameters and hands off
 * to `call_leased_rpc`. Each storage call builds a `SignedInCall` whose judge decides, by kind,
 * which statuses reach the caller as replies and which become errors. `sign_and_fetch` chains a
 * signing call, the parsing of its address into a token, and a download, and repeats that pair
 * once when the download is handed back unusable. The missing and denied readers serve both the
 * judge and the callers.
 */
#include "cloud/attachments/attachment_calls.hpp"

#include "cloud/base/secret.hpp"
#include "cloud/wire/attachment_records.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/request_loop.hpp"
#include "core/uuid.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

bool is_success(int status) { return status >= 200 && status <= 299; }

// The reply body as a JSON object, or null when it is not one.
Json body_object(const StorageReply& reply) {
  // Parsing without exceptions gives a value that fails `is_object` on bad input, so a malformed
  // or non-JSON body becomes null and every `text_is` on it answers false.
  Json value = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : Json();
}

// False for a null or non-object value, a missing key or a non-string member, so callers can chain
// several tests on one possibly null body.
bool text_is(const Json& object, const char* key, std::string_view wanted) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

// The replies a caller judges itself instead of receiving an error.
bool handed_back(StorageKind kind, const StorageReply& reply) {
  // A reply accepted here ends the request loop as a reply rather than an error. For example, an
  // upload answered 409 reaches the caller as a `StorageReply`. The download list lets
  // `sign_and_fetch` answer 400, 401 and 403 with a new signing round.
  switch (kind) {
    case StorageKind::Upload: return reply.status == 400 || reply.status == 403 || reply.status == 409;
    case StorageKind::Sign: return is_storage_access_denied(reply) || is_storage_object_missing(reply);
    case StorageKind::Download:
      return is_storage_object_missing(reply) || reply.status == 400 || reply.status == 401 || reply.status == 403;
  }
  // Reached only for a `kind` outside the enumerators, since every case returns.
  return false;
}

// Consulted only for replies the judge did not accept. A download 401 never gets here, because
// `handed_back` accepts it first.
CloudErrorCode storage_status_code(StorageKind kind, int status) {
  if (status == 401) return SignInRequired;
  if (status == 404 || status == 422) return kind == StorageKind::Upload ? AttachmentStoragePolicy : BlobUnavailable;
  if (status == 413) return BlobIntegrityFailed;
  if (status == 429) return TooManyAttempts;
  if (status >= 500 && status <= 599) return CloudRequestFailed;
  return BlobUnavailable;
}

// Range tests keep the accepted set to ASCII, whatever the locale.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

TransferResult<Json> call_attachment_rpc(CloudGuard& guard, Db& db, const AttachmentEditTask& task,
                                         std::string_view name, Json params) {
  // Fails before any parameter is written when there is no session or no usable lease.
  auto held = require_session(guard);
  if (!held) return transfer_fail(held.error());
  const Session& session = *(*held)->session;
  const Lease* lease = usable_lease(session.lease);
  if (lease == nullptr) return transfer_fail(LeaseInvalid);
  // `operator[]` overwrites any member of the same name the caller passed, so these three always
  // come from the session.
  params["p_device_id"] = uuid_text(session.device_id);
  params["p_lease_id"] = uuid_text(lease->lease_id);
  params["p_lease_proof"] = lease->lease_proof;
  // `guard.now()` is read inside the lambda, so each attempt re-checks the edit against the clock
  // at that moment.
  return call_leased_rpc(guard, name, params, [&] { return is_attachment_edit_still_due(db, task, guard.now()); });
}

TransferResult<StorageReply> call_storage(CloudGuard& guard, const StorageRequest& request,
                                          const AttemptCheck& check) {
  const Cloud& cloud = guard.cloud();
  SignedInCall<StorageReply> call;
  // Only the download is unauthorised: it carries the signed token in `request.token` instead of
  // the access token.
  call.authorised = request.kind != StorageKind::Download;
  call.before_attempt = check;
  call.send = [&](const std::string* token) { return storage_request(cloud, request, token); };
  call.judge = [&](const StorageReply& reply) -> ReplyVerdict {
    // An empty verdict ends the loop with the reply. Otherwise the mapped error is what the loop
    // acts on.
    if (is_success(reply.status) || handed_back(request.kind, reply)) return {};
    return {cloud_error(storage_status_code(request.kind, reply.status))};
  };
  return run_request_loop(guard, call);
}

TransferResult<FetchedObject> sign_and_fetch(CloudGuard& guard, const std::string& key, const UuidBytes& account_id,
                                             const AttemptCheck& check) {
  // Two rounds allow one expired or refused address. For example, a fetch answered 403 twice
  // leaves the loop and ends in BLOB_UNAVAILABLE.
  constexpr int kSigningRounds = 2;
  for (int round = 0; round < kSigningRounds; ++round) {
    StorageRequest sign;
    sign.kind = StorageKind::Sign;
    sign.key = key;
    sign.account_id = account_id;
    auto signed_reply = call_storage(guard, sign, check);
    if (!signed_reply) return std::unexpected(signed_reply.error());
    // Both readers are checked before parsing, so a denied or missing signing reply never reaches
    // `parse_signed_url_token`.
    if (is_storage_access_denied(*signed_reply)) return FetchedObject{FetchOutcome::Denied, {}};
    if (is_storage_object_missing(*signed_reply)) return FetchedObject{FetchOutcome::Missing, {}};
    auto token = parse_signed_url_token(key, signed_reply->body);
    if (!token) return transfer_fail(token.error());
    StorageRequest download;
    download.kind = StorageKind::Download;
    download.key = key;
    download.account_id = account_id;
    download.token = std::move(*token);
    // After the move, `*token` is valid but unspecified; wiping it clears whatever remained in it.
    wipe_string(*token);
    auto fetched = call_storage(guard, download, check);
    if (!fetched) return std::unexpected(fetched.error());
    // Any other handed-back download reply (400, 401 or 403) falls through to the next round with
    // a fresh signature.
    if (is_success(fetched->status)) return FetchedObject{FetchOutcome::Content, std::move(fetched->body)};
    if (is_storage_object_missing(*fetched)) return FetchedObject{FetchOutcome::Missing, {}};
  }
  return transfer_fail(BlobUnavailable);
}

bool is_storage_object_missing(const StorageReply& reply) {
  if (reply.status == 404) return true;
  if (reply.status != 400) return false;
  const Json body = body_object(reply);
  return text_is(body, "code", "NoSuchKey") ||
         (text_is(body, "error", "not_found") && text_is(body, "message", "Object not found"));
}

bool is_storage_access_denied(const StorageReply& reply) {
  if (reply.status == 403) return true;
  if (reply.status != 400 && reply.status != 422) return false;
  const Json body = body_object(reply);
  return text_is(body, "code", "42501") || text_is(body, "code", "AccessDenied") ||
         text_is(body, "error", "Unauthorized") || text_is(body, "error", "AccessDenied");
}

CloudResult<std::string> parse_signed_url_token(std::string_view object_key, std::string_view reply_body) {
  Json value = Json::parse(reply_body, nullptr, /*allow_exceptions=*/false);
  auto signed_url = read_signed_url(value);
  // Every string of the parsed value is wiped right after reading, so the address survives only in
  // `signed_url` and then in the `WipedString`.
  wipe_json_strings(value);
  if (!signed_url) return cloud_fail(CloudReplyUnreadable);
  WipedString url(std::move(signed_url->signed_url));
  const std::string prefix =
      "/object/sign/" + std::string(kStorageBucket) + "/" + std::string(object_key) + "?token=";
  const std::string_view text = url.get();
  // An address that is exactly the prefix carries an empty token and is refused, e.g. "…?token="
  // with nothing after it.
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return cloud_fail(CloudReplyUnreadable);
  const std::string_view token = text.substr(prefix.size());
  // One character outside the set, such as '&' starting another query parameter, makes the whole
  // reply unreadable.
  for (const char c : token) {
    if (!is_token_char(c)) return cloud_fail(CloudReplyUnreadable);
  }
  return std::string(token);
}

}  // namespace tw
