/*
 * Builds and maintains the first import's work list: one item row per local entry or tombstone to
 * import, kept in cloud_import_items next to a single cloud_import_job row. `create_import_job`
 * fills the list once, then SQL statements move items between states by looking at cloud_entry_map
 * and cloud_conflicts. Cloud records that arrive from a pull or a receipt go through
 * `settle_import_item`, which maps an entry or records a TOMBSTONED conflict. Invalid items are
 * re-projected by `recheck_invalid_import_items` and `repair_import_items` only while no batch row
 * exists.
 */
#include "cloud/import/import_items.hpp"

#include <utility>
#include <variant>

#include "cloud/wire/text_rows.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/record_writing.hpp"
#include "cloud/wire/stored_json.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "core/json.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// Entries with neither a map row nor an outbox row, in `seq` order, so items are queued in the
// journal's order.
constexpr std::string_view kEntriesToImport =
    "SELECT e.id FROM entries e WHERE NOT EXISTS\n"
    "           (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id)\n"
    "           AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id) ORDER BY e.seq";

// Tombstones are left out only when the outbox holds their id; the map is not consulted here.
constexpr std::string_view kTombstonesToImport =
    "SELECT id, kind, deleted_at FROM cloud_local_tombstones t\n"
    "         WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = t.id)";

// The CASE arms are tried in order, so an item's own conflict wins over its mapping. A tombstone
// (tier 0) counts as settled only once its map row shows `remote_purged_at`. An item still marked
// 'conflict' or 'settled' that no longer matches any arm falls to 'retry', and every other state
// is kept. For example, a tier 1 'settled' item whose map row was deleted becomes 'retry'.
constexpr std::string_view kRefreshStates =
    "UPDATE cloud_import_items AS i SET state = CASE\n"
    "          WHEN EXISTS (\n"
    "              SELECT 1 FROM cloud_conflicts c WHERE c.local_id = i.id\n"
    "          ) THEN 'conflict'\n"
    "          WHEN EXISTS (\n"
    "              SELECT 1 FROM cloud_entry_map m WHERE m.local_id = i.id\n"
    "                  AND (i.tier <> 0 OR m.remote_purged_at IS NOT NULL)\n"
    "          ) THEN 'settled'\n"
    "          WHEN i.tier = 2 AND EXISTS (\n"
    "              SELECT 1 FROM cloud_conflicts c WHERE c.local_id = json_extract(i.payload, '$.parentId')\n"
    "          ) THEN 'conflict'\n"
    "          WHEN i.state IN ('conflict', 'settled') THEN 'retry'\n"
    "          ELSE i.state END";

// Queued, unbatched items of letters that are sealed now but were queued as something else than a sealed
// letter, or whole while the letter is still locked at the seal time (?1). It runs before every batch, so it
// starts from the sealed entries (the two partial indexes of sealed letters cover them all) rather than from the
// queued items, whose number is the journal's.
constexpr std::string_view kNewlySealedLetters =
    "SELECT i.id FROM entries e INDEXED BY idx_entries_unseal CROSS JOIN cloud_import_items i ON i.id = e.id\n"
    "         WHERE e.status = 'sealed' AND e.unsealed_at IS NULL AND e.kind = 'letter'\n"
    "           AND i.tier <> 0 AND i.state = 'queued' AND i.batch_id IS NULL\n"
    "           AND (json_extract(i.payload, '$.status') IS NOT 'sealed'\n"
    "                OR (i.body_omitted = 0 AND e.unlock_at > ?1))\n"
    "UNION ALL\n"
    "SELECT i.id FROM entries e INDEXED BY idx_entries_reseal CROSS JOIN cloud_import_items i ON i.id = e.id\n"
    "         WHERE e.status = 'sealed' AND e.unsealed_at IS NOT NULL AND e.kind = 'letter'\n"
    "           AND i.tier <> 0 AND i.state = 'queued' AND i.batch_id IS NULL\n"
    "           AND (json_extract(i.payload, '$.status') IS NOT 'sealed'\n"
    "                OR (i.body_omitted = 0 AND e.unlock_at > ?1))";

constexpr std::string_view kRewriteItem =
    "UPDATE cloud_import_items SET tier = ?2, body_omitted = ?3, payload = ?4, state = ?5\n"
    "             WHERE id = ?1";

