/*
 * Reads the journal's single `cloud_checkpoint` row and the sync tables around it, and never
 * writes. It opens the storage in lock order, loads the checkpoint after checking it against the
 * session's project and account, checks that the stored row still matches a run's snapshot, holds
 * the storage lock while the journal keeps a given library, and counts pending work and conflicts.
 * Read and parse failures become IO. Other refusals are reported as the codes of the routines that
 * raise them.
 */
#include "cloud/session/checkpoint.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

inline constexpr std::string_view kLibraryChangedText = "日记库已更换，请重新同步。";

// A failed read is IO and NULL is none. Text goes through `parse_uuid_column`, so malformed text
// is IO too.
CloudResult<std::optional<UuidBytes>> uuid_column(const sql::Statement& stmt, int column) {
  auto text = stmt.get_opt_text(column);
  if (!text) return cloud_fail(Io);
  if (!*text) return std::optional<UuidBytes>();
  return parse_uuid_column(std::string_view(**text));
}

}  // namespace

CloudResult<std::optional<UuidBytes>> parse_uuid_column(std::optional<std::string_view> text) {
  if (!text) return std::optional<UuidBytes>();
  auto id = parse_uuid(*text);
  if (!id) return cloud_fail(Io);
  return std::optional<UuidBytes>(*id);
}

// A NULL stored account never differs, so an unbound checkpoint accepts any session. The match is
// an exact text comparison with `uuid_text` of the session's account.
bool account_differs(const std::optional<std::string>& stored, const Session& session) {
  return stored.has_value() && *stored != uuid_text(session.account_id);
}

// On an early return, the locks already taken are released as their locals go out of scope. Only a
// migration refusal keeps its own mapped code; every other failure is IO.
CloudResult<OpenJournal> open_journal(Db& db) {
  auto storage = acquire_storage_lock(db.data_dir(), false);
  if (!storage) return cloud_fail(Io);
  if (auto moving = ensure_not_migrating(db); !moving) return cloud_fail(cloud_error_from_app(moving.error()));
  auto guard = lock_connection(db);
  if (!guard) return cloud_fail(Io);
  return OpenJournal{std::move(*storage), std::move(*guard)};
}

// Only the first row is read, and a missing row is IO.
CloudResult<Checkpoint> load_checkpoint(sql::Connection& conn, const Session& session) {
  auto stmt = conn.prepare(
      "SELECT library_id, project, account_id, lease_id, cursor, ack_pending,\n"
      "                    pull_session_id, server_offset_ms FROM cloud_checkpoint WHERE singleton = 1");
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row || !*row) return cloud_fail(Io);
  auto project = stmt->get_opt_text(1);
  auto account = stmt->get_opt_text(2);
  if (!project || !account) return cloud_fail(Io);
  // A NULL project or account means unbound and passes. Example: stored project "p1" with session
  // project "p2" gives AccountMismatch before any other column is read.
  if ((project->has_value() && **project != session.project) || account_differs(*account, session)) {
    return cloud_fail(AccountMismatch);
  }
  Checkpoint checkpoint;
  auto library = stmt->get_text(0);
  if (!library) return cloud_fail(Io);
  checkpoint.library_id = std::move(*library);
  auto lease = uuid_column(*stmt, 3);
  if (!lease) return std::unexpected(lease.error());
  auto cursor = uuid_column(*stmt, 4);
  if (!cursor) return std::unexpected(cursor.error());
  auto ack = stmt->get_int(5);
  if (!ack) return cloud_fail(Io);
  auto pull_session = uuid_column(*stmt, 6);
  if (!pull_session) return std::unexpected(pull_session.error());
  auto offset = stmt->get_int(7);
  if (!offset) return cloud_fail(Io);
  checkpoint.lease_id = *lease;
  checkpoint.cursor = *cursor;
  // Any non-zero stored value counts as pending.
  checkpoint.ack_pending = *ack != 0;
  checkpoint.pull_session_id = *pull_session;
  checkpoint.server_offset_ms = *offset;
  return checkpoint;
}

CloudStatusResult ensure_checkpoint_unchanged(sql::Connection& conn, const Session& session,
                                              const Checkpoint& snapshot) {
  // The row is read through `load_checkpoint`, so a rebinding to another account is reported as
  // AccountMismatch before the fields are compared.
  auto stored = load_checkpoint(conn, session);
  if (!stored) return std::unexpected(stored.error());
  // The server offset is only a measurement; everything else names which library and which pull position
  // the run is writing against.
  if (stored->library_id != snapshot.library_id || stored->lease_id != snapshot.lease_id ||
      stored->cursor != snapshot.cursor || stored->ack_pending != snapshot.ack_pending ||
      stored->pull_session_id != snapshot.pull_session_id) {
    return cloud_fail(LibraryChanged);
  }
  return {};
}

