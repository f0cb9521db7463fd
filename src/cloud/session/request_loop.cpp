/*
 * Drives one signed-in call to its end. An authorised call first gets a fresh session, then a loop
 * re-checks, sends, and either accepts, refreshes, retries or fails. The caller supplies the
 * pieces through `SignedInCall`: `send` performs one transmission, `judge` classifies each reply,
 * and `before_attempt` can stop the call before any send. `attempt` counts only the retries
 * granted by `retry_delay`, while `refreshed` limits 401 handling to one refresh per call.
 */
#include "cloud/session/request_loop.hpp"

#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"

namespace tw {

namespace {

std::unexpected<RpcFailure> loop_fail(CloudError error, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return std::unexpected(RpcFailure{error, retry_after});
}

}  // namespace

template <class Reply>
std::expected<Reply, RpcFailure> run_request_loop(CloudGuard& guard, const SignedInCall<Reply>& call) {
  if (call.authorised) {
    if (auto fresh = ensure_fresh_session(guard); !fresh) return loop_fail(fresh.error());
  }
  Cloud& cloud = guard.cloud();
  std::uint32_t attempt = 0;
  bool refreshed = false;
  for (;;) {
    if (call.before_attempt) {
      if (auto still = call.before_attempt(); !still) return loop_fail(still.error());
    }
    // Configuration and session are re-read on every pass, because a refresh or the caller's check
    // may have changed them since the last send.
    if (!cloud.config()) return loop_fail(cloud.config().error());
    auto held = require_session(guard);
    if (!held) return loop_fail(held.error());
    // Read now, so a resend after a refresh carries the new token.
    const std::string* token = call.authorised ? &(*held)->session->access_token : nullptr;
    auto sent = call.send(token);

    // This is a placeholder; both branches below overwrite it.
    CloudError error = cloud_error(CloudErrorCode::CloudRequestFailed);
    bool retryable = false;
    std::optional<std::uint64_t> retry_after;
    if (!sent) {
      error = sent.error();
      retryable = error.code == CloudErrorCode::Network;
    } else {
      Reply& reply = *sent;
      // The resend after a refresh loops back without touching `attempt`, so it uses none of the
      // retries. A second 401 goes to the judge like any other reply.
      if (reply.status == 401 && call.authorised && !refreshed) {
        if (auto renewed = refresh_access_token(guard); !renewed) return loop_fail(renewed.error());
        refreshed = true;
        continue;
      }
      const ReplyVerdict verdict = call.judge(reply);
      if (!verdict.failure) return std::move(reply);
      if (verdict.final) return loop_fail(*verdict.failure);
      error = *verdict.failure;
      // Only 429 and 5xx replies are retryable. A transport failure is retryable only when it is
      // NETWORK.
      retryable = reply.status == 429 || (reply.status >= 500 && reply.status <= 599);
      retry_after = reply.retry_after;
    }
    // Attempts 0 and 1 may sleep and loop again; at attempt 2 `retry_delay` returns false. A call
    // therefore makes at most three counted sends, plus one resend after a refresh.
    if (!retry_delay(cloud.sleeper(), attempt, retryable, retry_after)) {
      return loop_fail(error, retryable ? retry_after : std::nullopt);
    }
    ++attempt;
  }
}

// The template is defined in this file, so these two instantiations are the only ones other files
// can link against.
template std::expected<CloudReply, RpcFailure> run_request_loop(CloudGuard&, const SignedInCall<CloudReply>&);
template std::expected<StorageReply, RpcFailure> run_request_loop(CloudGuard&, const SignedInCall<StorageReply>&);

}  // namespace tw