// Every item outside 'settled' and 'conflict' counts, except a queued non-tombstone letter whose
// payload status is not 'sealed'. `IS` treats a missing key as NULL, so an item without "kind"
// still counts. For example, a queued tier 1 letter with status "draft" is skipped, while the same
// letter with status "sealed" counts.
constexpr std::string_view kItemsPending =
    "SELECT 1 FROM cloud_import_items\n"
    "      WHERE state NOT IN ('settled', 'conflict')\n"
    "        AND NOT (state = 'queued' AND tier <> 0\n"
    "          AND json_extract(payload, '$.kind') IS 'letter'\n"
    "          AND json_extract(payload, '$.status') IS NOT 'sealed')";

// A row means the id is already bound to a different partner on either side of the map, so
// settling under the same id would add a second binding.
constexpr std::string_view kBoundElsewhere =
    "SELECT 1 FROM cloud_entry_map\n"
    "                    WHERE (remote_id = ?1 AND local_id <> ?1) OR (local_id = ?1 AND remote_id <> ?1)";

// First the parent's map row, but only if it is not purged and has no conflict. Otherwise the
// parent's own confirmed import item, whose local id is returned as its cloud id. At most one id
// comes back.
constexpr std::string_view kParentRemoteId =
    "SELECT remote_id FROM cloud_entry_map m WHERE local_id = ?1 AND remote_purged_at IS NULL\n"
    "                     AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = m.local_id)\n"
    "                  UNION ALL SELECT id FROM cloud_import_items WHERE id = ?1 AND state = 'confirmed'\n"
    "                  LIMIT 1";

// The left joins keep every invalid item: the third column tells whether the entry still exists,
// and `kind` and `deleted_at` are NULL when there is no local tombstone.
constexpr std::string_view kInvalidItems =
    "SELECT i.id, i.payload, e.id IS NOT NULL, t.kind, t.deleted_at\n"
    "         FROM cloud_import_items i\n"
    "         LEFT JOIN entries e ON e.id = i.id\n"
    "         LEFT JOIN cloud_local_tombstones t ON t.id = i.id\n"
    "         WHERE i.state = 'invalid'";

// Folds any statement failure into Io without further detail.
CloudStatusResult run(sql::Connection& conn, std::string_view sql_text, const auto&... args) {
  if (!sql::execute(conn, sql_text, args...)) return cloud_fail(Io);
  return {};
}

// Only the first step is taken: true when it yields a row, and Io when the step fails.
CloudResult<bool> yields_row(sql::Connection& conn, std::string_view sql_text, const auto&... args) {
  auto stmt = sql::query(conn, sql_text, args...);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  return *row;
}

CloudResult<std::vector<std::string>> text_column(sql::Connection& conn, std::string_view sql_text,
                                                  const auto&... args) {
  return text_rows(conn, sql_text, args...);
}

// Rewrites an item with a fresh projection: `valid_state` when it validates, else "invalid".
CloudStatusResult rewrite_item(sql::Connection& conn, std::string_view id, const ImportProjection& item,
                               std::string_view valid_state) {
  // An error from validation is passed on unchanged; a payload that merely fails validation is
  // stored as "invalid" rather than returned as an error.
  auto valid = validate_import_payload(conn, item.payload);
  if (!valid) return std::unexpected(valid.error());
  return run(conn, kRewriteItem, id, item.tier, item.body_omitted, json_text(item.payload),
             *valid ? valid_state : std::string_view("invalid"));
}

// Queues entries first, then tombstones; the first failed insert (for example, an id already
// queued) stops the whole pass with that error.
CloudStatusResult queue_items(sql::Connection& conn, std::int64_t seal_time) {
  auto entries = text_column(conn, kEntriesToImport);
  if (!entries) return std::unexpected(entries.error());
  for (const std::string& id : *entries) {
    auto item = import_payload_for_entry(conn, id, seal_time);
    if (!item) return std::unexpected(item.error());
    if (auto queued = queue_import_item(conn, id, *item); !queued) return queued;
  }
  auto stmt = sql::query(conn, kTombstonesToImport);
  if (!stmt) return cloud_fail(Io);
  // The tombstones are collected first, so the inserts run only after the read statement has been
  // stepped to its end.
  std::vector<std::pair<std::string, ImportProjection>> tombstones;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) break;
    auto id = stmt->get_text(0);
    auto kind = stmt->get_text(1);
    auto deleted = stmt->get_int(2);
    // A NULL id, kind or deletion time reads as Io.
    if (!id || !kind || !deleted) return cloud_fail(Io);
    tombstones.emplace_back(*id, tombstone_import_payload(*id, *kind, *deleted));
  }
  for (const auto& [id, item] : tombstones) {
    if (auto queued = queue_import_item(conn, id, item); !queued) return queued;
  }
  return {};
}

