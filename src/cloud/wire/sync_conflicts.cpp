/*
 * Maps conflict codes to their stored texts, and reads, writes and removes `cloud_conflicts` rows
 * with fixed SQL. Every writer goes through `run`, which turns any execute failure into IO.
 * Projections come from `record_to_json`, so they are stored in the byte form whose changes renew
 * conflict ids. `record_conflict` builds the local draft before it upserts. `block_pending_op`
 * checks the outbox, records the conflict and then blocks the oldest operation, in that order.
 */
#include "cloud/wire/sync_conflicts.hpp"

#include <array>
#include <utility>
#include <variant>

#include "cloud/wire/record_writing.hpp"
#include "journal/entries.hpp"
#include "journal/outbox.hpp"

namespace tw {
namespace {

// Texts and codes convert by index, so this order must match the `ConflictCode` enumerators one
// for one.
constexpr std::array<std::string_view, kConflictCodeCount> kCodeTexts = {
    "CONFLICT",
    "SEALED",
    "TRASHED",
    "ALREADY_EXISTS",
    "TOMBSTONED",
    "TOMBSTONE_VS_LIVE_ENTRY",
    "DUPLICATE_REQUEST_ID",
    "JOURNAL_DATE_CONFLICT",
    "PARENT_DEPENDENCY",
    "HEAD_CURSOR_MISMATCH",
    "NOT_FOUND",
    "INVALID_INPUT",
    "E2EE_REQUIRED",
    "LETTER_UNLOCK_IN_PAST",
    "IDEMPOTENCY_KEY_REUSED",
    "CLOUD_REQUEST_FAILED",
};

// Rows holding a purge draft sort first (true sorts as 1 under DESC), then by lowest seq. For rows
// seq 3 without a draft and seq 5 with one, the answer is seq 5's purge draft.
constexpr std::string_view kDraftFromOutbox =
    "SELECT coalesce(purge_draft, action) FROM cloud_outbox WHERE local_id = ?1\n"
    "             ORDER BY purge_draft IS NOT NULL DESC, seq LIMIT 1";

// A new row is a push conflict ("null" without a projection); an existing one becomes one, keeping the
// projection and draft it has when none is given.
constexpr std::string_view kUpsertPushConflict =
    "INSERT INTO cloud_conflicts(remote_id, local_id, code, remote_projection, local_draft, push_conflict)\n"
    "         VALUES (?1, ?2, ?3, coalesce(?4, 'null'), ?5, 1)\n"
    "         ON CONFLICT(remote_id) DO UPDATE SET local_id = excluded.local_id, code = excluded.code,\n"
    "           remote_projection = coalesce(?4, cloud_conflicts.remote_projection),\n"
    "           local_draft = coalesce(excluded.local_draft, cloud_conflicts.local_draft), push_conflict = 1";

// A push conflict keeps its code: the user has to settle the queued change whatever the pull found.
constexpr std::string_view kUpsertPullConflict =
    "INSERT INTO cloud_conflicts(remote_id, local_id, code, remote_projection)\n"
    "                     VALUES (?1, ?2, ?3, ?4) ON CONFLICT(remote_id) DO UPDATE\n"
    "                     SET local_id = excluded.local_id,\n"
    "                         code = CASE WHEN push_conflict THEN code ELSE excluded.code END,\n"
    "                         remote_projection = excluded.remote_projection";

// Unlike the pull statement, this one replaces the code even on an existing push conflict.
constexpr std::string_view kUpsertImportConflict =
    "INSERT INTO cloud_conflicts(remote_id, local_id, code, remote_projection) VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(remote_id) DO UPDATE SET local_id = excluded.local_id, code = excluded.code,\n"
    "             remote_projection = excluded.remote_projection";

// The subquery picks the entry's lowest seq, so at most one row is blocked; with no queued row,
// min is NULL and nothing is updated.
constexpr std::string_view kBlockOldestOp =
    "UPDATE cloud_outbox SET blocked = 1 WHERE seq =\n"
    "               (SELECT min(seq) FROM cloud_outbox WHERE local_id = ?1)";

// Every alternative of the record variant has an `id`; the answer refers into `record` and lives
// only as long as it does.
const std::string& record_id(const wire::Record& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
}

// The local version the user can keep: the entry as it is now, else what the outbox still holds of it.
CloudResult<std::optional<std::string>> local_draft(sql::Connection& conn, std::string_view local_id) {
  // A present entry always gives its current snapshot, even when outbox rows exist.
  auto row = load_entry_row(conn, local_id);
  if (row) {
    auto snapshot = entry_snapshot_action(conn, *row);
    if (!snapshot) return cloud_fail(CloudErrorCode::Io);
    return std::optional<std::string>(json_text(*snapshot));
  }
  // Only NotFound falls back to the outbox; any other load failure is IO rather than a queued
  // draft.
  if (row.error().kind() != ErrorKind::NotFound) return cloud_fail(CloudErrorCode::Io);
  auto queued = sql::query_opt_text(conn, kDraftFromOutbox, local_id);
  if (!queued) return cloud_fail(CloudErrorCode::Io);
  return std::move(*queued);
}

// The arguments bind to ?1, ?2 … in the order given.
CloudStatusResult run(sql::Connection& conn, std::string_view statement, const auto&... args) {
  if (!sql::execute(conn, statement, args...)) return cloud_fail(CloudErrorCode::Io);
  return {};
}

// Only existence matters: a first step that finds a row answers true.
CloudResult<bool> has_queued_op(sql::Connection& conn, std::string_view local_id) {
  auto stmt = sql::query(conn, "SELECT 1 FROM cloud_outbox WHERE local_id = ?1", local_id);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto found = stmt->step();
  if (!found) return cloud_fail(CloudErrorCode::Io);
  return *found;
}

}  // namespace

// `at` throws for a value outside the table instead of reading past it.
std::string_view conflict_code_text(ConflictCode code) { return kCodeTexts.at(static_cast<std::size_t>(code)); }

// Exact, case-sensitive byte comparison: "conflict" gives none.
std::optional<ConflictCode> conflict_code_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i] == text) return static_cast<ConflictCode>(i);
  }
  return std::nullopt;
}

