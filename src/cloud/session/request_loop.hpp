#pragma once
// The request loop of the sync's signed-in calls, one for the leased procedures (`leased_rpc`) and the storage
// calls of the attachment transfer (`cloud/attachments/attachment_calls`):
//  - an authorised call makes the session fresh before its first send and sends the access token; one 401 is
//    answered by a token refresh and a resend that is not counted as an attempt (a failed refresh ends the call
//    with its failure); a call that is not authorised sends no token and never refreshes;
//  - before every send (the first, each retry, the resend after a refresh) the caller's re-check runs, then a
//    configuration error or a missing session ends the call unsent, without retry;
//  - no reply with NETWORK, status 429 and 5xx are retried at most twice through `retry_delay` (sleeping through
//    `Cloud::sleeper()`); a failure after a retryable one carries that reply's Retry-After.
// What a reply means is the caller's: every reply the loop does not answer with a refresh goes to its judge.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cloud/base/errors.hpp"

namespace tw {

class CloudGuard;

// A failed call: the error and, when that failure was a retryable one, the Retry-After (whole seconds) of its
// reply, so the caller schedules its next attempt no earlier than the service asked.
struct RpcFailure {
  CloudError error;
  std::optional<std::uint64_t> retry_after;
  bool operator==(const RpcFailure&) const = default;
};

// What the caller makes of one reply.
struct ReplyVerdict {
  std::optional<CloudError> failure;  // none: the reply is the call's answer
  bool final = false;                 // the failure ends the call at once: no retry and no Retry-After
};

template <class Reply>
struct SignedInCall {
  bool authorised = true;
  std::function<CloudStatusResult()> before_attempt;  // optional
  // One send, with the access token when authorised (else null): the reply, or the failure of having none.
  std::function<CloudResult<Reply>(const std::string* access_token)> send;
  std::function<ReplyVerdict(const Reply& reply)> judge;
};

// Runs the loop to the reply its judge accepts, or the failure that ends it. No storage lock, no transaction;
// the caller holds the cloud lock through `guard`. Instantiated for `CloudReply` and `StorageReply`.
template <class Reply>
std::expected<Reply, RpcFailure> run_request_loop(CloudGuard& guard, const SignedInCall<Reply>& call);

}  // namespace tw
