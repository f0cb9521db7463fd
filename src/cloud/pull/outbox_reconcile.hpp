#pragma once
// The apply step of an ordinary pull: every pulled record meets the local outbox of its entry first.
// Per record the verdict is one of
//   - apply: nothing local stands against it; it is applied as `apply_pulled_entry` / `apply_pulled_tombstone`
//     decide;
//   - current: the record only confirms what the outbox already sent (a create or purge whose answer was lost):
//     the queued operation is acknowledged from the pulled state; or the record is a purge of an entry this
//     device deleted and queued a purge of too: its queued operations go;
//   - hold: a queued or in-flight local change owns the entry (a tag operation holding it, a blocked operation,
//     a request sent under this lease less than 90 days ago whose answer may still come);
//   - conflict: the record contradicts an unconfirmed local change, which becomes a push conflict and its
//     operation is blocked; the record is not applied.
// Entries marked dirty before the outbox existed (`legacy_dirty`) are settled first: equal content loses the
// mark, other content is a push conflict and the record is held.
//
// Runs inside the pull's open transaction and never commits; failing statements and unreadable stored texts are
// IO, a record that cannot be written as a projection CLOUD_REPLY.
#include <cstdint>
#include <span>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"

namespace tw {

// A request frozen this long ago (or earlier) no longer holds a pulled record back.
inline constexpr std::int64_t kFrozenHoldMs = 7'776'000'000;  // 90 days

// `lease_id`: the current device lease as canonical text; `now_ms`: the local clock.
CloudResult<SyncSummary> reconcile_outbox_after_pull(sql::Connection& conn, std::span<const wire::Record> records,
                                                     std::string_view lease_id, std::int64_t now_ms);

}  // namespace tw