// Only a tier 0 item can take a tombstone. A matching kind and `deletedAt` returns false and
// leaves the state to `refresh_import_item_states`; any mismatch, including a payload missing
// either key, becomes a TOMBSTONED conflict.
CloudResult<bool> settle_tombstone(sql::Connection& conn, const wire::Tombstone& record, int tier,
                                   const Json& payload) {
  if (tier != 0) return false;
  const Json& kind = payload.contains("kind") ? payload["kind"] : Json();
  const Json& deleted = payload.contains("deletedAt") ? payload["deletedAt"] : Json();
  if (kind.is_string() && kind.get_ref<const std::string&>() == record.kind && deleted.is_number_integer() &&
      wire::json_values_equal(deleted, Json(record.deleted_at))) {
    return false;  // the same deletion: the item settles once the purge shows in the map
  }
  const wire::Record as_record = record;
  if (auto recorded = record_import_conflict(conn, record.id, ConflictCode::Tombstoned, &as_record); !recorded) {
    return std::unexpected(recorded.error());
  }
  if (auto marked = run(conn, "UPDATE cloud_import_items SET state = 'conflict' WHERE id = ?1", record.id);
      !marked) {
    return std::unexpected(marked.error());
  }
  return true;
}

// The stored row, with its payload kept both as the original text and as parsed JSON.
struct StoredItem {
  int tier = 0;
  bool body_omitted = false;
  std::string payload_text;
  Json payload;
  std::string state;
};

// Returns false and writes nothing when the item is a tombstone, when the id is bound elsewhere,
// when the parent has no cloud id yet, or when the record does not match the payload. The parent
// id is swapped in memory only, so `payload_text` keeps the local parent id for the change check.
CloudResult<bool> settle_entry(sql::Connection& conn, const wire::Entry& entry, StoredItem& item, bool from_pull) {
  if (item.tier == 0) return false;
  auto bound = yields_row(conn, kBoundElsewhere, entry.id);
  if (!bound) return std::unexpected(bound.error());
  if (*bound) return false;
  const auto parent = item.payload.find("parentId");
  if (parent != item.payload.end() && parent->is_string()) {
    auto remote = import_parent_remote_id(conn, parent->get_ref<const std::string&>());
    if (!remote) return std::unexpected(remote.error());
    if (!*remote) return false;
    *parent = **remote;
  }
  // A record is compared as a shell only when it comes from a pull, the item was confirmed and its
  // body was left out of the import.
  const bool shell = from_pull && item.state == "confirmed" && item.body_omitted;
  if (!wire::record_matches_action(item.payload, entry, shell)) return false;
  // An item sent without its body stays dirty in the map; otherwise dirty means the entry's
  // current projection differs from the stored text.
  bool dirty = item.body_omitted;
  if (!dirty) {
    auto changed = import_payload_changed(conn, entry.id, item.payload_text);
    if (!changed) return std::unexpected(changed.error());
    dirty = *changed;
  }
  if (auto mapped = wire::upsert_entry_map(conn, entry, entry.id, false); !mapped) {
    return std::unexpected(mapped.error());
  }
  if (auto marked = run(conn,
                        "UPDATE cloud_entry_map SET withheld = 0, dirty = ?2, import_body_omitted = ?3\n"
                        "                    WHERE local_id = ?1",
                        entry.id, dirty, item.body_omitted);
      !marked) {
    return std::unexpected(marked.error());
  }
  // Only pull conflicts (`push_conflict = 0`) on this remote id are cleared.
  if (auto cleared = run(conn, "DELETE FROM cloud_conflicts WHERE remote_id = ?1 AND push_conflict = 0", entry.id);
      !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto settled = run(conn, "UPDATE cloud_import_items SET state = 'settled' WHERE id = ?1", entry.id);
      !settled) {
    return std::unexpected(settled.error());
  }
  return true;
}

}  // namespace

