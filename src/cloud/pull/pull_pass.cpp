/*
 * Runs one pull pass: a private copy of the session's lease, a choice of start cursor, the
 * session's pages, one transaction that applies them with the new checkpoint, then the cursor
 * acknowledgement. The caller's checkpoint copy is compared with the stored row before each
 * storage step and updated after each write. An ordinary pull reconciles every record with the
 * local outbox; other modes apply records directly, optionally settling an import. A lease failure
 * during the fetch re-registers the device once and falls back to a full snapshot.
 */
#include "cloud/pull/pull_pass.hpp"

#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <utility>

#include "cloud/apply/letter_seals.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/pull/outbox_reconcile.hpp"
#include "cloud/pull/pull_pages.hpp"
#include "cloud/pull/pulled_entries.hpp"
#include "cloud/pull/tag_cursors.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/requests.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// True when any branch finds a row, and the pull must then be a full snapshot: a push asked for
// it; an unblocked request frozen at or before ?3 or a tag operation without an expected head; a
// withheld or body-omitted entry, locked attachment seal or sealed conflict whose unlock time ?1
// has reached; or a ?2 conflict whose parent maps to a local entry with no conflict of its own.
constexpr std::string_view kNeedsFullPull =
    "SELECT EXISTS (\n"
    "                       SELECT 1 FROM cloud_checkpoint WHERE push_needs_pull = 1\n"
    "                       UNION ALL\n"
    "                       SELECT 1 FROM cloud_outbox WHERE blocked = 0 AND (\n"
    "                           frozen_at <= ?3 OR (kind = 'tag' AND expected_head IS NULL))\n"
    "                       UNION ALL\n"
    "                       SELECT 1 FROM cloud_entry_map m JOIN entries e ON e.id = m.local_id\n"
    "                        WHERE m.withheld = 1 AND m.remote_purged_at IS NULL AND e.unlock_at <= ?1\n"
    "                       UNION ALL\n"
    "                       SELECT 1 FROM cloud_entry_map m JOIN entries e ON e.id = m.local_id\n"
    "                        WHERE m.import_body_omitted = 1 AND m.remote_purged_at IS NULL AND e.unlock_at <= ?1\n"
    "                          AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = m.local_id)\n"
    "                       UNION ALL\n"
    "                       SELECT 1 FROM cloud_attachment_seals s\n"
    "                       JOIN cloud_entry_map m ON m.local_id = s.entry_id AND m.remote_id = s.remote_id\n"
    "                        WHERE s.locked = 1 AND s.unlock_at <= ?1 AND m.remote_purged_at IS NULL\n"
    "                       UNION ALL\n"
    "                       SELECT 1 FROM cloud_conflicts\n"
    "                        WHERE json_extract(remote_projection, '$.sealedLocked') = 1\n"
    "                          AND json_extract(remote_projection, '$.unlockAt') <= ?1\n"
    "                       UNION ALL\n"
    "                       SELECT 1 FROM cloud_conflicts child\n"
    "                       JOIN cloud_entry_map m ON m.remote_id = json_extract(child.remote_projection, "
    "'$.parentId')\n"
    "                       JOIN entries e ON e.id = m.local_id\n"
    "                        WHERE child.code = ?2 AND m.remote_purged_at IS NULL\n"
    "                          AND NOT EXISTS (SELECT 1 FROM cloud_conflicts parent WHERE parent.remote_id = "
    "m.remote_id)\n"
    "                     )";

// Sets push_ready only with no unfinished import job, every entry covered by a map row, queued
// operation or conflict, and every local tombstone by a queued operation or conflict; otherwise
// the flag is left as it was.
constexpr std::string_view kPushReady =
    "UPDATE cloud_checkpoint SET push_ready = 1\n"
    "                      WHERE NOT EXISTS (SELECT 1 FROM cloud_import_job WHERE last_imported_at IS NULL)\n"
    "                        AND NOT EXISTS (SELECT 1 FROM entries e WHERE\n"
    "                             NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id)\n"
    "                             AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id)\n"
    "                             AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = e.id))\n"
    "                        AND NOT EXISTS (SELECT 1 FROM cloud_local_tombstones t WHERE\n"
    "                             NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = t.id)\n"
    "                             AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = t.id))";

