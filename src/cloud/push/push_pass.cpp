/*
 * Runs one push pass: takes a private copy of the session's lease, stops early while a retry time
 * lies ahead, fixes a cut-off at the outbox's largest seq, then loops, building a batch in its own
 * committed step, sending it under the bound journal's storage lock and applying all its results
 * in one transaction. A failed call records its retry time or reconcile marks and ends the pass
 * with its code; a tag batch ends the pass after its reply. Rows with a transient result go into
 * the pass's held-back set, so later batches skip them and the pass answers CloudRequestFailed.
 * After anything was sent, the follow-up pull runs and its counts join the push's in the summary.
 */
#include "cloud/push/push_pass.hpp"

#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud/apply/letter_seals.hpp"
#include "cloud/attachments/attachment_queues.hpp"
#include "cloud/base/json_members.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/push/push_batches.hpp"
#include "cloud/push/push_results.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/leased_rpc.hpp"
#include "cloud/session/requests.hpp"
#include "core/uuid.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// 1 when the checkpoint's retry time is still after `?1`; a null retry time reads as 0 through
// coalesce.
constexpr std::string_view kGate = "SELECT coalesce(push_retry_at > ?1, 0) FROM cloud_checkpoint";
// Rows queued after this read wait for a later pass; an empty outbox gives 0.
constexpr std::string_view kCutOff = "SELECT coalesce(max(seq), 0) FROM cloud_outbox";
// A row comes back when the entry is sealed now, or when one of its queued rows has a purge draft
// whose status is sealed.
constexpr std::string_view kSealedSince =
    "SELECT 1 FROM entries WHERE id = ?1 AND status = 'sealed'\n"
    "             UNION ALL SELECT 1 FROM cloud_outbox WHERE local_id = ?1\n"
    "               AND json_extract(purge_draft, '$.status') = 'sealed'";

// The device and a private copy of its lease, taken once per pass; the proof is wiped when the copy goes.
struct PassLease {
  std::string device_id;
  std::string lease_id;
  std::string proof;
  PassLease() = default;
  PassLease(const PassLease&) = delete;
  PassLease& operator=(const PassLease&) = delete;
  // The proof is cleared whenever a pass ends, by return or by error.
  ~PassLease() { wipe_string(proof); }
};

CloudStatusResult take_lease(CloudGuard& guard, PassLease& out) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  const Session& session = *(*held)->session;
  if (!session.lease) return cloud_fail(LeaseInvalid);
  out.device_id = uuid_text(session.device_id);
  out.lease_id = uuid_text(session.lease->lease_id);
  // Clears any proof from an earlier take before the new one replaces it.
  wipe_string(out.proof);
  out.proof = session.lease->lease_proof;
  return {};
}

// What one pass has done so far.
struct PassState {
  PushHeldBack held_back;
  std::uint64_t applied = 0;
  std::uint64_t replayed = 0;
  bool sent = false;
};

// One held-back row is enough to turn a pass that otherwise ended normally into
// CloudRequestFailed.
std::optional<CloudErrorCode> held_back_code(const PassState& state) {
  if (state.held_back.empty()) return std::nullopt;
  return CloudRequestFailed;
}