// No row means no job. `finished` is derived in SQL from `last_imported_at IS NOT NULL`, and only
// the first row is read.
CloudResult<std::optional<ImportJobState>> read_import_job_state(sql::Connection& conn) {
  auto stmt = sql::query(conn, "SELECT reconciled_lease, last_imported_at IS NOT NULL FROM cloud_import_job");
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return std::optional<ImportJobState>();
  auto lease = stmt->get_opt_text(0);
  auto finished = stmt->get_int(1);
  if (!lease || !finished) return cloud_fail(Io);
  return std::optional<ImportJobState>(ImportJobState{std::move(*lease), *finished != 0});
}

CloudStatusResult queue_import_item(sql::Connection& conn, std::string_view id, const ImportProjection& item) {
  auto valid = validate_import_payload(conn, item.payload);
  if (!valid) return std::unexpected(valid.error());
  return run(conn, "INSERT INTO cloud_import_items(id, tier, body_omitted, payload, state) VALUES (?1, ?2, ?3, ?4, ?5)",
             id, item.tier, item.body_omitted, json_text(item.payload), *valid ? "queued" : "invalid");
}

// An immediate transaction, checked against the checkpoint first. A missing or finished job is
// replaced by a fresh singleton row, its items are queued and the checkpoint is bound. With an
// unfinished job nothing changes before the commit.
CloudStatusResult create_import_job(sql::Connection& conn, const Session& session, const Checkpoint& snapshot,
                                    std::string_view backup_path, std::string_view backup_digest,
                                    std::int64_t seal_time) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  if (auto same = ensure_checkpoint_unchanged(conn, session, snapshot); !same) return same;
  auto job = read_import_job_state(conn);
  if (!job) return std::unexpected(job.error());
  if (!*job || (*job)->finished) {
    if (auto cleared = run(conn, "DELETE FROM cloud_import_job"); !cleared) return cleared;
    if (auto made = run(conn, "INSERT INTO cloud_import_job(singleton, backup_path, backup_digest) VALUES (1, ?1, ?2)",
                        backup_path, backup_digest);
        !made) {
      return made;
    }
    if (auto queued = queue_items(conn, seal_time); !queued) return queued;
    if (auto bound = run(conn, "UPDATE cloud_checkpoint SET project = ?1, account_id = ?2 WHERE singleton = 1",
                         session.project, uuid_text(session.account_id));
        !bound) {
      return bound;
    }
  }
  if (!tx->commit()) return cloud_fail(Io);
  return {};
}

CloudStatusResult drop_import_item(sql::Connection& conn, std::string_view id) {
  return run(conn, "DELETE FROM cloud_import_items WHERE id = ?1", id);
}

CloudStatusResult refresh_import_item_states(sql::Connection& conn) { return run(conn, kRefreshStates); }

// Every id the query selects gets a fresh projection at `seal_time`; the first failure stops the
// pass.
CloudStatusResult refresh_sealed_letter_items(sql::Connection& conn, std::string_view valid_state,
                                              std::int64_t seal_time) {
  auto ids = text_column(conn, kNewlySealedLetters, seal_time);
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    auto item = import_payload_for_entry(conn, id, seal_time);
    if (!item) return std::unexpected(item.error());
    if (auto rewritten = rewrite_item(conn, id, *item, valid_state); !rewritten) return rewritten;
  }
  return {};
}

CloudResult<bool> import_items_pending(sql::Connection& conn) { return yields_row(conn, kItemsPending); }

// The id is taken from either record kind. A missing item or one already 'settled' returns false
// without writing, and a stored payload that is not a JSON object is Io.
CloudResult<bool> settle_import_item(sql::Connection& conn, const wire::Record& record, bool from_pull) {
  const std::string& id = std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
  auto stmt = sql::query(conn, "SELECT tier, body_omitted, payload, state FROM cloud_import_items WHERE id = ?1", id);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return false;
  StoredItem item;
  auto tier = stmt->get_int(0);
  auto omitted = stmt->get_int(1);
  auto text = stmt->get_text(2);
  auto state = stmt->get_text(3);
  if (!tier || !omitted || !text || !state) return cloud_fail(Io);
  // The read statement is reset before the settling writes that follow.
  stmt->reset();
  if (*state == "settled") return false;
  auto payload = parse_stored_json(*text);
  if (!payload) return std::unexpected(payload.error());
  if (!payload->is_object()) return cloud_fail(Io);
  item = StoredItem{static_cast<int>(*tier), *omitted != 0, std::move(*text), std::move(*payload), std::move(*state)};
  if (const auto* tombstone = std::get_if<wire::Tombstone>(&record)) {
    return settle_tombstone(conn, *tombstone, item.tier, item.payload);
  }
  return settle_entry(conn, std::get<wire::Entry>(record), item, from_pull);
}