CloudResult<std::optional<SyncConflict>> load_conflict(sql::Connection& conn, std::string_view remote_id) {
  auto stmt = sql::query(conn,
                         "SELECT remote_id, local_id, code, remote_projection, local_draft, push_conflict, "
                         "conflict_id, created_at FROM cloud_conflicts WHERE remote_id = ?1",
                         remote_id);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto found = stmt->step();
  if (!found) return cloud_fail(CloudErrorCode::Io);
  // A missing row is none, not an error.
  if (!*found) return std::optional<SyncConflict>{};
  auto remote = stmt->get_text(0);
  auto local = stmt->get_text(1);
  auto code = stmt->get_text(2);
  auto projection = stmt->get_text(3);
  // Only the draft may be NULL; a NULL in any other column fails its read, and the row is IO.
  auto draft = stmt->get_opt_text(4);
  auto push = stmt->get_int(5);
  auto id = stmt->get_text(6);
  auto created = stmt->get_int(7);
  if (!remote || !local || !code || !projection || !draft || !push || !id || !created) {
    return cloud_fail(CloudErrorCode::Io);
  }
  // Any non-zero `push_conflict` reads as true.
  return std::optional<SyncConflict>(SyncConflict{std::move(*remote), std::move(*local), std::move(*code),
                                                  std::move(*projection), std::move(*draft), *push != 0,
                                                  std::move(*id), *created});
}

CloudStatusResult record_conflict(sql::Connection& conn, std::string_view local_id, std::string_view remote_id,
                                  ConflictCode code, const wire::Record* record) {
  // The draft is built first, so a failure here leaves the table unwritten.
  auto draft = local_draft(conn, local_id);
  if (!draft) return std::unexpected(draft.error());
  std::optional<std::string> projection;
  // Without a record, the projection stays none, and the statement's coalesce keeps the stored
  // projection or stores "null" for a new row.
  if (record != nullptr) projection = wire::record_to_json(*record);
  return run(conn, kUpsertPushConflict, remote_id, local_id, conflict_code_text(code), projection, *draft);
}

CloudResult<bool> block_pending_op(sql::Connection& conn, std::string_view local_id, ConflictCode code,
                                   const wire::Record& record) {
  auto queued = has_queued_op(conn, local_id);
  if (!queued) return std::unexpected(queued.error());
  // No queued operation: nothing is written, and the caller stores a pull conflict instead.
  if (!*queued) return false;
  if (auto recorded = record_conflict(conn, local_id, record_id(record), code, &record); !recorded) {
    return std::unexpected(recorded.error());
  }
  // A failure here comes after the conflict was written, so the caller must roll back to undo
  // both.
  if (auto blocked = run(conn, kBlockOldestOp, local_id); !blocked) return std::unexpected(blocked.error());
  return true;
}

CloudStatusResult upsert_pull_conflict(sql::Connection& conn, std::string_view local_id, ConflictCode code,
                                       const wire::Record& record) {
  return run(conn, kUpsertPullConflict, record_id(record), local_id, conflict_code_text(code),
             wire::record_to_json(record));
}

CloudStatusResult record_import_conflict(sql::Connection& conn, std::string_view item_id, ConflictCode code,
                                         const wire::Record* record) {
  // Without a record, the item id is both the remote id and the local id of the row.
  const std::string_view remote_id = record != nullptr ? std::string_view(record_id(*record)) : item_id;
  const std::string projection = record != nullptr ? wire::record_to_json(*record) : std::string("null");
  return run(conn, kUpsertImportConflict, remote_id, item_id, conflict_code_text(code), projection);
}

CloudStatusResult remove_pull_conflict(sql::Connection& conn, std::string_view remote_id) {
  // The push_conflict = 0 condition leaves a push conflict of the same id in place.
  return run(conn, "DELETE FROM cloud_conflicts WHERE remote_id = ?1 AND push_conflict = 0", remote_id);
}

CloudStatusResult remove_tag_op_conflicts(sql::Connection& conn, std::string_view op_local_id, std::int64_t seq) {
  // Every conflict on the operation's own id goes, whatever its code. Member conflicts go only
  // when their code is HEAD_CURSOR_MISMATCH and the member is listed under this seq.
  return run(conn,
             "DELETE FROM cloud_conflicts WHERE local_id = ?1 OR (code = 'HEAD_CURSOR_MISMATCH' AND local_id IN\n"
             "   (SELECT local_id FROM cloud_outbox_tag_members WHERE seq = ?2))",
             op_local_id, seq);
}

CloudStatusResult refresh_push_conflict_projection(sql::Connection& conn, const wire::Record& record) {
  // When no push conflict of this id exists, no row is updated and the call still succeeds.
  return run(conn, "UPDATE cloud_conflicts SET remote_projection = ?2 WHERE remote_id = ?1 AND push_conflict = 1",
             record_id(record), wire::record_to_json(record));
}

}  // namespace tw
