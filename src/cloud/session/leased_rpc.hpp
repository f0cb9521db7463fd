#pragma once
// The one road by which the sync calls a remote procedure of the "sync" schema on behalf of this device's
// lease: the signed-in request with at most one token refresh, at most two retries of transient failures, the
// translation of a refusal into a `CloudError`, the fallback-key check of a reclaimed attachment object, the
// wipe of the lease proof and the revocation mark after DEVICE_REVOKED.
//
// The caller builds the parameter object: the procedure's own parameters next to `p_device_id` and `p_lease_id`
// (lower-case hyphenated UUID texts) and `p_lease_proof` (a copy of the lease's secret proof); the attachment
// procedures add `p_object_key` and `p_upload_lease_id`. The call takes no storage lock and opens no
// transaction; the caller holds the cloud lock through `guard`.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/session/request_loop.hpp"
#include "core/json.hpp"

namespace tw {

class CloudGuard;

using RpcResult = std::expected<Json, RpcFailure>;

// POSTs `params` to the procedure and answers the reply body as parsed (its shape is the caller's to check).
//  - The request loop's rules (`request_loop`, authorised): the session made fresh before the first send; before
//    every send a configuration error, a local-files error or a missing session ends the call
//    (SIGN_IN_REQUIRED), without retry.
//  - A 401 is answered once by a token refresh and a resend that is not counted as an attempt; a failed refresh
//    ends the call with its failure; a second 401 is SIGN_IN_REQUIRED.
//  - No reply with NETWORK, status 429 and 5xx are retried at most twice through `retry_delay` (never when the
//    service asks to wait more than 10 s); every other refusal is answered at once with its mapped code.
//  - OBJECT_RECLAIM_PENDING stands only when `params` hold `p_object_key` and `p_upload_lease_id` as texts
//    (else IO) and the reply's details name exactly "<p_object_key>/<p_upload_lease_id>" as the retryable
//    fallback key (else CLOUD_REPLY).
//  - `before_attempt`, when given, runs before every send (the first, each retry, the resend after a refresh);
//    its failure ends the call unsent: an attachment upload stops as soon as its edit is no longer due.
// Whatever the outcome, the bytes of the `p_lease_proof` text in `params` are zeros afterwards (its length kept),
// and DEVICE_REVOKED has been recorded for the session's account (a failure to record it is answered instead).
RpcResult call_leased_rpc(CloudGuard& guard, std::string_view procedure, Json& params,
                          const std::function<CloudStatusResult()>& before_attempt = {});

// True when the refused reply's `details` is a text holding a JSON object whose `retryable` is the boolean true
// and whose `fallbackObjectKey` equals `key` byte for byte.
bool rpc_error_allows_fallback_key(const CloudReply& reply, std::string_view key);

}  // namespace tw
