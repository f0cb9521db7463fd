#pragma once
// One batch of the push: the queued operations that may leave the device now, each as the request the service
// receives for it.
//
// An operation's request is built once, at its first send, and frozen in its outbox row with its SHA-256 digest,
// the lease it first left under and the time. From then on every batch sends exactly that text again (checked
// against its digest first), so a repeat is answered as replayed and the expected token inside it never moves.
//
// Which rows go: only those queued up to the pass's cut-off; not blocked, not held by a tag cursor or a pending
// reconciliation, not of an entry with a legacy dirty mark or a conflict; only the oldest queued operation of an
// entry (an earlier one, blocked or not, holds the later ones back), none behind a tag operation that lists the
// entry; a tag operation only when no earlier tag operation waits and none of its members has an earlier queued
// operation or a conflict. A tag operation travels alone. Two refusals the device can see itself become push
// conflicts that block the row: draft content of a letter that is now sealed ("SEALED") and a create of an
// entry the cloud already holds ("ALREADY_EXISTS"). Rows that cannot go yet (a tag operation without its head
// cursor, an update without a token, a child whose parent the cloud does not hold yet) are skipped, not reported.
//
// Runs inside the caller's open "BEGIN IMMEDIATE" transaction and never commits: freezes, conflicts, blocked rows
// and the full-pull request commit or roll back with it. Every local failure (SQL, stored JSON, a digest that does
// not match its text, an update with a sync version but no revision) is IO, and the caller rolls back.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/apply/push_item.hpp"
#include "cloud/base/errors.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

// At most this many operations per batch ...
inline constexpr std::size_t kPushBatchMaxItems = 100;
// ... and at most this many bytes of request text in total, except that a batch's first request always goes,
// alone when it is larger.
inline constexpr std::size_t kPushBatchMaxBytes = 1'048'576;

// The rows one push pass must not send again (their result was transient); owned by the pass.
using PushHeldBack = std::set<std::int64_t>;

// The next batch, in queue order; empty when nothing is left to send. `lease_id` (lower-case hyphenated UUID text)
// and `now_ms` are recorded at a row's first freeze only; `cutoff` is the largest outbox seq the pass saw when it
// started. `server_offset_ms` corrects `now_ms` to the service's clock where a request depends on it.
//
// Two rows never wait in silence: a row whose parent the cloud purged (or that nothing here knows any more) is
// held by a PARENT_DEPENDENCY conflict the person can settle, and a letter sealed until a time that has passed
// meanwhile is sent sealed until just after the service's now, since the service refuses a seal in the past.
CloudResult<std::vector<PushItem>> build_push_batch(sql::Connection& conn, std::string_view lease_id,
                                                    std::int64_t now_ms, std::int64_t cutoff,
                                                    const PushHeldBack& held_back, std::int64_t server_offset_ms = 0);

}  // namespace tw
