/*
 * Reconciles each pulled record against the oldest queued outbox operation of its entry after a
 * pull. Records are taken in `order_for_apply` order. Each one first gets its letter seal applied,
 * then any legacy dirty mark settled, then a verdict from `decide`: apply the cloud version, treat
 * it as current, or hold it. Only an applied or current record is recorded through
 * `record_apply_outcome`; a held record is left in place, usually with a conflict recorded or its
 * operation blocked. The code shares the cloud_outbox, cloud_entry_map and cloud_local_tombstones
 * tables, and runs inside the caller's transaction.
 */
#include "cloud/pull/outbox_reconcile.hpp"

#include <optional>
#include <string>
#include <variant>

#include "cloud/apply/letter_seals.hpp"
#include "cloud/apply/remote_revisions.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/pull/apply_outcomes.hpp"
#include "cloud/pull/pulled_entries.hpp"
#include "cloud/pull/pulled_tombstones.hpp"
#include "cloud/pull/record_attachments.hpp"
#include "cloud/pull/tag_cursors.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/record_writing.hpp"
#include "cloud/wire/stored_json.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "journal/outbox.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// The entry is the mapped local id of the cloud id, or the cloud id itself when unmapped, the same
// rule as `record_local_id`. Operations whose entry is mapped to a different cloud id are left
// out. The frozen request is preferred to the action, and only the lowest seq is taken.
constexpr std::string_view kOldestOp =
    "SELECT q.seq, q.local_id, q.kind, coalesce(q.request, q.action), q.blocked,\n"
    "                   q.frozen_at, q.lease_id, m.remote_revision, m.sync_version,\n"
    "                   q.reconcile_version, q.reconcile_revision, q.reconcile_after_conflict\n"
    "              FROM cloud_outbox q LEFT JOIN cloud_entry_map m ON m.local_id = q.local_id\n"
    "             WHERE q.local_id = coalesce((SELECT local_id FROM cloud_entry_map WHERE remote_id = ?1), ?1)\n"
    "               AND (m.remote_id IS NULL OR m.remote_id = ?1) ORDER BY q.seq LIMIT 1";

// A purge is recognised by the opType inside the stored body, matched on both local id and kind
// column.
constexpr std::string_view kQueuedPurge =
    "SELECT 1 FROM cloud_outbox WHERE local_id = ?1 AND kind = ?2\n"
    "                 AND json_extract(coalesce(request, action), '$.opType') = 'entry_purge'";

// The oldest queued operation of a record's entry.
struct OldestOp {
  PushItem item;  // seq, local id, kind column and the parsed body (request when frozen, else action)
  // A blocked operation holds every later record of its entry until it is cleared.
  bool blocked = false;
  // Set once the request was frozen for sending; paired with `lease_id` to tell whether this push
  // may still answer it.
  std::optional<std::int64_t> frozen_at;
  std::optional<std::string> lease_id;
  // Taken from the entry's map row by the join; null when the entry is unmapped.
  std::optional<std::int64_t> remote_revision;
  std::optional<std::string> sync_version;
  // When set, only a cloud entry with exactly this version and revision that matches the create is
  // acknowledged; anything else is an AlreadyExists conflict.
  std::optional<std::string> reconcile_version;
  std::optional<std::int64_t> reconcile_revision;
  // Read from reconcile_after_conflict; a set flag turns off the frozen-request hold in `decide`.
  bool after_conflict = false;