// While ?9 (ack pending) is set, last_synced_at keeps its old value; `ack_pulled_cursor` stamps it
// once the service confirms.
constexpr std::string_view kSaveCheckpoint =
    "UPDATE cloud_checkpoint SET project = ?1, account_id = ?2, uid = ?3, device_id = ?4,\n"
    "                     lease_id = ?5, cursor = ?6, head_cursor = ?7, floor_cursor = ?8,\n"
    "                     ack_pending = ?9, pull_session_id = ?10, server_offset_ms = ?11,\n"
    "                     last_synced_at = CASE WHEN ?9 THEN last_synced_at ELSE ?12 END\n"
    "                 WHERE singleton = 1";

// ?3 of kNeedsFullPull is the local clock minus this, saturated.
constexpr std::int64_t kNinetyDaysMs = 7'776'000'000;
// Records applied per batch read from the spool; the apply order holds across batches.
constexpr std::size_t kApplyBatch = 500;

// Blocked and unblocked tag operations both count; either makes the pass read the whole session
// into memory.
CloudResult<bool> queued_tag_ops(sql::Connection& conn) {
  auto stmt = sql::query(conn, "SELECT EXISTS (SELECT 1 FROM cloud_outbox WHERE kind = 'tag')");
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row || !*row) return cloud_fail(Io);
  auto value = stmt->get_int(0);
  if (!value) return cloud_fail(Io);
  return *value != 0;
}

// The session's device and a private copy of its lease; the copy's proof is wiped when it goes.
struct PassLease {
  UuidBytes device_id{};
  Lease lease;
  PassLease() = default;
  // Copies are deleted so the proof lives in one object and is wiped by its destructor.
  PassLease(const PassLease&) = delete;
  PassLease& operator=(const PassLease&) = delete;
  ~PassLease() { wipe_string(lease.lease_proof); }
};

CloudStatusResult take_lease(CloudGuard& guard, PassLease& out) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  const Session& session = *(*held)->session;
  if (!session.lease) return cloud_fail(LeaseInvalid);
  // Wiped before the assignment, so a second take after re-registration leaves no earlier proof in
  // this buffer.
  wipe_string(out.lease.lease_proof);
  out.device_id = session.device_id;
  out.lease = *session.lease;
  return {};
}

bool lease_failure(const CloudError& error) { return error.code == LeaseInvalid || error.code == LeaseExpired; }

CloudStatusResult check_unchanged(CloudGuard& guard, sql::Connection& conn, const Checkpoint& checkpoint) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  return ensure_checkpoint_unchanged(conn, *(*held)->session, checkpoint);
}

CloudResult<bool> needs_full_pull(CloudGuard& guard, Db& db, const Checkpoint& checkpoint) {
  const std::int64_t now = guard.now();
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  if (auto same = check_unchanged(guard, conn, checkpoint); !same) return std::unexpected(same.error());
  // The stored offset estimates the service clock for the unlock checks; the local clock drives
  // the ninety-day limit.
  return query_needs_full_pull(conn, saturating_add(now, checkpoint.server_offset_ms), now);
}

// Whether the pulled cursor still has to be acknowledged.
bool ack_needed(const PulledPages& pulled, const Checkpoint& checkpoint, const UuidBytes& lease_id) {
  // An empty full snapshot names no to cursor and leaves nothing to acknowledge.
  if (!pulled.to_cursor) return false;
  // A session, another cursor or another lease means this cursor is unacknowledged; otherwise the
  // stored flag carries over.
  if (pulled.session_id || checkpoint.cursor != pulled.to_cursor || checkpoint.lease_id != lease_id) return true;
  return checkpoint.ack_pending;
}

struct Applied {
  SyncSummary counts;
  bool epoch_moved = false;
};

CloudStatusResult save_checkpoint(sql::Connection& conn, const Session& session, const PassLease& held,
                                  const PulledPages& pulled, bool ack, std::int64_t now) {
  const std::optional<std::string> to = optional_display_text(pulled.to_cursor);
  // Without a pulled cursor the head falls back to the lease's head cursor.
  const std::string head = to ? *to : uuid_text(held.lease.head_cursor);
  const std::optional<std::string> uid =
      session.profile ? std::optional<std::string>(session.profile->uid) : std::nullopt;
  if (!sql::execute(conn, kSaveCheckpoint, session.project, uuid_text(session.account_id), uid,
                    uuid_text(held.device_id), uuid_text(held.lease.lease_id), to, head,
                    uuid_text(held.lease.floor_cursor), ack, optional_display_text(pulled.session_id),
                    pulled.server_offset_ms, now)) {
    return cloud_fail(Io);
  }
  return {};
}