// Answers the journal's own `AppError`, not a cloud code.
Result<StorageLock> open_bound_journal(Db& db, std::string_view library_id) {
  auto storage = acquire_storage_lock(db.data_dir(), false);
  if (!storage) return fail(storage.error());
  if (auto moving = ensure_not_migrating(db); !moving) return fail(moving.error());
  {
    auto guard = lock_connection(db);
    if (!guard) return fail(guard.error());
    auto stored = sql::query_opt_text(guard->conn(), "SELECT library_id FROM cloud_checkpoint WHERE singleton = 1");
    if (!stored) return fail(stored.error());
    // A missing row is a broken journal (IO for the callers), not another library.
    if (!*stored) return fail(AppError::database("query returned no rows"));
    if (**stored != library_id) return fail(AppError::conflict(std::string(kLibraryChangedText)));
  }
  return std::move(*storage);
}

// The outer SELECT reads from the checkpoint row, so a missing row yields no result and the caller
// gets IO. `pending` adds five counts. First, outbox operations not held by their entry's
// conflict, by an earlier tag operation on a conflicted entry, or by a matching edit (same id and
// generation) on an entry not purged remotely, because that edit is counted in the third term.
// Second, entries that are unmapped or dirty with nothing queued, no push conflict and no
// confirmed or conflicting import. Third, attachment edits on non-purged entries without
// conflicts. Fourth, visible uncached remote attachments without a local edit. Fifth, unqueued
// tombstones under the same push-conflict and import rules.
CloudResult<SyncCounts> read_sync_counts(sql::Connection& conn) {
  // An operation counts whatever holds it back short of a conflict: a blocked row whose conflict is gone, or a
  // frozen request that a gate or a failed call left behind, waits as much as a fresh one, and a sync must not
  // say that nothing is pending while it does.
  auto stmt = conn.prepare(R"(SELECT last_synced_at,
                (SELECT count(*) FROM cloud_outbox q
                    WHERE NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = q.local_id)
                      AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members t JOIN cloud_outbox p ON p.seq = t.seq
                                        JOIN cloud_conflicts c ON c.local_id = p.local_id
                                      WHERE t.local_id = q.local_id AND p.seq < q.seq)
                      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits a JOIN entries e ON e.id = a.entry_id
                                      WHERE a.id = json_extract(q.action, '$.attachmentId')
                                        AND a.generation = json_extract(q.action, '$._attachmentGeneration')
                                        AND NOT EXISTS (SELECT 1 FROM cloud_entry_map m
                                                        WHERE m.local_id = e.id AND m.remote_purged_at IS NOT NULL)))
                  + (SELECT count(*) FROM entries e LEFT JOIN cloud_entry_map m ON m.local_id = e.id
                  WHERE (m.local_id IS NULL OR m.dirty = 1)
                    AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id)
                    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members t WHERE t.local_id = e.id)
                    AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = e.id AND c.push_conflict = 1)
                    AND NOT EXISTS (SELECT 1 FROM cloud_import_items i
                                     WHERE i.id = e.id AND i.state IN ('confirmed', 'conflict')))
                  + (SELECT count(*) FROM cloud_attachment_edits a
                       JOIN entries e ON e.id = a.entry_id
                       WHERE NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id AND m.remote_purged_at IS NOT NULL)
                         AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = e.id))
                  + (SELECT count(*) FROM cloud_attachment_remote a
                       WHERE a.cached = 0 AND a.visible = 1
                         AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits x WHERE x.id = a.id))
                  + (SELECT count(*) FROM cloud_local_tombstones t
                       WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = t.id)
                         AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = t.id AND c.push_conflict = 1)
                         AND NOT EXISTS (SELECT 1 FROM cloud_import_items i
                                         WHERE i.id = t.id AND i.state IN ('confirmed', 'conflict'))),
                (SELECT count(*) FROM cloud_conflicts)
         FROM cloud_checkpoint WHERE singleton = 1)");
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row || !*row) return cloud_fail(Io);
  // `last_synced_at` may be NULL and is then none; the two counts come from count(*) and are
  // always present.
  auto last = stmt->get_opt_int(0);
  auto pending = stmt->get_int(1);
  auto conflicts = stmt->get_int(2);
  if (!last || !pending || !conflicts) return cloud_fail(Io);
  return SyncCounts{*last, *pending, *conflicts};
}

}  // namespace tw