  // A missing or non-text opType gives an empty view, which matches neither "entry_create" nor
  // "entry_purge".
  std::string_view op_type() const {
    auto it = item.request.find("opType");
    if (it == item.request.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  }
};

const std::string& record_id(const wire::Record& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
}

// Every column is read before one combined check, and any failure is IO.
CloudResult<std::optional<OldestOp>> oldest_op(sql::Connection& conn, const std::string& remote_id) {
  auto stmt = sql::query(conn, kOldestOp, remote_id);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return std::optional<OldestOp>();
  auto seq = stmt->get_int(0);
  auto local_id = stmt->get_text(1);
  auto kind = stmt->get_text(2);
  auto body = stmt->get_text(3);
  auto blocked = stmt->get_int(4);
  auto frozen_at = stmt->get_opt_int(5);
  auto lease_id = stmt->get_opt_text(6);
  auto revision = stmt->get_opt_int(7);
  auto version = stmt->get_opt_text(8);
  auto reconcile_version = stmt->get_opt_text(9);
  auto reconcile_revision = stmt->get_opt_int(10);
  auto after_conflict = stmt->get_int(11);
  if (!seq || !local_id || !kind || !body || !blocked || !frozen_at || !lease_id || !revision || !version ||
      !reconcile_version || !reconcile_revision || !after_conflict) {
    return cloud_fail(Io);
  }
  auto parsed = parse_stored_json(*body);
  if (!parsed) return std::unexpected(parsed.error());
  // A body without "entryId" gets the record's cloud id, so later comparisons see the operation
  // under the id the cloud uses.
  if (parsed->is_object() && !parsed->contains("entryId")) (*parsed)["entryId"] = remote_id;
  OldestOp op;
  op.item = PushItem{std::move(*local_id), std::move(*kind), std::move(*parsed), *seq, false};
  op.blocked = *blocked != 0;
  op.frozen_at = *frozen_at;
  op.lease_id = std::move(*lease_id);
  op.remote_revision = *revision;
  op.sync_version = std::move(*version);
  op.reconcile_version = std::move(*reconcile_version);
  op.reconcile_revision = *reconcile_revision;
  op.after_conflict = *after_conflict != 0;
  return std::optional<OldestOp>(std::move(op));
}

CloudStatusResult block_outbox_op(sql::Connection& conn, const OldestOp& op, ConflictCode code,
                                  const wire::Record& record) {
  // The conflict is recorded before the operation is blocked, so a failing write leaves the
  // operation unblocked.
  if (auto recorded = record_conflict(conn, op.item.local_id, record_id(record), code, &record); !recorded) {
    return recorded;
  }
  if (!sql::execute(conn, "UPDATE cloud_outbox SET blocked = 1 WHERE seq = ?1", op.item.seq)) return cloud_fail(Io);
  return {};
}

// The snapshot action of local entry `local_id` in the form the cloud would show it: the parent by its cloud id,
// without revision and times.
CloudResult<std::optional<Json>> comparable_snapshot(sql::Connection& conn, const std::string& local_id) {
  // Any load failure gives "none", which the legacy check treats as unsettled, not as IO.
  auto row = load_entry_row(conn, local_id);
  if (!row) return std::optional<Json>();
  auto action = entry_snapshot_action(conn, *row);
  if (!action) return cloud_fail(Io);
  if (row->parent_id) {
    // A mapped parent is shown by its cloud id; an unmapped parent keeps its local id.
    auto stmt = sql::query(conn, "SELECT remote_id FROM cloud_entry_map WHERE local_id = ?1", *row->parent_id);
    if (!stmt) return cloud_fail(Io);
    auto found = stmt->step();
    if (!found) return cloud_fail(Io);
    if (*found) {
      auto remote = stmt->get_text(0);
      if (!remote) return cloud_fail(Io);
      (*action)["parentId"] = *remote;
    }
  }
  // Revision and times come from the cloud, so they are dropped before comparing.
  for (const char* key : {"revision", "createdAt", "updatedAt"}) action->erase(key);
  return std::optional<Json>(std::move(*action));
}

// The legacy dirty mark of the record's entry: settled (goes on) or held.
enum class Legacy { Proceed, Hold };
CloudResult<Legacy> settle_legacy_mark(sql::Connection& conn, const wire::Record& record) {
  // Only a map row still carrying the legacy mark matters; without one the record goes on to
  // `decide`.
  auto stmt = sql::query(conn, "SELECT local_id FROM cloud_entry_map WHERE remote_id = ?1 AND legacy_dirty = 1",
                         record_id(record));
  if (!stmt) return cloud_fail(Io);
  auto found = stmt->step();
  if (!found) return cloud_fail(Io);
  if (!*found) return Legacy::Proceed;
  auto local_id = stmt->get_text(0);
  if (!local_id) return cloud_fail(Io);

  bool settled = false;
  // Only an entry record can settle the mark; a tombstone always leads to a conflict and a hold.
  if (const auto* entry = std::get_if<wire::Entry>(&record)) {
    auto snapshot = comparable_snapshot(conn, *local_id);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto queued = row_exists(conn, "SELECT 1 FROM cloud_outbox WHERE local_id = ?1", *local_id);
    if (!queued) return std::unexpected(queued.error());
    // Settled needs three things: a local snapshot exists, it matches the cloud entry, and nothing
    // is queued for the entry.
    settled = *snapshot && wire::record_matches_action(**snapshot, *entry, false) && !*queued;
    if (settled) {
      // The map takes the cloud version before the mark is cleared and the entry's dirty flag is
      // recomputed.
      if (auto mapped = wire::upsert_entry_map(conn, *entry, *local_id, false); !mapped) {
        return std::unexpected(mapped.error());
      }
      if (!sql::execute(conn, "UPDATE cloud_entry_map SET legacy_dirty = 0 WHERE local_id = ?1", *local_id)) {
        return cloud_fail(Io);
      }
      if (auto dirty = recompute_dirty(conn, *local_id); !dirty) return std::unexpected(dirty.error());
    }
  }
  if (settled) return Legacy::Proceed;
  // An unsettled mark records a plain conflict, and the record is held without a verdict.
  if (auto recorded = record_conflict(conn, *local_id, record_id(record), ConflictCode::Conflict, &record);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  return Legacy::Hold;
}

enum class Verdict { Apply, Current, Hold };

// The entry is gone here too and a purge of it waits: both sides purged it, so nothing queued for it has
// anything left to say. Its operations go and the cloud's purge is recorded; answers whether that was the case.
CloudResult<bool> settle_purged_on_both_sides(sql::Connection& conn, const OldestOp& op,
                                              const wire::Tombstone& tombstone) {
  // A tombstone of another kind cannot settle the operation.
  if (tombstone.kind != op.item.kind) return false;
  auto gone = row_exists(conn, "SELECT 1 FROM cloud_local_tombstones WHERE id = ?1", op.item.local_id);
  if (!gone) return std::unexpected(gone.error());
  auto purging = row_exists(conn, kQueuedPurge, op.item.local_id, op.item.kind);
  if (!purging) return std::unexpected(purging.error());
  // Both conditions are needed: the entry has a local tombstone and a purge of it is queued.
  if (!*gone || !*purging) return false;
  if (auto purged = mark_remote_purged(conn, op.item, tombstone.purged_at); !purged) {
    return std::unexpected(purged.error());
  }
  // All of the entry's queued rows go, not only the oldest.
  if (!drop_entry_outbox_rows(conn, op.item.local_id)) return cloud_fail(Io);
  if (auto dirty = recompute_dirty(conn, op.item.local_id); !dirty) return std::unexpected(dirty.error());
  return true;
}

// The decision table, first matching rule wins; a conflict blocks the operation and holds the record.
CloudResult<Verdict> decide(sql::Connection& conn, const wire::Record& record, std::string_view lease_id,
                            std::int64_t now_ms) {
  // With nothing queued, only tag membership can hold the record; otherwise it is applied.
  auto found = oldest_op(conn, record_id(record));
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    auto member = mark_tag_members_for_refresh(conn, record, std::nullopt);
    if (!member) return std::unexpected(member.error());
    return *member ? Verdict::Hold : Verdict::Apply;
  }
  const OldestOp& op = **found;
  auto member = mark_tag_members_for_refresh(conn, record, op.item.seq);
  if (!member) return std::unexpected(member.error());
  if (*member) return Verdict::Hold;
  // A blocked operation keeps the record held, but the push conflict's copy of the record is
  // refreshed first.
  if (op.blocked) {
    if (auto refreshed = refresh_push_conflict_projection(conn, record); !refreshed) {
      return std::unexpected(refreshed.error());
    }
    return Verdict::Hold;
  }

  const auto* entry = std::get_if<wire::Entry>(&record);
  const auto* tombstone = std::get_if<wire::Tombstone>(&record);
  // The cloud version is the one the map already holds. If the entry was deleted locally, nothing
  // is applied; otherwise the record is applied again.
  if (entry != nullptr && op.remote_revision == entry->revision && op.sync_version == entry->sync_version) {
    auto gone = row_exists(conn, "SELECT 1 FROM cloud_local_tombstones WHERE id = ?1", op.item.local_id);
    if (!gone) return std::unexpected(gone.error());
    return *gone ? Verdict::Current : Verdict::Apply;
  }

  auto conflict = [&](ConflictCode code) -> CloudResult<Verdict> {
    if (auto blocked = block_outbox_op(conn, op, code, record); !blocked) return std::unexpected(blocked.error());
    return Verdict::Hold;
  };
  auto acknowledge = [&](const wire::Entry& confirmed) -> CloudResult<Verdict> {
    if (auto stored = store_remote_revision(conn, op.item, confirmed); !stored) return std::unexpected(stored.error());
    return Verdict::Current;
  };

  // An operation waiting for reconciliation decides on that rule alone; the frozen and tombstone
  // rules below are never reached.
  if (op.reconcile_version) {
    if (entry != nullptr && entry->sync_version == *op.reconcile_version &&
        op.reconcile_revision == entry->revision && create_matches_record(op.item, *entry)) {
      return acknowledge(*entry);
    }
    return conflict(ConflictCode::AlreadyExists);
  }
  const bool create = op.op_type() == "entry_create";
  // A request frozen within kFrozenHoldMs under this same lease, and not after a conflict, may
  // still get its push answer. The record is held and a later pull is requested instead of raising
  // a conflict.
  if (op.frozen_at && !op.after_conflict && saturating_sub(now_ms, *op.frozen_at) < kFrozenHoldMs &&
      op.lease_id && *op.lease_id == lease_id) {
    // The push's answer for this request may still come; the next pull reads everything again.
    if (auto asked = set_push_needs_pull(conn); !asked) return std::unexpected(asked.error());
    return Verdict::Hold;
  }
  // A purge on both sides takes precedence over the frozen-operation rules.
  if (tombstone != nullptr) {
    auto both = settle_purged_on_both_sides(conn, op, *tombstone);
    if (!both) return std::unexpected(both.error());
    if (*both) return Verdict::Current;
  }
  // A frozen request may already have reached the cloud. A matching purge or create is taken as
  // confirmed, and anything else conflicts.
  if (op.frozen_at) {
    if (tombstone != nullptr) {
      if (op.op_type() == "entry_purge" && tombstone->kind == op.item.kind) {
        if (auto purged = mark_remote_purged(conn, op.item, tombstone->purged_at); !purged) {
          return std::unexpected(purged.error());
        }
        return Verdict::Current;
      }
      return conflict(ConflictCode::Tombstoned);
    }
    if (create && create_matches_record(op.item, *entry)) return acknowledge(*entry);
    return conflict(create ? ConflictCode::AlreadyExists : ConflictCode::Conflict);
  }
  // An unfrozen operation was never sent, so any cloud change to its entry is a conflict.
  if (tombstone != nullptr) return conflict(ConflictCode::Tombstoned);
  return conflict(create ? ConflictCode::AlreadyExists : ConflictCode::Conflict);
}

}  // namespace