// The records and the new checkpoint in one transaction.
CloudResult<Applied> apply_pull(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, const PassLease& held,
                                PulledPages& pulled, bool ack, PullMode mode, ImportSettling* import) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  auto session = require_session(guard);
  if (!session) return std::unexpected(session.error());
  const Session& current = *(*session)->session;
  // Compared inside the immediate transaction, so the check and every write below see the same
  // stored state.
  if (auto same = ensure_checkpoint_unchanged(conn, current, checkpoint); !same) return std::unexpected(same.error());
  // Started before any record is applied; its commit ends the pass and reports whether the seal
  // epoch moved.
  auto watch = SealEpochWatch::start(conn);
  if (!watch) return std::unexpected(watch.error());

  const std::int64_t now = guard.now();
  Applied applied;
  // The tag checks compare a tag operation with every pulled holder of its tag, so they read the whole session;
  // without a queued tag operation they have nothing to do and the records stream through in batches.
  auto tag_ops = queued_tag_ops(conn);
  if (!tag_ops) return std::unexpected(tag_ops.error());
  std::vector<wire::Record> all;
  if (*tag_ops) {
    auto read = pulled.spool.records(pulled.server_now_ms);
    if (!read) return std::unexpected(read.error());
    all = std::move(*read);
  }
  if (mode == PullMode::Ordinary) {
    // Cleared in the same transaction as the records, so it becomes permanent only with the final
    // commit.
    if (!sql::execute(conn, "UPDATE cloud_checkpoint SET push_needs_pull = 0")) return cloud_fail(Io);
    if (*tag_ops) {
      if (auto tags = reconcile_tag_cursors(conn, pulled.to_cursor, all); !tags) return std::unexpected(tags.error());
    }
  }
  // A full snapshot with queued tag operations releases the disagreeing ones before applying
  // records and previews the rest afterwards.
  if (pulled.is_full_snapshot && *tag_ops) {
    if (auto released = release_disagreeing_tag_ops(conn, pulled.to_cursor, all); !released) {
      return std::unexpected(released.error());
    }
  }
  const std::string lease_text = uuid_text(held.lease.lease_id);
  // Batches are handled in spool order; the first failure stops the stream before anything is
  // committed.
  auto streamed = pulled.spool.for_each_batch(
      pulled.server_now_ms, kApplyBatch, [&](std::span<const wire::Record> batch) -> CloudStatusResult {
        // `import` may be null; only the non-ordinary path receives it.
        auto counts = mode == PullMode::Ordinary ? reconcile_outbox_after_pull(conn, batch, lease_text, now)
                                                 : apply_pulled_records(conn, batch, now, import);
        if (!counts) return std::unexpected(counts.error());
        applied.counts.applied += counts->applied;
        applied.counts.replayed += counts->replayed;
        applied.counts.pulled += counts->pulled;
        return {};
      });
  if (!streamed) return std::unexpected(streamed.error());
  if (import != nullptr) {
    if (auto finished = import->finish(conn); !finished) return std::unexpected(finished.error());
  }
  if (mode == PullMode::Ordinary && !sql::execute(conn, kPushReady)) return cloud_fail(Io);
  if (pulled.is_full_snapshot && *tag_ops) {
    if (auto preview = preview_tag_ops(conn, pulled.to_cursor, all, now); !preview) return std::unexpected(preview.error());
  }
  // The clock is read again, so the sync time stored is the end of the apply.
  if (auto saved = save_checkpoint(conn, current, held, pulled, ack, guard.now()); !saved) {
    return std::unexpected(saved.error());
  }
  auto moved = watch->commit(conn, *tx);
  if (!moved) return std::unexpected(moved.error());
  applied.epoch_moved = *moved;
  return applied;
}

// The pages, with one re-registration and a full snapshot after a lease failure.
CloudResult<PulledPages> fetch(CloudGuard& guard, PassLease& held, const std::optional<UuidBytes>& start) {
  auto pulled = pull_page(guard, held.device_id, held.lease, start);
  // Only a lease failure leads on; any other outcome, good or bad, is final.
  if (pulled || !lease_failure(pulled.error())) return pulled;
  if (auto registered = call_register_device(guard, held.device_id, false); !registered) {
    return std::unexpected(registered.error());
  }
  // The old start cursor belonged to the stale lease, so the retry under the new lease asks for a
  // full snapshot.
  if (auto taken = take_lease(guard, held); !taken) return std::unexpected(taken.error());
  // An end-to-end encrypted lease stops the pass before any page is fetched under it.
  if (held.lease.content_mode == ContentMode::E2ee) return cloud_fail(E2eeRequired);
  return pull_page(guard, held.device_id, held.lease, std::nullopt);
}

