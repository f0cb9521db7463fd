#pragma once
// The end every conflict resolution shares: the conflicted local entry becomes the cloud's version of it, as if
// a pull had just applied that version, and its local attachments are brought into line with the cloud's.
// The caller has already deleted the entry's queued operations and first-import item.
//
// Runs on the caller's connection inside its "BEGIN IMMEDIATE" transaction and never commits; failing
// statements are IO, errors of the pull's writers pass through.
#include <cstdint>
#include <optional>
#include <string_view>

#include "cloud/conflicts/conflict_checks.hpp"

namespace tw {

// Writes `record` (an entry or a tombstone) into the local entry `local_id` (`local` its row, if it exists),
// guarded by the local revision. `editing` ("editOnCloudBase") keeps every attachment with a pending edit and
// restarts those edits on the cloud's projections; otherwise local attachments the cloud does not hold as they
// are go (to be downloaded again) and every pending attachment edit of the entry is dropped. A letter the cloud
// withholds keeps the body this device holds when it is the same sealed letter and the draft is re-applied, and
// a body the first import kept back always stays.
CloudStatusResult take_cloud_version(sql::Connection& conn, const wire::Record& record, std::string_view local_id,
                                     const std::optional<EntryRow>& local, ResolutionBase base, bool editing,
                                     std::int64_t now);

// The cloud's version of an entry it never held is none: the local entry `row` goes for good, as a purge of the
// trash removes it (steps, tag links and attachment rows with it, its files queued for deletion; children stay,
// without it). Nothing is queued for the cloud; the caller drops the entry's queued operations.
CloudStatusResult discard_unsent_entry(sql::Connection& conn, const EntryRow& row, std::int64_t now);

}  // namespace tw
