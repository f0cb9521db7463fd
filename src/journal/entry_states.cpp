/*
 * Writes the trash, opened and unsealed-marker columns of entries. For trashing and opening,
 * write_column joins fixed SQL pieces: the column, a stamp clause picked by EntryStateWrite::stamp
 * and a guard clause picked by its guard. It binds the id as ?1, the time as ?2 and the guard
 * value as ?3 only when the guard uses it. Restoring maps a unique-constraint failure to a
 * conflict. refresh_unsealed_markers reads first and opens its own transaction only when some
 * marker is stale or due.
 */
#include "journal/entry_states.hpp"

#include <sqlite3.h>

#include <string>

namespace tw {

namespace {

// updated_at always moves forward past the stored value: stored 1000 and now 900 give 1001.
constexpr std::string_view kRestoreSql =
    "UPDATE entries SET deleted_at = NULL, updated_at = max(?2, updated_at + 1) WHERE id = ?1 AND deleted_at IS NOT "
    "NULL";

// Two cases need a write: a marker that is set although the unlock time now lies after ?1, or a
// missing marker although the unlock time has come.
constexpr std::string_view kMarkersDue =
    "SELECT EXISTS (SELECT 1 FROM entries WHERE status = 'sealed' AND unsealed_at IS NOT NULL AND unlock_at > ?1)\n"
    "    OR EXISTS (SELECT 1 FROM entries WHERE status = 'sealed' AND unsealed_at IS NULL AND unlock_at <= ?1)";
// The two updates touch disjoint rows, since a row cleared here still has unlock_at > ?1 and so
// can't be set by the next statement.
constexpr std::string_view kClearStaleMarkers =
    "UPDATE entries SET unsealed_at = NULL\n"
    "WHERE status = 'sealed' AND unsealed_at IS NOT NULL AND unlock_at > ?1";
constexpr std::string_view kSetDueMarkers =
    "UPDATE entries SET unsealed_at = ?1\n"
    "WHERE status = 'sealed' AND unsealed_at IS NULL AND unlock_at <= ?1";

// ?1 the entry id, ?2 the time written, ?3 the revision or outbox row of the guard.
std::string_view stamp_sql(EntryStateStamp stamp) {
  // TimeOnly adds no clause, so only the state column itself changes.
  switch (stamp) {
    case EntryStateStamp::LocalChange:
      return ", updated_at = max(?2, updated_at + 1)";
    case EntryStateStamp::CloudChange:
      // Here updated_at never goes backwards, and the revision moves so a later write guarded by
      // the old revision finds no row.
      return ", updated_at = max(updated_at, ?2), revision = revision + 1";
    case EntryStateStamp::TimeOnly:
      break;
  }
  return "";
}

std::string_view trash_guard_sql(EntryStateGuard guard) {
  switch (guard) {
    case EntryStateGuard::Unchanged:
      return " AND deleted_at IS NULL";
    case EntryStateGuard::AtRevision:
      return " AND revision = ?3";
    case EntryStateGuard::Acknowledged:
      break;
  }
  // With after_seq 40 and a restore of the entry queued at seq 42, no row changes, so the cloud's
  // time can't overwrite the later local change.
  return " AND deleted_at IS NOT NULL AND NOT EXISTS ("
         "SELECT 1 FROM cloud_outbox q WHERE q.local_id = ?1 AND q.seq > ?3"
         " AND json_extract(q.action, '$.opType') IN ('entry_delete', 'entry_restore', 'entry_purge'))";
}

std::string_view open_guard_sql(EntryStateGuard guard) {
  switch (guard) {
    case EntryStateGuard::Unchanged:
      return " AND opened_at IS NULL AND deleted_at IS NULL";
    case EntryStateGuard::AtRevision:
      return " AND revision = ?3";
    case EntryStateGuard::Acknowledged:
      break;
  }
  // An acknowledged opening has no guard and writes to the row with that id whatever its state.
  return "";
}

std::int64_t guard_value(const EntryStateWrite& write) {
  // ?3 carries the outbox position for Acknowledged and the revision otherwise.
  return write.guard == EntryStateGuard::Acknowledged ? write.after_seq : write.revision;
}

// The statement is made of fixed pieces only; every value is bound.
Result<std::int64_t> write_column(sql::Connection& conn, std::string_view column, std::string_view guard_sql,
                                  std::string_view id, std::int64_t at, const EntryStateWrite& write) {
  std::string sql = "UPDATE entries SET ";
  sql.append(column).append(" = ?2").append(stamp_sql(write.stamp)).append(" WHERE id = ?1").append(guard_sql);
  // A statement without ?3 is handed no third value.
  if (sql.find("?3") == std::string::npos) return sql::execute(conn, sql, id, at);
  return sql::execute(conn, sql, id, at, guard_value(write));
}

}  // namespace

Result<std::int64_t> move_entry_to_trash(sql::Connection& conn, std::string_view id, std::int64_t at,
                                         const EntryStateWrite& write) {
  return write_column(conn, "deleted_at", trash_guard_sql(write.guard), id, at, write);
}

Result<std::int64_t> mark_entry_opened(sql::Connection& conn, std::string_view id, std::int64_t at,
                                       const EntryStateWrite& write) {
  return write_column(conn, "opened_at", open_guard_sql(write.guard), id, at, write);
}

Result<std::int64_t> restore_entry_from_trash(sql::Connection& conn, const EntryRow& row, std::int64_t now) {
  auto stmt = sql::query(conn, kRestoreSql, row.id, now);
  if (!stmt) return fail(stmt.error());
  if (auto done = stmt->run(); !done) {
    // Read while the failed statement still holds the connection's error state.
    if (sqlite3_extended_errcode(conn.handle()) == SQLITE_CONSTRAINT_UNIQUE) {
      return fail(AppError::conflict("a live journal page for " + row.local_date.value_or("") + " already exists"));
    }
    return fail(done.error());
  }
  // 0 when the row was not in the trash.
  return conn.changes();
}

Status refresh_unsealed_markers(sql::Connection& conn, std::int64_t now) {
  // Both partial indexes of sealed letters answer this read; most searches find nothing due and write nothing.
  auto due = sql::query_int(conn, kMarkersDue, now);
  if (!due) return fail(std::move(due.error()));
  // Nothing stale or due: no transaction is opened and nothing is written.
  if (*due == 0) return {};
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  if (auto cleared = sql::execute(conn, kClearStaleMarkers, now); !cleared) return fail(std::move(cleared.error()));
  if (auto set = sql::execute(conn, kSetDueMarkers, now); !set) return fail(std::move(set.error()));
  return tx->commit();
}

}  // namespace tw
