#pragma once
// The pull pass: brings the journal up to the account's state on the cloud. It continues from the stored cursor
// (acknowledging a still-pending one first) or asks for a full snapshot, fetches every page of one pull session,
// applies all records together with the new checkpoint in one "BEGIN IMMEDIATE" transaction, announces a moved
// attachment seal epoch, acknowledges the new cursor after the commit and answers the counts.
//
// State of the stored pull after a committed pull:
//   no toCursor (an empty full snapshot)          cursor NULL, ack_pending 0, session NULL, last_synced_at now
//   toCursor = stored cursor, no session, same lease, nothing pending: unchanged cursor, 0, NULL, now
//   any other pull with a toCursor                 toCursor, 1, its session, last_synced_at unchanged
//   after the acknowledgement commits              unchanged, 0, NULL, now
// A failed acknowledgement leaves the pull committed with ack_pending 1; the next pass acknowledges it first.
// Nothing of a pull is written before its transaction, and no transaction is open during a network call.
#include <cstdint>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "cloud/pull/pulled_entries.hpp"
#include "cloud/session/checkpoint.hpp"
#include "db/sqlite.hpp"

namespace tw {

class CloudGuard;

enum class PullMode {
  Ordinary,            // from the stored cursor, through the outbox reconciliation
  FullReconciliation,  // the first import's snapshot without a cursor, applied directly
};

// Whether the next pull must be a full snapshot: a push waits for a pull, an unblocked queued operation was
// frozen 90 days ago or earlier (`now_ms` the local clock), an unblocked tag operation has no expected head, a
// withheld letter, a locked attachment seal, a sealed letter kept in a conflict or a letter the first import
// sent without its words (so the pull that serves it unlocked sends them) reached its unlock time
// (`server_now_ms`), or a PARENT_DEPENDENCY conflict's parent is now in place.
CloudResult<bool> query_needs_full_pull(sql::Connection& conn, std::int64_t server_now_ms, std::int64_t now_ms);

// One pull pass with the run's `checkpoint` (a copy it keeps equal to what it writes). Answers applied,
// replayed and pulled of the apply step, lastSyncedAt and the pending and conflict counts after the pass.
// A full reconciliation hands its records to `import` first and runs its `finish` before the checkpoint is
// saved, in the same transaction.
CloudResult<SyncSummary> pull_changes(CloudGuard& guard, Db& db, Checkpoint checkpoint, PullMode mode,
                                      ImportSettling* import = nullptr);

}  // namespace tw
