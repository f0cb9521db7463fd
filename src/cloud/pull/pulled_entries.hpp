#pragma once
// Applying pulled entries: for each live record of the cloud, whether it becomes the local version, whether the
// journal already holds it, or whether the two collide (a sync conflict the user resolves later). It writes the
// local entry with its tags and plan steps and the `cloud_entry_map` row that binds the cloud id to it.
//
// Records are applied parents before children and deletions first (`order_for_apply`). Everything runs inside
// the caller's open "BEGIN IMMEDIATE" transaction and never commits: the caller applies a whole pull or nothing.
// Failing statements are IO; a record of a kind this version does not know is CLOUD_REPLY, which fails the whole
// apply, so such a record blocks the pull until the service sends records this version knows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "cloud/pull/apply_outcomes.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// A record's place in the apply order: 0 tombstones, 1 top-level entries in the trash, 2 other top-level
// entries, 3 entries with a parent.
int apply_rank(const wire::Record& record);

// The records in apply order, a stable sort by rank: tombstones, then top-level entries in the trash, then other
// top-level entries, then entries with a parent. A parent that arrives with its children is in place first.
std::vector<const wire::Record*> order_for_apply(std::span<const wire::Record> records);

// Protects a letter whose body the first import kept on this device while the cloud holds only its sealed shell
// (`import_body_omitted`). Answers keep: the local body and the mark stay. Without such a map row, false.
// Otherwise SEALED when the local row or the record is not that very sealed letter, TRASHED when the record is in
// the trash and the local row is not (at that time), CONFLICT when an unlocked record's content contradicts
// the kept body.
CloudResult<bool> guard_sealed_letter(sql::Connection& conn, const std::optional<EntryMapRow>& map_row,
                                      const wire::Entry& record, const EntryRow* row);

struct Duplicates {
  std::optional<std::string> request;  // another entry with the record's clientRequestId
  std::optional<std::string> journal;  // another live journal page of the record's day (live records only)
};
CloudResult<Duplicates> find_duplicate_entry(sql::Connection& conn, const wire::Entry& record,
                                             std::string_view local_id);

// True when no step id is used by an entry other than `local_id`.
CloudResult<bool> plan_step_elsewhere(sql::Connection& conn, std::span<const wire::Step> steps,
                                      std::string_view local_id);

// Whether the local row already carries the record's content (revision, version, dimension and creation and
// update times aside). `parent_local` is the local id of the record's parent.
CloudResult<bool> entry_matches_record(sql::Connection& conn, const EntryRow& row, const wire::Entry& record,
                                       const std::optional<std::string>& parent_local);

// Writes the cloud version into the local entry `local_id`: a new row, or an update of the row still at
// `expected_revision` (none: only an insert may happen), else the cloud error CONFLICT. With `retain` the
// local body, search text, format and meta and the local tags stay. A goal's plan steps become the record's.
CloudStatusResult upsert_pulled_entry(sql::Connection& conn, const wire::Entry& record, std::string_view local_id,
                                      const std::optional<std::string>& parent_local, bool retain,
                                      std::optional<std::int64_t> expected_revision, std::int64_t now);

// Decides one live record, writing what an applied outcome needs. `now` dates tags created on the way.
CloudResult<ApplyOutcome> apply_pulled_entry(sql::Connection& conn, const wire::Entry& record, std::int64_t now);

// The first import's share in a direct apply. The import sits above the pull, so it hands its item rules in
// through this: a pulled record may prove an import item (or contradict it), and after the last record the
// items' states are brought up to date.
class ImportSettling {
 public:
  virtual ~ImportSettling() = default;
  // True when `record` was taken by an import item (settled, or marked a conflict); the apply then only
  // follows its attachments and counts it as applied.
  virtual CloudResult<bool> settle(sql::Connection& conn, const wire::Record& record) = 0;
  // Runs once after every record of the apply.
  virtual CloudStatusResult finish(sql::Connection& conn) = 0;
};

// Applies `records` directly (no outbox reconciliation): each record's letter seal is followed, the record
// offered to `import` (when given), else decided and its outcome recorded. Counts: applied (settled records
// too), replayed (= current) and pulled (every record). `import->finish` is the caller's, after the last batch.
CloudResult<SyncSummary> apply_pulled_records(sql::Connection& conn, std::span<const wire::Record> records,
                                              std::int64_t now, ImportSettling* import = nullptr);

}  // namespace tw
