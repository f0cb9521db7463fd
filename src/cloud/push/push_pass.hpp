#pragma once
// The push pass: sends the outbox to the service and applies what it answers, inside a sync run.
//
//   gate        no push before `push_retry_at` (deferred TOO_MANY_ATTEMPTS, nothing sent, no pull)
//   cut-off     only operations queued before the pass started; later ones wait for the next pass
//   batches     build (freezes commit before the send) -> send with the shared storage lock held -> apply every
//               result of the batch in one transaction; a tag operation goes alone through "tag_ops" and ends the
//               pass; a transient result holds its operation back for the rest of the pass
//   follow-up   a pass that sent anything, or failed, ends with one more pull
//
// What the run hears: LIBRARY_CHANGED (from any step) and a failure of the follow-up pull after a clean push
// are hard errors; every other failure is deferred as its code, the follow-up pull still runs, and the counts
// of the pass are dropped. A failed call that named a delay moves `push_retry_at`; a CONFLICT call (a 409, or a
// draft letter sealed after its content was frozen, which is refused before anything is sent) marks the whole
// batch for reconciliation and asks for a full pull. A lost reply leaves the requests frozen: the next pass sends
// the same bytes and the service answers "replayed".
//
// Locks: each database step takes the storage lock (shared), the move check, the connection and one
// "BEGIN IMMEDIATE" transaction of its own; a send holds only the shared storage lock, so an export, a restore or
// a directory move waits for it. No transaction is open during a call.
#include <functional>
#include <optional>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "cloud/session/checkpoint.hpp"

namespace tw {

class CloudGuard;

// The pull that follows a push; the run hands in its ordinary pull with the same checkpoint.
using FollowUpPull = std::function<CloudResult<SyncSummary>()>;

// One push pass with the run's `checkpoint`. On success without a deferred code, `summary` gains the pass's
// applied and replayed operations and the follow-up pull's counts, and takes that pull's lastSyncedAt; with a
// deferred code it stays as it was.
CloudResult<std::optional<CloudErrorCode>> run_push_pass(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                         SyncSummary& summary, const FollowUpPull& pull);

}  // namespace tw
