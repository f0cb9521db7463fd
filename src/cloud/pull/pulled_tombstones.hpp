#pragma once
// A pulled tombstone: the cloud deleted and purged an entry. Applying it purges the local copy the way the
// journal's own purge does (into the trash, then the row goes with its steps, tags and attachment rows; the
// files are queued for removal and the search rows dropped) and marks the map row purged, so the entry is never
// pushed again and its deletion on this device leaves no local tombstone behind. Where the local side may still
// hold something the cloud never saw (queued changes, a body the first import kept back, another kind, an entry
// no map row binds) the tombstone becomes a "TOMBSTONED" conflict instead.
//
// Both functions run inside the caller's open transaction and never commit; failing statements are IO.
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/pull/apply_outcomes.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// Decides one tombstone: current when the purge is already known, applied when the rows were written, or a
// conflict "TOMBSTONED". A kind this journal does not know is CLOUD_REPLY (the whole apply fails).
CloudResult<ApplyOutcome> apply_pulled_tombstone(sql::Connection& conn, const wire::Tombstone& tombstone);

// Writes a tombstone for the local entry `local_id`: with `row`, the entry goes into the trash at the
// tombstone's `deletedAt` provided it is still at the row's revision, else the cloud error CONFLICT; the map row
// takes the cloud's trash and purge times and becomes clean (an existing row keeps its revision, version and
// flags); with `row` the entry is then purged (its children keep living without a parent, their map rows as
// clean as they were); the entry's local tombstone goes. Also the conflict resolution's "take the cloud version"
// of a tombstone.
CloudStatusResult apply_tombstone_rows(sql::Connection& conn, const wire::Tombstone& tombstone,
                                       std::string_view local_id, const EntryRow* row);

}  // namespace tw