CloudResult<SyncSummary> reconcile_outbox_after_pull(sql::Connection& conn, std::span<const wire::Record> records,
                                                     std::string_view lease_id, std::int64_t now_ms) {
  SyncSummary counts;
  // Parents come before children in this order.
  for (const wire::Record* record : order_for_apply(records)) {
    // The letter seal is applied even to records that are held afterwards.
    if (auto sealed = apply_letter_seal(conn, *record); !sealed) return std::unexpected(sealed.error());
    auto legacy = settle_legacy_mark(conn, *record);
    if (!legacy) return std::unexpected(legacy.error());
    // A held legacy mark skips the record entirely, so no outcome is recorded for it.
    if (*legacy == Legacy::Hold) continue;
    auto verdict = decide(conn, *record, lease_id, now_ms);
    if (!verdict) return std::unexpected(verdict.error());
    // A Hold verdict stays Skipped, which records nothing and counts nothing.
    ApplyOutcome outcome = ApplyOutcome::skipped();
    if (*verdict == Verdict::Current) {
      outcome = ApplyOutcome::current();
    } else if (*verdict == Verdict::Apply) {
      auto decided = std::holds_alternative<wire::Entry>(*record)
                         ? apply_pulled_entry(conn, std::get<wire::Entry>(*record), now_ms)
                         : apply_pulled_tombstone(conn, std::get<wire::Tombstone>(*record));
      if (!decided) return std::unexpected(decided.error());
      outcome = std::move(*decided);
    }
    if (auto recorded = record_apply_outcome(conn, *record, outcome, counts); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  // Pulled counts every record, including held ones, so pulled can exceed applied plus replayed.
  counts.pulled = records.size();
  return counts;
}

}  // namespace tw
