/*
 * Implements the trash commands and the trash count. Each transactional function opens an
 * IMMEDIATE transaction, loads the entry row by id, changes it through the journal helpers, and
 * commits. It queues an outbox operation only when the helper reports changed rows. A purge
 * commits before removing files from disk. The command functions run these inside
 * run_journal_command, which supplies the connection, the clock and the attachments directory.
 */
#include "commands/trash.hpp"

#include <cstdint>
#include <string>

#include "db/connection.hpp"
#include "journal/entry_states.hpp"
#include "journal/journal_frame.hpp"
#include "journal/outbox.hpp"
#include "journal/trash_purge.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::string_view kCloudPurgedSql =
    "SELECT 1 FROM cloud_entry_map WHERE local_id = ?1 AND remote_purged_at IS NOT NULL";
constexpr std::string_view kCountTrashSql = "SELECT count(*) FROM entries WHERE deleted_at IS NOT NULL";

// True when the statement yields a row. An entry with no map row, or one whose remote_purged_at is
// null, gives false.
Result<bool> cloud_purged(sql::Connection& conn, std::string_view id) {
  auto stmt = sql::query(conn, kCloudPurgedSql, id);
  if (!stmt) return fail(stmt.error());
  return stmt->step();
}
}  // namespace

Status delete_entry_tx(sql::Connection& conn, std::string_view id, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  auto row = load_entry_row(conn, id);
  if (!row) return fail(std::move(row.error()));
  const std::int64_t now = clock.now_unix_ms();
  // The changed-row count is zero for an entry already in the trash. No delete operation is queued
  // then, though the transaction still commits.
  auto changed = move_entry_to_trash(conn, row->id, now, {});
  if (!changed) return fail(changed.error());
  if (*changed > 0) {
    if (auto queued = record_entry_op(conn, clock, *row, EntryOp::Delete); !queued) return queued;
  }
  return tx->commit();
}

Result<Entry> restore_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                               std::string_view id, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();
  auto row = load_entry_row(conn, id);
  if (!row) return fail(std::move(row.error()));
  // Checked before restore_entry_from_trash, so the conflict is returned before any row is
  // changed.
  auto purged = cloud_purged(conn, row->id);
  if (!purged) return fail(std::move(purged.error()));
  if (*purged) return fail(AppError::conflict("此记录已在云端永久删除。"));
  auto changed = restore_entry_from_trash(conn, *row, now);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed > 0) {
    if (auto queued = record_entry_op(conn, clock, *row, EntryOp::Restore); !queued) return fail(queued.error());
  }
  // Loaded with the same `now` inside the transaction, so the answer shows the restored state. A
  // load failure returns before the commit.
  auto entry = load_entry(conn, attachments_dir, row->id, now);
  if (!entry) return entry;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return entry;
}

Status purge_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                      const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  // Built from the id as given, not the row's id, so the scope still exists when the row is
  // already gone.
  const DeleteScope scope = DeleteScope::entry(std::string(id));
  auto row = load_entry_row(conn, id);
  if (!row) {
    // Only NOT_FOUND leads to the recovery path; any other load error fails the purge.
    if (row.error().kind() != ErrorKind::NotFound) return fail(std::move(row.error()));
    // A purge whose file removal failed earlier is finished here, once the files are gone.
    auto pending = has_pending_attachment_delete(conn, scope);
    if (!pending) return fail(std::move(pending.error()));
    // With no files queued for this id, the original NOT_FOUND error is returned.
    if (!*pending) return fail(std::move(row.error()));
    // Nothing was written here; committing ends the transaction before the files are removed.
    if (auto committed = tx->commit(); !committed) return committed;
    return remove_queued_attachments(conn, attachments_dir, scope);
  }
  if (!row->deleted_at) return fail(AppError::conflict("only trashed entries can be purged"));
  if (auto queued = record_entry_op(conn, clock, *row, EntryOp::Purge); !queued) return queued;
  if (auto deleted = purge_trashed_entry(conn, row->id); !deleted) return fail(deleted.error());
  // Files are removed only after the commit. If a removal fails, the row is already deleted and
  // the files stay queued for a later call with the same id.
  if (auto committed = tx->commit(); !committed) return committed;
  return remove_queued_attachments(conn, attachments_dir, scope);
}

Result<std::int64_t> count_trash_query(sql::Connection& conn) { return sql::query_int(conn, kCountTrashSql); }

Answer delete_entry_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  return respond_unit_result(
      run_journal_command(app, [&](JournalContext& ctx) { return delete_entry_tx(ctx.conn, id, ctx.clock); }));
}

Answer restore_entry_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  return entry_answer(run_journal_command(
      app, [&](JournalContext& ctx) { return restore_entry_tx(ctx.conn, ctx.attachments_dir, id, ctx.clock); }));
}

Answer purge_entry_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  return respond_unit_result(run_journal_command(
      app, [&](JournalContext& ctx) { return purge_entry_tx(ctx.conn, ctx.attachments_dir, id, ctx.clock); }));
}

Answer count_trash_command(App& app, const Args&) {
  auto count = run_journal_command(app, [](JournalContext& ctx) { return count_trash_query(ctx.conn); });
  if (!count) return reject_error(count.error());
  return resolve_json(OrderedJson(*count));
}

}  // namespace tw
