#pragma once
// Deleting entries of the trash for good: the expiry purge, and the purge of one trashed entry that the purge
// command asks for. The expiry purge deletes the entries that have been in the trash for 30 days or more.
// It has no timer of its own; journal commands run it on their connection right after taking it and before
// their own transaction (never inside one). Each purged entry that takes part in sync is first queued in the
// outbox as "entry_purge" with its snapshot; the schema then removes its steps, tag links and attachment rows
// and queues the attachment files in `attachment_deletes`.
//
// A caller that gets true drains the queued attachment files after its own work, also when that work fails. A
// failure (DATABASE) rolls everything of this run back, outbox rows included; the caller answers it and skips
// its own work.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/connection.hpp"
#include "db/sqlite.hpp"

namespace tw {

// 30 days of 86,400,000 ms; an entry trashed exactly this long ago has expired.
inline constexpr std::int64_t TRASH_RETENTION_MS = 2'592'000'000;

// Purges every entry with deleted_at <= now - TRASH_RETENTION_MS in one deferred transaction of its own;
// answers whether any row was deleted. The clock gives `now` and the outbox op ids.
Result<bool> purge_expired_trash(sql::Connection& conn, const Clock& clock);

// The same purge, answering false without a query while the watch still holds and its earliest expiry lies after
// the cutoff; otherwise the watch is read again first (one indexed query). While the WAL index header is the one
// the watch saw, not even the data version is read (no transaction, no system call).
Result<bool> purge_expired_trash(sql::Connection& conn, const Clock& clock, TrashWatch& watch);

// Deletes entry `id` for good when it is in the trash, inside the caller's transaction; answers the rows deleted
// (0 or 1). The schema removes its steps, tag links and attachment rows and queues its files, as above; the
// outbox operation is the caller's, queued before from the row as it stood (the purge command), or none when
// the cloud purged the entry (a pulled tombstone). Its children that were in step with the cloud stay so: losing
// a purged parent is no change of theirs to send. DATABASE on failure.
Result<std::int64_t> purge_trashed_entry(sql::Connection& conn, std::string_view id);

}  // namespace tw