CloudResult<SyncSummary> closing_counts(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                        const SyncSummary& applied) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  if (auto same = check_unchanged(guard, conn, checkpoint); !same) return std::unexpected(same.error());
  auto counts = read_sync_counts(conn);
  if (!counts) return std::unexpected(counts.error());
  SyncSummary summary = applied;
  summary.last_synced_at = counts->last_synced_at;
  // Negative stored counts clamp to zero instead of wrapping to huge unsigned values.
  summary.pending_count = counts->pending > 0 ? static_cast<std::uint64_t>(counts->pending) : 0;
  summary.conflict_count = counts->conflicts > 0 ? static_cast<std::uint64_t>(counts->conflicts) : 0;
  return summary;
}

}  // namespace

CloudResult<bool> query_needs_full_pull(sql::Connection& conn, std::int64_t server_now_ms, std::int64_t now_ms) {
  // ?1 is the estimated server clock, ?2 the PARENT_DEPENDENCY code, ?3 ninety days before the
  // local clock, saturated.
  auto stmt = sql::query(conn, kNeedsFullPull, server_now_ms, "PARENT_DEPENDENCY",
                         saturating_sub(now_ms, kNinetyDaysMs));
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row || !*row) return cloud_fail(Io);
  auto value = stmt->get_int(0);
  if (!value) return cloud_fail(Io);
  return *value != 0;
}

CloudResult<SyncSummary> pull_changes(CloudGuard& guard, Db& db, Checkpoint checkpoint, PullMode mode,
                                      ImportSettling* import) {
  if (mode == PullMode::Ordinary) publish_phase(guard, CloudPhase::Syncing);
  PassLease held;
  if (auto taken = take_lease(guard, held); !taken) return std::unexpected(taken.error());

  std::optional<UuidBytes> start;
  // Only an ordinary pull under the same lease continues from the stored cursor; anything else
  // starts a full snapshot.
  if (mode == PullMode::Ordinary && checkpoint.cursor && checkpoint.lease_id == held.lease.lease_id) {
    start = checkpoint.cursor;
  }
  // May empty `start` when the service no longer knows a pending cursor.
  auto acked = ack_pending_cursor(guard, db, checkpoint, held.lease, held.device_id, start);
  if (!acked) return std::unexpected(acked.error());
  start = *acked;
  // The full-pull checks run only while a cursor remains.
  if (start) {
    auto full = needs_full_pull(guard, db, checkpoint);
    if (!full) return std::unexpected(full.error());
    if (*full) start.reset();
  }

  auto pulled = fetch(guard, held, start);
  if (!pulled) return std::unexpected(pulled.error());
  {
    auto session = require_session(guard);
    if (!session) return std::unexpected(session.error());
    // Checked after the fetch and before the transaction: without a profile the pages are fetched
    // but never applied.
    if (!(*session)->session->profile) return cloud_fail(ProfileRequired);
  }
  const bool ack = ack_needed(*pulled, checkpoint, held.lease.lease_id);

  auto applied = apply_pull(guard, db, checkpoint, held, *pulled, ack, mode, import);
  if (!applied) return std::unexpected(applied.error());
  announce_seal_epoch_move(guard, applied->epoch_moved);

  // The copy now mirrors the row save_checkpoint wrote, which `ack_pulled_cursor` requires before
  // it sends anything.
  checkpoint.cursor = pulled->to_cursor;
  checkpoint.lease_id = held.lease.lease_id;
  checkpoint.ack_pending = ack;
  checkpoint.pull_session_id = pulled->session_id;
  if (ack) {
    // On failure the records stay applied and the stored ack_pending remains, for
    // `ack_pending_cursor` to settle before a later pull from this cursor.
    if (auto done = ack_pulled_cursor(guard, db, checkpoint, held.lease, held.device_id, *pulled->to_cursor); !done) {
      return std::unexpected(done.error());
    }
    checkpoint.ack_pending = false;
    checkpoint.pull_session_id.reset();
  }
  // Read after the acknowledgement, so last_synced_at includes its stamp.
  return closing_counts(guard, db, checkpoint, applied->counts);
}

}  // namespace tw
