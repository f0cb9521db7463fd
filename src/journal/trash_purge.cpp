/*
 * Deletes trashed entries for good. For each expired entry, the expiry purge queues an outbox
 * purge op, collects the children that were in step with the cloud, deletes the rows and restores
 * those children's marks, all in one deferred transaction. The watched overload keeps the earliest
 * deleted_at in a TrashWatch together with the WAL stamp, the data version and the entries change
 * count, so repeated calls skip SQL until one of them moves. purge_trashed_entry follows the same
 * children steps for a single id, inside the caller's transaction.
 */
#include "journal/trash_purge.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "journal/entries.hpp"
#include "journal/outbox.hpp"

namespace tw {

Result<bool> purge_expired_trash(sql::Connection& conn, const Clock& clock) {
  // For example, now = 3,000,000,000 gives cutoff = 408,000,000, and an entry whose deleted_at
  // equals that cutoff is purged.
  const std::int64_t cutoff = clock.now_unix_ms() - TRASH_RETENTION_MS;

  // Most calls end here: one query on the partial index of trashed entries, outside any transaction.
  auto any = sql::query_int(
      conn, "SELECT EXISTS(SELECT 1 FROM entries WHERE deleted_at IS NOT NULL AND deleted_at <= ?1)", cutoff);
  if (!any) return fail(any.error());
  // False means nothing was deleted, so the caller has no attachment files to drain.
  if (*any == 0) return false;

  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(tx.error());

  std::vector<std::string> ids;
  {
    // The test deleted_at <= cutoff is never true for NULL, so live entries never match; the ids
    // come out in seq order, which is the order their outbox ops are queued in.
    auto stmt = sql::query(conn, "SELECT id FROM entries WHERE deleted_at <= ?1 ORDER BY seq", cutoff);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->get_text(0);
      if (!id) return fail(id.error());
      ids.push_back(std::move(*id));
    }
  }

  std::vector<std::string> children;
  for (const auto& id : ids) {
    auto entry = load_entry_row(conn, id);
    if (!entry) return fail(entry.error());
    if (auto queued = record_entry_op(conn, clock, *entry, EntryOp::Purge); !queued) return fail(queued.error());
    // The children are collected before the DELETE below removes this parent.
    auto clean = clean_mapped_children(conn, id);
    if (!clean) return fail(clean.error());
    // A child purged in this same run keeps the mark its own deletion left.
    for (auto& child : *clean) {
      if (std::find(ids.begin(), ids.end(), child) == ids.end()) children.push_back(std::move(child));
    }
  }

  // The predicate and the transaction are the same as the id query's, so this removes the rows
  // queued above.
  auto deleted = sql::execute(conn, "DELETE FROM entries WHERE deleted_at <= ?1", cutoff);
  if (!deleted) return fail(deleted.error());
  // This runs after the DELETE, so it reapplies the children's marks over whatever the delete did
  // to them.
  if (auto kept = keep_children_clean(conn, children); !kept) return fail(kept.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Any return before the commit drops tx, which rolls back the outbox rows and the deletes
  // together.
  return *deleted > 0;
}

Result<bool> purge_expired_trash(sql::Connection& conn, const Clock& clock, TrashWatch& watch) {
  const std::int64_t cutoff = clock.now_unix_ms() - TRASH_RETENTION_MS;
  // Read before the data version: a commit in between then shows as a changed stamp next time.
  const auto stamp = conn.wal_stamp();
  // Fast path: the WAL stamp and this connection's own entries change count both match what the
  // watch saw, so no query is made.
  const bool unchanged = watch.known && stamp && watch.stamp == stamp && watch.entries_changes == conn.entries_changes();
  if (!unchanged) {
    auto version = conn.data_version();
    if (!version) return fail(version.error());
    // The same test against the data version; this costs a read, but it also works when no stamp
    // is available.
    const bool holds = watch.known && watch.data_version == *version && watch.entries_changes == conn.entries_changes();
    if (!holds) {
      auto earliest = sql::query(conn, "SELECT min(deleted_at) FROM entries WHERE deleted_at IS NOT NULL");
      if (!earliest) return fail(earliest.error());
      auto row = earliest->step();
      if (!row) return fail(row.error());
      auto value = earliest->get_opt_int(0);
      if (!value) return fail(value.error());
      // earliest is none when the trash is empty; the stamp is filled in just below.
      watch = TrashWatch{true, *version, conn.entries_changes(), *value, std::nullopt};
    }
    watch.stamp = stamp;
  }
  // If the trash is empty or its earliest expiry still lies after the cutoff, nothing can be due.
  if (!watch.earliest || *watch.earliest > cutoff) return false;
  return purge_expired_trash(conn, clock);
}

Result<std::int64_t> purge_trashed_entry(sql::Connection& conn, std::string_view id) {
  // As in the expiry purge, the children are gathered before the row goes.
  auto children = clean_mapped_children(conn, id);
  if (!children) return fail(std::move(children.error()));
  auto deleted = sql::execute(conn, "DELETE FROM entries WHERE id = ?1 AND deleted_at IS NOT NULL", id);
  // The error passes up as it is; the caller's transaction decides what is rolled back.
  if (!deleted) return deleted;
  if (auto kept = keep_children_clean(conn, *children); !kept) return fail(std::move(kept.error()));
  return deleted;
}

}  // namespace tw
