#pragma once
// The vocabulary every step that applies a pulled record shares: what deciding one record came to
// (`ApplyOutcome`), the `cloud_entry_map` row of a cloud id as the apply reads it (`EntryMapRow`), the rule that
// names the local entry of a record, the lookups the decisions and the conflict resolution make (a row's
// existence among them), and the one way every apply records an outcome.
//
// Everything runs inside the caller's open transaction and never commits. The lookups write nothing and fail
// only with IO (a failing statement or a column of an unexpected type).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// The result of deciding one pulled record.
struct ApplyOutcome {
  enum class Kind : std::uint8_t {
    Applied,   // the local journal now holds the cloud version
    Current,   // nothing had to be written: the journal already holds this version or a newer one
    Skipped,   // the record is left alone (only the reconciling apply of a normal pull holds records back)
    Conflict,  // the record collides with the local entry `local_id`; `code` says how
  };
  Kind kind = Kind::Current;
  std::string local_id;                     // conflict only
  ConflictCode code = ConflictCode::Conflict;  // conflict only

  static ApplyOutcome applied() { return {Kind::Applied, {}, ConflictCode::Conflict}; }
  static ApplyOutcome current() { return {Kind::Current, {}, ConflictCode::Conflict}; }
  static ApplyOutcome skipped() { return {Kind::Skipped, {}, ConflictCode::Conflict}; }
  static ApplyOutcome conflict(std::string local_id, ConflictCode code) {
    return {Kind::Conflict, std::move(local_id), code};
  }

  bool operator==(const ApplyOutcome&) const = default;
};

// The `cloud_entry_map` row of one cloud id.
struct EntryMapRow {
  std::string local_id;                        // the local entry the cloud id is bound to
  std::optional<std::int64_t> remote_revision;  // the cloud revision last applied or acknowledged
  std::optional<std::string> sync_version;      // the cloud version token last applied or acknowledged
  bool purged = false;                          // `remote_purged_at` is set: the cloud purged the entry
  bool withheld = false;                        // the cloud withholds the content (a sealed letter)
  bool dirty = false;                           // local changes of the entry wait in the outbox
  bool import_body_omitted = false;             // the first import sent the entry without its body
  std::string kind;

  bool operator==(const EntryMapRow&) const = default;
};

// The map row of `remote_id`, or none when the cloud id is not mapped.
CloudResult<std::optional<EntryMapRow>> read_entry_map_row(sql::Connection& conn, std::string_view remote_id);

// Whether the query `sql` with `args` bound yields a row.
template <class... Args>
CloudResult<bool> row_exists(sql::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = sql::query(conn, sql, args...);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(CloudErrorCode::Io);
  return *row;
}

// Whether some cloud id is bound to the local entry `local_id`.
CloudResult<bool> entry_is_mapped(sql::Connection& conn, std::string_view local_id);

// The entry row of `id` (trashed entries included), or none when no entry has the id.
CloudResult<std::optional<EntryRow>> load_entry_row_optional(sql::Connection& conn, std::string_view id);

// The local entry a record of cloud id `record_id` belongs to: the mapped local id when there is a map row,
// else the record's own id (an entry created on another device keeps its id here).
std::string record_local_id(const std::optional<EntryMapRow>& map_row, std::string_view record_id);

// Records the outcome of `record` and counts it in `counts`:
//   - applied: the record's attachments follow it, its pull conflict goes (a push conflict of the same id
//     stays), `applied` + 1;
//   - current: the record's attachments follow it, `replayed` + 1;
//   - skipped: nothing;
//   - conflict: an entry with queued operations gets a push conflict and its oldest operation is blocked;
//     otherwise the pull conflict of the record's id is written (an existing push conflict keeps its code).
//     Conflicts are not counted.
CloudStatusResult record_apply_outcome(sql::Connection& conn, const wire::Record& record, const ApplyOutcome& outcome,
                                       SyncSummary& counts);

}  // namespace tw
