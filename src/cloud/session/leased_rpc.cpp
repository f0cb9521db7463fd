/*
 * Sends one remote procedure call on behalf of the device's lease through the shared request loop
 * and returns the reply body or an `RpcFailure`. `call_leased_rpc` builds the request and hands
 * the loop a send step and a judge. Afterwards it zeroes the lease proof in the parameters and
 * records a revoked device. The judge checks a reclaim-pending refusal against the object key and
 * upload lease held in the parameters.
 */
#include "cloud/session/leased_rpc.hpp"

#include <string>

#include "cloud/base/secret.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/request_loop.hpp"
#include "cloud/session/requests.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// Builds a failure with no Retry-After. It is used when the revocation record replaces the loop's
// error, so that error's Retry-After is dropped.
std::unexpected<RpcFailure> rpc_fail(CloudError error) {
  return std::unexpected(RpcFailure{error, std::nullopt});
}

// Returns a pointer into `object` only when `object` is an object holding `key` as a text. Any
// other shape, including a non-object, gives null.
const std::string* text_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A reclaimed object may only be replaced by the one key the upload lease allows; any other key in the reply
// would let the service steer the upload elsewhere.
CloudStatusResult check_reclaim_details(const CloudReply& reply, const Json& params) {
  const std::string* object_key = text_member(params, "p_object_key");
  const std::string* upload_lease_id = text_member(params, "p_upload_lease_id");
  if (object_key == nullptr || upload_lease_id == nullptr) return cloud_fail(Io);
  if (!rpc_error_allows_fallback_key(reply, *object_key + "/" + *upload_lease_id)) {
    return cloud_fail(CloudReplyUnreadable);
  }
  return {};
}

// Steps up to the fixed outcome; no wipe and no revocation mark yet.
RpcResult send_until_settled(CloudGuard& guard, const CloudRequest& request, const Json& params,
                             const std::function<CloudStatusResult()>& before_attempt) {
  const Cloud& cloud = guard.cloud();
  SignedInCall<CloudReply> call;
  call.before_attempt = before_attempt;
  // These lambdas hold references to this function's locals. They are called only inside
  // `run_request_loop` below, while those locals are alive.
  call.send = [&](const std::string* token) {
    return execute_cloud_request(*cloud.config(), request, params, token, cloud.clock());
  };
  call.judge = [&](const CloudReply& reply) -> ReplyVerdict {
    const auto code = map_service_error(reply, request);
    if (!code) return {};
    // A failed reclaim check is final: the loop neither retries it nor passes on a Retry-After. A
    // reclaim that passes the check falls through as an ordinary refusal, retried or not by its
    // status.
    if (*code == ObjectReclaimPending) {
      if (auto checked = check_reclaim_details(reply, params); !checked) return {checked.error(), true};
    }
    return {cloud_error(*code)};
  };
  auto settled = run_request_loop(guard, call);
  if (!settled) return std::unexpected(settled.error());
  return std::move(settled->body);
}

}  // namespace

bool rpc_error_allows_fallback_key(const CloudReply& reply, std::string_view key) {
  const std::string* details = text_member(reply.body, "details");
  if (details == nullptr) return false;
  // Parsing without exceptions yields a discarded value on bad text, and the object test below
  // rejects that value.
  const Json parsed = Json::parse(*details, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;
  auto retryable = parsed.find("retryable");
  if (retryable == parsed.end() || !retryable->is_boolean() || !retryable->get<bool>()) return false;
  const std::string* fallback = text_member(parsed, "fallbackObjectKey");
  return fallback != nullptr && *fallback == key;
}

RpcResult call_leased_rpc(CloudGuard& guard, std::string_view procedure, Json& params,
                          const std::function<CloudStatusResult()>& before_attempt) {
  RpcResult outcome = send_until_settled(guard, CloudRequest::rpc(std::string(procedure)), params, before_attempt);
  // This runs before the outcome is inspected, so the proof is zeroed on every path, success or
  // failure.
  if (std::string* proof = get_lease_proof(params)) zero_string_keeping_length(*proof);
  if (!outcome) {
    const CloudError noted = note_device_revoked(guard, outcome.error().error);
    // When `note_device_revoked` returns an error other than the loop's, that error replaces the
    // loop's.
    if (noted != outcome.error().error) return rpc_fail(noted);
  }
  return outcome;
}

}  // namespace tw