// A failed query is Io; no row means none.
CloudResult<std::optional<std::string>> import_parent_remote_id(sql::Connection& conn,
                                                                std::string_view parent_local_id) {
  auto found = sql::query_opt_text(conn, kParentRemoteId, parent_local_id);
  if (!found) return cloud_fail(Io);
  return *found;
}

// Returns an empty list whenever any batch row exists, regardless of the invalid items.
CloudResult<std::vector<RecheckedItem>> recheck_invalid_import_items(sql::Connection& conn, std::int64_t seal_time) {
  auto batches = yields_row(conn, "SELECT 1 FROM cloud_import_batches");
  if (!batches) return std::unexpected(batches.error());
  if (*batches) return std::vector<RecheckedItem>();
  struct Row {
    std::string id, payload;
    bool entry = false;
    std::optional<std::string> kind;
    std::optional<std::int64_t> deleted_at;
  };
  std::vector<Row> rows;
  {
    auto stmt = sql::query(conn, kInvalidItems);
    if (!stmt) return cloud_fail(Io);
    for (;;) {
      auto row = stmt->step();
      if (!row) return cloud_fail(Io);
      if (!*row) break;
      auto id = stmt->get_text(0);
      auto payload = stmt->get_text(1);
      auto entry = stmt->get_int(2);
      auto kind = stmt->get_opt_text(3);
      auto deleted = stmt->get_opt_int(4);
      if (!id || !payload || !entry || !kind || !deleted) return cloud_fail(Io);
      rows.push_back(Row{std::move(*id), std::move(*payload), *entry != 0, std::move(*kind), *deleted});
    }
  }
  std::vector<RecheckedItem> out;
  for (Row& row : rows) {
    ImportProjection fresh;
    // An existing entry is re-projected and a surviving tombstone is rebuilt. An item with neither
    // is skipped and stays invalid.
    if (row.entry) {
      auto item = import_payload_for_entry(conn, row.id, seal_time);
      if (!item) return std::unexpected(item.error());
      fresh = std::move(*item);
    } else if (row.kind && row.deleted_at) {
      fresh = tombstone_import_payload(row.id, *row.kind, *row.deleted_at);
    } else {
      continue;
    }
    auto stored = parse_stored_json(row.payload);
    if (!stored) return std::unexpected(stored.error());
    // Stored and fresh payloads are compared as JSON values, not as text; only the ones that
    // differ are returned.
    if (!wire::json_values_equal(fresh.payload, *stored)) out.push_back(RecheckedItem{row.id, std::move(fresh)});
  }
  return out;
}

// An immediate transaction, checked against the checkpoint. Each rechecked item is rewritten as
// "queued" or "invalid". The repair backup is recorded on the job row, and `reconciled_lease` is
// set to NULL.
CloudStatusResult repair_import_items(sql::Connection& conn, const Session& session, const Checkpoint& snapshot,
                                      std::string_view repair_backup_path, std::string_view repair_backup_digest,
                                      std::int64_t seal_time) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  if (auto same = ensure_checkpoint_unchanged(conn, session, snapshot); !same) return same;
  auto items = recheck_invalid_import_items(conn, seal_time);
  if (!items) return std::unexpected(items.error());
  for (const RecheckedItem& item : *items) {
    if (auto rewritten = rewrite_item(conn, item.id, item.projection, "queued"); !rewritten) return rewritten;
  }
  if (auto recorded = run(conn,
                          "UPDATE cloud_import_job SET repair_backup_path = ?1, repair_backup_digest = ?2,\n"
                          "                        reconciled_lease = NULL",
                          repair_backup_path, repair_backup_digest);
      !recorded) {
    return recorded;
  }
  if (!tx->commit()) return cloud_fail(Io);
  return {};
}

}  // namespace tw
