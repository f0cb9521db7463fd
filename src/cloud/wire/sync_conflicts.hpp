#pragma once
// Sync conflicts: the durable record that an entry's local state and its cloud state disagree in a way the
// sync does not settle by itself. One `cloud_conflicts` row per cloud record id.
//
// Two sorts of row:
//   - a push conflict (`push_conflict` 1), written by `record_conflict` whenever a queued local change stands
//     against the cloud (the push, its results, the outbox reconciliation, the tag checks, and a pull that meets
//     an entry with queued operations, `block_pending_op`). It carries the local draft the user can keep and
//     stays until the user resolves it; while it names an entry, the push sends none of that entry's operations.
//   - a pull conflict (`push_conflict` 0), written by the pull apply (`upsert_pull_conflict`) or the first
//     import (`record_import_conflict`) without a draft. A later pull that applies the same record cleanly
//     removes it (`remove_pull_conflict`); a push conflict of the same id is never removed there.
// The schema's triggers give every new row a random `conflict_id` and `created_at`, and a new `conflict_id`
// whenever the row's local id, code, projection or draft, or its local entry, changes: a resolution names the
// identity it saw, so it cannot act on a conflict that changed meanwhile.
//
// Every writer runs inside the caller's open transaction and never commits; SQL failures are IO and the caller
// rolls back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The codes a conflict can carry; the raising step decides which.
enum class ConflictCode : std::uint8_t {
  Conflict,              // "CONFLICT": the two versions disagree and neither may simply win
  Sealed,                // "SEALED": a change touches a sealed letter
  Trashed,               // "TRASHED": a cloud change would trash a letter kept back at the first import
  AlreadyExists,         // "ALREADY_EXISTS": a create meets an entry the cloud already holds
  Tombstoned,            // "TOMBSTONED": the cloud deleted or purged an entry that local changes stand against
  TombstoneVsLiveEntry,  // "TOMBSTONE_VS_LIVE_ENTRY"
  DuplicateRequestId,    // "DUPLICATE_REQUEST_ID"
  JournalDateConflict,   // "JOURNAL_DATE_CONFLICT": another journal page holds the local date
  ParentDependency,      // "PARENT_DEPENDENCY": the parent is not available locally
  HeadCursorMismatch,    // "HEAD_CURSOR_MISMATCH": a tag operation's cursor or members no longer match
  NotFound,              // the service refused an operation with this code ...
  InvalidInput,
  E2eeRequired,
  LetterUnlockInPast,
  IdempotencyKeyReused,
  CloudRequestFailed,  // ... or with one outside the set the push results keep
};
inline constexpr std::size_t kConflictCodeCount = 16;

// The stored text ("CONFLICT" … "CLOUD_REQUEST_FAILED").
std::string_view conflict_code_text(ConflictCode code);
// The code stored as exactly `text`; none for any other text.
std::optional<ConflictCode> conflict_code_from_text(std::string_view text);

// One row of `cloud_conflicts`, texts as stored.
struct SyncConflict {
  std::string remote_id;          // the cloud record id; a push conflict of a never-mapped entry uses its local id
  std::string local_id;           // the local entry
  std::string code;               // a `ConflictCode` text
  std::string remote_projection;  // the record as `record_to_json` writes it, or "null" without one
  std::optional<std::string> local_draft;  // push conflicts only: the local version the user can keep
  bool push_conflict = false;
  std::string conflict_id;  // 32 lower-case hex digits
  std::int64_t created_at = 0;
  bool operator==(const SyncConflict&) const = default;
};

// The row of `remote_id`, or none. IO when it cannot be read.
CloudResult<std::optional<SyncConflict>> load_conflict(sql::Connection& conn, std::string_view remote_id);

// Writes or updates the push conflict of `remote_id` for the local entry `local_id`. The draft is the entry's
// snapshot when it exists, else the purge draft kept when it was purged, else its oldest queued action, else
// none. `record`, when given, becomes the projection; a new row without one stores "null", an existing row keeps
// its projection (and its draft when none could be built) and becomes a push conflict with the new code. It
// neither blocks an operation nor asks for a pull: callers do that.
CloudStatusResult record_conflict(sql::Connection& conn, std::string_view local_id, std::string_view remote_id,
                                  ConflictCode code, const wire::Record* record = nullptr);

// A pull's conflict about `record` for an entry with queued operations: when the entry has any, records a push
// conflict with the record as projection, blocks the entry's oldest operation and answers true; otherwise
// answers false and writes nothing (the caller stores a pull conflict).
CloudResult<bool> block_pending_op(sql::Connection& conn, std::string_view local_id, ConflictCode code,
                                   const wire::Record& record);

// The pull apply's conflict about `record` (remote id = its id): a new row is a pull conflict; an existing push
// conflict keeps its code and takes the new local id and projection.
CloudStatusResult upsert_pull_conflict(sql::Connection& conn, std::string_view local_id, ConflictCode code,
                                       const wire::Record& record);

// The first import's conflict about the import item `item_id`: remote id = the record's id (the item id without
// a record), projection = the record or "null". An existing row takes the local id, code and projection and
// keeps its `push_conflict` and draft.
CloudStatusResult record_import_conflict(sql::Connection& conn, std::string_view item_id, ConflictCode code,
                                         const wire::Record* record);

// A pulled record applied cleanly: its pull conflict goes; a push conflict of the same id stays.
CloudStatusResult remove_pull_conflict(sql::Connection& conn, std::string_view remote_id);

// A pulled record met an entry whose operation is blocked: the push conflict of the record's id takes it as
// projection (a pull conflict of that id is left alone).
CloudStatusResult refresh_push_conflict_projection(sql::Connection& conn, const wire::Record& record);

// A tag operation (outbox `seq`, own id `op_local_id`) goes back to the queue or is finished: its own conflict and
// the "HEAD_CURSOR_MISMATCH" conflicts its members were held with go.
CloudStatusResult remove_tag_op_conflicts(sql::Connection& conn, std::string_view op_local_id, std::int64_t seq);

}  // namespace tw
