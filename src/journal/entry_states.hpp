#pragma once
// The writes of an entry's state columns: the trash (`deleted_at`), the opening of a letter (`opened_at`) and the
// sealed-letter markers (`unsealed_at`). The trashing and opening that the commands and the sync share are one
// statement each, with what differs between their writers as parameters: the delete and open commands make a
// change here; a tombstone pulled from the cloud applies the cloud's change; an acknowledged push writes the
// cloud's time over the local one. Nothing else moves an entry to the trash or writes `opened_at`; the pull's
// write of a whole cloud version (entry_writes.hpp) carries both columns with the rest of the row.
//
// All but `refresh_unsealed_markers` run inside the caller's transaction, never start or commit one and queue
// nothing in the outbox (the caller decides that from the count of rows changed). Failures are DATABASE.
#include <cstdint>
#include <string_view>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// Which row a write may change; a row in another state is left as it is (0 rows changed).
enum class EntryStateGuard {
  Unchanged,     // trash: not yet in the trash; opening: not yet opened and not in the trash
  AtRevision,    // at exactly `revision` (the version a pulled tombstone was judged against), whatever its state
  Acknowledged,  // the cloud's time written back after a push: trash only while the entry is still in the trash
                 // and no delete, restore or purge of it was queued after outbox row `after_seq`; opening always
};

// What a write stamps besides the column itself.
enum class EntryStateStamp {
  LocalChange,  // updated_at = max(at, updated_at + 1): a change made on this device
  CloudChange,  // updated_at = max(updated_at, at) and revision + 1: the cloud's change applied here
  TimeOnly,     // nothing: the cloud's time written over the one this device chose
};

// The defaults are a command's: a change made here to a row not yet in that state.
struct EntryStateWrite {
  EntryStateGuard guard = EntryStateGuard::Unchanged;
  EntryStateStamp stamp = EntryStateStamp::LocalChange;
  std::int64_t revision = 0;   // for AtRevision
  std::int64_t after_seq = 0;  // for Acknowledged
};

// Sets `deleted_at` of entry `id` to `at` under `write`; answers the rows changed (0 or 1).
Result<std::int64_t> move_entry_to_trash(sql::Connection& conn, std::string_view id, std::int64_t at,
                                         const EntryStateWrite& write);

// Sets `opened_at` of entry `id` to `at` under `write`; answers the rows changed (0 or 1).
Result<std::int64_t> mark_entry_opened(sql::Connection& conn, std::string_view id, std::int64_t at,
                                       const EntryStateWrite& write);

// Takes `row`'s entry out of the trash (deleted_at cleared, updated_at = max(now, updated_at + 1)) when it is in
// the trash; answers the rows changed (0 or 1). Only the unique index of live journal pages can refuse it, which
// becomes CONFLICT "a live journal page for {row's local date} already exists".
Result<std::int64_t> restore_entry_from_trash(sql::Connection& conn, const EntryRow& row, std::int64_t now);

// Sets `unsealed_at` on the sealed letters whose unlock time has come by `now` and clears it where the unlock
// time was moved beyond `now`, in its own IMMEDIATE transaction; when a read finds nothing due, nothing is written.
// A sealed letter takes part in the search index with its title only until its marker is set.
Status refresh_unsealed_markers(sql::Connection& conn, std::int64_t now);

}  // namespace tw