CloudResult<std::int64_t> scalar(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, std::string_view sql,
                                 std::optional<std::int64_t> param) {
  std::int64_t value = 0;
  auto read = run_guarded_step(guard, db, checkpoint, [&](sql::Connection& conn) -> CloudStatusResult {
    auto got = param ? sql::query_int(conn, sql, *param) : sql::query_int(conn, sql);
    if (!got) return cloud_fail(Io);
    value = *got;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return value;
}

// The next batch, its freezes and local conflicts committed before anything is sent.
CloudResult<std::vector<PushItem>> build_batch(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                               const PassLease& lease, std::int64_t cutoff, const PassState& state) {
  std::vector<PushItem> batch;
  auto built = run_guarded_step(guard, db, checkpoint, [&](sql::Connection& conn) -> CloudStatusResult {
    // `guard.now()` is the local clock; `server_offset_ms` lets the builder move a passed unlock
    // time relative to the service's clock.
    auto items = build_push_batch(conn, lease.lease_id, guard.now(), cutoff, state.held_back,
                                  checkpoint.server_offset_ms);
    if (!items) return std::unexpected(items.error());
    batch = std::move(*items);
    return {};
  });
  if (!built) return std::unexpected(built.error());
  return batch;
}

// A draft letter sealed after its content was frozen must not leave the device: the check runs before every
// send, under the storage lock the send holds and the connection, outside any transaction.
CloudStatusResult refuse_sealed_drafts(Db& db, const StorageLock& storage, std::span<const PushItem> items) {
  bool any = false;
  // Without draft content there is nothing to check, and the connection is not locked.
  for (const PushItem& item : items) any = any || item.draft_content;
  if (!any) return {};
  auto guard = lock_connection(db, storage);
  if (!guard) return cloud_fail(cloud_error_from_app(guard.error()));
  for (const PushItem& item : items) {
    if (!item.draft_content) continue;
    auto stmt = sql::query(guard->conn(), kSealedSince, item.local_id);
    if (!stmt) return cloud_fail(Io);
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    // A single sealed entry refuses the whole batch with Conflict.
    if (*row) return cloud_fail(Conflict);
  }
  return {};
}

// The call, made while the caller holds the journal for the run's library.
RpcResult send_batch(CloudGuard& guard, Db& db, const StorageLock& storage, const PassLease& lease,
                     std::span<const PushItem> items, bool tag_batch) {
  Json params = Json::object();
  params["p_device_id"] = lease.device_id;
  params["p_lease_id"] = lease.lease_id;
  params["p_lease_proof"] = lease.proof;
  // A tag batch holds exactly one item, sent alone as `p_op` to "tag_ops"; any other batch goes as
  // the array `p_ops` to "sync_push".
  if (tag_batch) {
    params["p_op"] = items.front().request;
  } else {
    Json ops = Json::array();
    for (const PushItem& item : items) ops.push_back(item.request);
    params["p_ops"] = std::move(ops);
  }
  return call_leased_rpc(guard, tag_batch ? "tag_ops" : "sync_push", params,
                         [&] { return refuse_sealed_drafts(db, storage, items); });
}

// What a failed call leaves behind; answers the code the pass defers.
CloudResult<CloudErrorCode> settle_failed_call(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                               std::span<const PushItem> items, const RpcFailure& failure) {
  // The journal went away under the send (seen by the sealed check): nothing more may be written into it.
  if (failure.error.code == LibraryChanged) return std::unexpected(failure.error);
  if (failure.retry_after) {
    // Seconds above this would overflow once multiplied by 1000, so the delay is pinned at int64
    // max; 30 seconds, for example, gives 30000 ms added to now.
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    const std::int64_t delay_ms = *failure.retry_after > kMaxSeconds
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(*failure.retry_after) * 1000;
    auto moved = set_push_retry_at(guard, db, checkpoint, saturating_add(guard.now(), delay_ms));
    if (!moved) return std::unexpected(moved.error());
  }
  // A refused batch has all its items marked for reconciliation against a later pull.
  if (failure.error.code == Conflict) {
    auto marked = mark_reconcile_after_conflict(guard, db, checkpoint, items);
    if (!marked) return std::unexpected(marked.error());
  }
  // Returned as a value, not an error, so run_push_pass still runs the follow-up pull before
  // answering it.
  return failure.error.code;
}

// The results of the reply by opId; every fault of their shape is CLOUD_REPLY.
CloudResult<std::map<std::string, const Json*>> index_results(const Json& reply, std::size_t count,
                                                              bool tag_batch) {
  std::vector<const Json*> results;
  if (tag_batch) {
    // The "tag_ops" reply is itself the one result; a "sync_push" reply carries them under
    // "results".
    results.push_back(&reply);
  } else {
    auto it = reply.find("results");
    if (it == reply.end() || !it->is_array()) return cloud_fail(CloudReplyUnreadable);
    for (const Json& result : *it) results.push_back(&result);
  }
  // A reply with more or fewer results than items sent is unreadable; the count is checked before
  // any result is looked at.
  if (results.size() != count) return cloud_fail(CloudReplyUnreadable);
  std::map<std::string, const Json*> by_op;
  for (const Json* result : results) {
    if (!result->is_object()) return cloud_fail(CloudReplyUnreadable);
    auto op = result->find("opId");
    if (op == result->end() || !op->is_string()) return cloud_fail(CloudReplyUnreadable);
    // Two results with the same opId make the reply unreadable, so each item can match at most one
    // result.
    if (!by_op.emplace(op->get<std::string>(), result).second) return cloud_fail(CloudReplyUnreadable);
  }
  return by_op;
}

// Every result of the batch in one transaction, or none of them. Answers whether the attachment seal
// epoch moved.
CloudResult<bool> apply_results(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                std::span<const PushItem> items, std::map<std::string, const Json*>& results,
                                std::int64_t server_now_ms, std::int64_t now_ms, PassState& state) {
  // The counts go into a copy, so a rolled-back transaction leaves the pass's state as it was; the
  // copy replaces it only after the step succeeds.
  PassState counted = state;
  bool moved = false;
  auto applied = run_guarded_step(guard, db, checkpoint, [&](sql::Connection& conn) -> CloudStatusResult {
    auto watch = SealEpochWatch::start(conn);
    if (!watch) return std::unexpected(watch.error());
    for (const PushItem& item : items) {
      auto op = item.request.find("opId");
      if (op == item.request.end() || !op->is_string()) return cloud_fail(Io);
      auto found = results.find(op->get<std::string>());
      if (found == results.end()) return cloud_fail(CloudReplyUnreadable);
      const Json& result = *found->second;
      // Erasing the match consumes it: a second item with the same opId finds nothing and fails as
      // CloudReplyUnreadable.
      results.erase(found);
      auto outcome = apply_push_result(conn, item, result, server_now_ms, now_ms);
      if (!outcome) return std::unexpected(outcome.error());
      switch (*outcome) {
        case PushOutcome::Applied: ++counted.applied; break;
        case PushOutcome::Replayed: ++counted.replayed; break;
        // The seq joins the held-back set, so the next build passes this row over for the rest of
        // the pass.
        case PushOutcome::HeldBack: counted.held_back.insert(item.seq); break;
        case PushOutcome::Conflict:
        case PushOutcome::Released: break;
      }
    }
    // Compares the seal epoch with the one read at the start of this transaction.
    auto epoch = watch->moved(conn);
    if (!epoch) return std::unexpected(epoch.error());
    moved = *epoch;
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  state = std::move(counted);
  return moved;
}

// What a call that succeeded leaves: its results read and applied.
CloudStatusResult take_reply(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, std::span<const PushItem> items,
                             const Json& reply, bool tag_batch, PassState& state) {
  JsonMembers members(reply);
  // `serverNowMs` must be present; `ok()` reports a missing or non-integer member only after the
  // read.
  const std::int64_t server_now_ms = members.integer("serverNowMs");
  if (!members.ok()) return cloud_fail(CloudReplyUnreadable);
  const std::int64_t now_ms = guard.now();
  auto results = index_results(reply, items.size(), tag_batch);
  if (!results) return std::unexpected(results.error());
  auto moved = apply_results(guard, db, checkpoint, items, *results, server_now_ms, now_ms, state);
  if (!moved) return std::unexpected(moved.error());
  announce_seal_epoch_move(guard, *moved);
  publish_phase(guard, CloudPhase::Syncing);
  return {};
}

// The whole pass: answers the deferred code of a push that ended normally, or the error that ended it.
CloudResult<std::optional<CloudErrorCode>> push_batches(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                        PassState& state) {
  PassLease lease;
  if (auto taken = take_lease(guard, lease); !taken) return std::unexpected(taken.error());
  auto waiting = scalar(guard, db, checkpoint, kGate, guard.now());
  if (!waiting) return std::unexpected(waiting.error());
  // The retry time has not passed: TooManyAttempts is deferred with nothing sent, so run_push_pass
  // skips the pull.
  if (*waiting != 0) return std::optional<CloudErrorCode>(TooManyAttempts);
  auto cutoff = scalar(guard, db, checkpoint, kCutOff, std::nullopt);
  if (!cutoff) return std::unexpected(cutoff.error());

  for (;;) {
    auto batch = build_batch(guard, db, checkpoint, lease, *cutoff, state);
    if (!batch) return std::unexpected(batch.error());
    // An empty batch ends the pass normally; only held-back rows make it report a code.
    if (batch->empty()) return held_back_code(state);
    state.sent = true;
    // The first item decides, because a tag operation always travels alone.
    const bool tag_batch = batch->front().kind == "tag";
    RpcResult reply;
    {
      // Held until the call is over, so an export, a restore or a directory move waits for it.
      auto storage = open_bound_journal(db, checkpoint.library_id);
      if (!storage) return cloud_fail(cloud_error_from_app(storage.error()));
      reply = send_batch(guard, db, *storage, lease, *batch, tag_batch);
    }
    if (!reply) {
      auto code = settle_failed_call(guard, db, checkpoint, *batch, reply.error());
      if (!code) return std::unexpected(code.error());
      return std::optional<CloudErrorCode>(*code);
    }
    if (auto taken = take_reply(guard, db, checkpoint, *batch, *reply, tag_batch, state); !taken) {
      return std::unexpected(taken.error());
    }
    // After a tag batch the pass builds no further batch.
    if (tag_batch) return held_back_code(state);
  }
}

}  // namespace

CloudResult<std::optional<CloudErrorCode>> run_push_pass(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                         SyncSummary& summary, const FollowUpPull& pull) {
  PassState state;
  auto pushed = push_batches(guard, db, checkpoint, state);
  std::optional<CloudErrorCode> deferred;
  if (!pushed) {
    // LibraryChanged ends the pass at once, with no pull; every other error is kept as the
    // deferred code and the pull still runs.
    if (pushed.error().code == LibraryChanged) return std::unexpected(pushed.error());
    deferred = pushed.error().code;
  } else {
    deferred = *pushed;
    // A pass that ended normally without sending anything needs no follow-up pull.
    if (!state.sent) return deferred;
  }

  auto pulled = pull();
  // A deferred code wins over the pull's own result; the pull's error only shows when the push
  // ended cleanly, and then the summary is left untouched.
  if (deferred) return deferred;
  if (!pulled) return std::unexpected(pulled.error());
  // The summary is updated only on this clean path, adding the push's applied and replayed counts
  // to the pull's.
  summary.applied += pulled->applied + state.applied;
  summary.replayed += pulled->replayed + state.replayed;
  summary.pulled += pulled->pulled;
  summary.last_synced_at = pulled->last_synced_at;
  summary.pending_count = pulled->pending_count;
  summary.conflict_count = pulled->conflict_count;
  return std::optional<CloudErrorCode>();
}

}  // namespace tw
