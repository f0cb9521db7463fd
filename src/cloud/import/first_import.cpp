/*
 * Runs the first import of this device's journal into the cloud library. `run_first_import` takes
 * the lease, makes a backup (for a new job, or as a repair when invalid items validate again),
 * reconciles stale batches against a full snapshot, and requeues items. It then prepares and sends
 * one batch at a time until none is left, pulls a full reconciliation that must return every
 * confirmed item, and lets `finish_import` open pushing. Each step opens the journal afresh; a
 * writing step also begins "BEGIN IMMEDIATE" and proves the checkpoint unchanged. A lease failure
 * from the service registers the device again and ends the run.
 */
#include "cloud/import/first_import.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud/apply/letter_seals.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/import/import_backup.hpp"
#include "cloud/import/import_batches.hpp"
#include "cloud/import/import_items.hpp"
#include "cloud/pull/pull_pages.hpp"
#include "cloud/pull/pull_pass.hpp"
#include "cloud/pull/pulled_entries.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/leased_rpc.hpp"
#include "cloud/session/requests.hpp"
#include "cloud/session/session_checkpoint.hpp"
#include "cloud/wire/stored_json.hpp"
#include "cloud/wire/text_rows.hpp"
#include "journal/entries.hpp"
#include "journal/outbox.hpp"
#include "core/safe_integer.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// True only while pushing is not yet ready and some entry has neither a cloud mapping nor a queued
// operation, or some local tombstone has no queued operation.
constexpr std::string_view kNeedsImport =
    "SELECT push_ready = 0 AND EXISTS (\n"
    "                    SELECT 1 FROM entries e WHERE NOT EXISTS\n"
    "                        (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id)\n"
    "                        AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id)\n"
    "                    UNION ALL SELECT 1 FROM cloud_local_tombstones t\n"
    "                       WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = t.id)\n"
    "                 ) FROM cloud_checkpoint";

// Invalid items are requeued only while no batch of any kind is pending.
constexpr std::string_view kInvalidToRequeue =
    "SELECT id, payload FROM cloud_import_items WHERE state = 'invalid'\n"
    "                   AND NOT EXISTS (SELECT 1 FROM cloud_import_batches)";

// Live entries that no batch took and the cloud never received, with no conflict of their own: the draft letters
// (an import sends no draft's words) and anything else the import left behind.
constexpr std::string_view kUnsentEntries =
    "SELECT e.id FROM entries e WHERE NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id)\n"
    "                   AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id)\n"
    "                   AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = e.id) ORDER BY e.seq";

// Records applied per batch read from the reconciliation spool.
constexpr std::size_t kApplyBatch = 500;

// The session's device and a private copy of its lease; the copy's proof is wiped when the import ends.
struct ImportLease {
  UuidBytes device_id{};
  Lease lease;
  std::string lease_text;
  ImportLease() = default;
  // Copying is deleted, so the proof exists in one place here and is wiped once.
  ImportLease(const ImportLease&) = delete;
  ImportLease& operator=(const ImportLease&) = delete;
  ~ImportLease() { wipe_string(lease.lease_proof); }
};

// A session without a lease fails with LEASE_INVALID. `lease_text` is the form compared with the
// batches' `lease_id` and the job's `reconciled_lease`.
CloudStatusResult take_lease(CloudGuard& guard, ImportLease& out) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  const Session& session = *(*held)->session;
  if (!session.lease) return cloud_fail(LeaseInvalid);
  out.device_id = session.device_id;
  out.lease = *session.lease;
  out.lease_text = uuid_text(out.lease.lease_id);
  return {};
}

// Only these two codes lead to registering the device again; any other failure just ends the run.
bool lease_failure(const CloudError& error) { return error.code == LeaseInvalid || error.code == LeaseExpired; }

std::int64_t seal_time(CloudGuard& guard, const Checkpoint& checkpoint) {
  return import_seal_time(guard.now(), checkpoint.server_offset_ms);
}

// After a lease failure of the service: the device registers again and the run ends with that failure (or
// with the registration's own).
CloudError after_lease_failure(CloudGuard& guard, const ImportLease& held, CloudError failure) {
  // A failed registration replaces the original failure as the run's error.
  if (auto registered = call_register_device(guard, held.device_id, false); !registered) return registered.error();
  return failure;
}

// The journal opened for one step of the run, with the session's proof that the checkpoint is unchanged.
struct Step {
  OpenJournal journal;
  const Session* session = nullptr;
  sql::Connection& conn() { return journal.connection.conn(); }
};

CloudResult<Step> open_step(CloudGuard& guard, Db& db) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  return Step{std::move(*journal), &*(*held)->session};
}

// A step that writes: the journal opened, "BEGIN IMMEDIATE", and the run's checkpoint proven unchanged. The
// transaction goes (rolled back unless committed) before the journal is released.
struct WriteStep {
  // `step` is declared before `tx`, so members are destroyed in reverse order: the transaction
  // rolls back before the journal is released.
  Step step;
  sql::Transaction tx;
  sql::Connection& conn() { return step.conn(); }
};

CloudResult<WriteStep> begin_write_step(CloudGuard& guard, Db& db, const Checkpoint& checkpoint) {
  auto step = open_step(guard, db);
  if (!step) return std::unexpected(step.error());
  // The transaction begins before the checkpoint check, so the check and the writes that follow
  // see the same state under the write lock.
  auto tx = sql::Transaction::begin(step->conn(), sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  if (auto same = ensure_checkpoint_unchanged(step->conn(), *step->session, checkpoint); !same) {
    return std::unexpected(same.error());
  }
  return WriteStep{std::move(*step), std::move(*tx)};
}

// The first import's part in a direct apply: pulled records settle items, and after the last record the item
// states are refreshed; the reconciliation pull also requires every confirmed item to be back.
class ImportApply final : public ImportSettling {
 public:
  explicit ImportApply(bool require_settled) : require_settled_(require_settled) {}
  CloudResult<bool> settle(sql::Connection& conn, const wire::Record& record) override {
    return settle_import_item(conn, record, true);
  }
  CloudStatusResult finish(sql::Connection& conn) override {
    // Every confirmed item still unsettled after the refresh fails the reconciliation pull, and
    // only that pull.
    if (auto refreshed = refresh_import_item_states(conn); !refreshed) return refreshed;
    if (!require_settled_) return {};
    auto stmt = sql::query(conn, "SELECT 1 FROM cloud_import_items WHERE state = 'confirmed'");
    if (!stmt) return cloud_fail(Io);
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    // The cloud's snapshot lacks something it confirmed for the import.
    if (*row) return cloud_fail(CloudReplyUnreadable);
    return {};
  }

 private:
  bool require_settled_;
};

// Read only: there is no transaction, but the checkpoint is still proven unchanged before the job
// state is read.
CloudResult<std::optional<ImportJobState>> read_import_state(CloudGuard& guard, Db& db, const Checkpoint& checkpoint) {
  auto step = open_step(guard, db);
  if (!step) return std::unexpected(step.error());
  if (auto same = ensure_checkpoint_unchanged(step->conn(), *step->session, checkpoint); !same) {
    return std::unexpected(same.error());
  }
  return read_import_job_state(step->conn());
}

CloudResult<bool> revalidate_invalid_import_items(CloudGuard& guard, Db& db, const Checkpoint& checkpoint) {
  auto step = begin_write_step(guard, db, checkpoint);
  if (!step) return std::unexpected(step.error());
  auto items = recheck_invalid_import_items(step->conn(), seal_time(guard, checkpoint));
  if (!items) return std::unexpected(items.error());
  if (!step->tx.commit()) return cloud_fail(Io);
  // True when the recheck touched any item; the caller then takes a repair backup.
  return !items->empty();
}

CloudStatusResult backup_step(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, ImportBackupUse use) {
  // The phase is published before the session is checked, so it shows even if the step then fails.
  publish_phase(guard, CloudPhase::BackingUp);
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  return take_import_backup(db, guard.clock(), *(*held)->session, checkpoint, use);
}

// Whether the pending batches must be reconciled with a full snapshot before anything is sent.
CloudResult<bool> check_import_batches(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                       const std::string& lease_text, std::int64_t now) {
  // Three tests, each run only while the previous ones found nothing: the lease was never
  // reconciled; some batch belongs to another lease or was frozen at or before `now -
  // kImportBatchStaleMs` (a batch exactly that old counts as stale); the pending batch no longer
  // verifies. A missing job fails with LIBRARY_CHANGED.
  auto step = begin_write_step(guard, db, checkpoint);
  if (!step) return std::unexpected(step.error());
  sql::Connection& conn = step->conn();
  auto job = read_import_job_state(conn);
  if (!job) return std::unexpected(job.error());
  if (!*job) return cloud_fail(LibraryChanged);
  bool answer = (*job)->reconciled_lease != lease_text;
  if (!answer) {
    auto stale = sql::query(conn, "SELECT 1 FROM cloud_import_batches WHERE lease_id <> ?1 OR frozen_at <= ?2",
                            lease_text, saturating_sub(now, kImportBatchStaleMs));
    if (!stale) return cloud_fail(Io);
    auto row = stale->step();
    if (!row) return cloud_fail(Io);
    answer = *row;
  }
  if (!answer) {
    auto unsendable = verify_pending_import_batch(conn, seal_time(guard, checkpoint));
    if (!unsendable) return std::unexpected(unsendable.error());
    answer = *unsendable;
  }
  if (!step->tx.commit()) return cloud_fail(Io);
  return answer;
}

// The fetched snapshot applied directly, then every batch dropped and the lease recorded as reconciled.
CloudResult<bool> reset_import_batches(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, PulledPages& pulled,
                                       const std::string& lease_text) {
  auto step = begin_write_step(guard, db, checkpoint);
  if (!step) return std::unexpected(step.error());
  sql::Connection& conn = step->conn();
  auto watch = SealEpochWatch::start(conn);
  if (!watch) return std::unexpected(watch.error());
  const std::int64_t now = guard.now();
  // With `false`, the refresh does not require confirmed items to be back, since batches are being
  // discarded.
  ImportApply import(false);
  // The whole snapshot is applied in batches of `kApplyBatch` records inside this one transaction,
  // all with the same `now`; a failure in any batch rolls back everything.
  auto applied = pulled.spool.for_each_batch(
      pulled.server_now_ms, kApplyBatch, [&](std::span<const wire::Record> batch) -> CloudStatusResult {
        auto counts = apply_pulled_records(conn, batch, now, &import);
        if (!counts) return std::unexpected(counts.error());
        return {};
      });
  if (!applied) return std::unexpected(applied.error());
  if (auto finished = import.finish(conn); !finished) return std::unexpected(finished.error());
  // Items are detached from their batches before the batches are deleted.
  for (std::string_view sql_text : {"UPDATE cloud_import_items SET batch_id = NULL WHERE batch_id IS NOT NULL",
                                    "DELETE FROM cloud_import_batches"}) {
    if (!sql::execute(conn, sql_text)) return cloud_fail(Io);
  }
  // Recording the lease makes the next `check_import_batches` pass its first test for this lease.
  if (!sql::execute(conn, "UPDATE cloud_import_job SET reconciled_lease = ?1", lease_text)) return cloud_fail(Io);
  // Commits and answers whether the seal epoch moved; the caller announces that move.
  return watch->commit(conn, step->tx);
}

CloudStatusResult reconcile_batches(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, const ImportLease& held) {
  publish_phase(guard, CloudPhase::Reconciling);
  auto pulled = pull_page(guard, held.device_id, held.lease, std::nullopt);
  if (!pulled) {
    if (lease_failure(pulled.error())) return cloud_fail(after_lease_failure(guard, held, pulled.error()));
    return std::unexpected(pulled.error());
  }
  auto moved = reset_import_batches(guard, db, checkpoint, *pulled, held.lease_text);
  if (!moved) return std::unexpected(moved.error());
  announce_seal_epoch_move(guard, *moved);
  return {};
}

// Retry items go back to the queue; invalid ones whose payload validates now too, while no batch is pending.
CloudStatusResult requeue_import_items(CloudGuard& guard, Db& db, const Checkpoint& checkpoint) {
  auto step = begin_write_step(guard, db, checkpoint);
  if (!step) return std::unexpected(step.error());
  sql::Connection& conn = step->conn();
  // Retry items are requeued unconditionally, before the invalid ones are looked at.
  if (!sql::execute(conn, "UPDATE cloud_import_items SET state = 'queued' WHERE state = 'retry'")) return cloud_fail(Io);
  std::vector<std::pair<std::string, std::string>> invalid;
  {
    auto stmt = sql::query(conn, kInvalidToRequeue);
    if (!stmt) return cloud_fail(Io);
    for (;;) {
      auto row = stmt->step();
      if (!row) return cloud_fail(Io);
      if (!*row) break;
      auto id = stmt->get_text(0);
      auto payload = stmt->get_text(1);
      if (!id || !payload) return cloud_fail(Io);
      invalid.emplace_back(std::move(*id), std::move(*payload));
    }
  }
  for (const auto& [id, text] : invalid) {
    // A payload at or above the batch size limit stays invalid and is not parsed.
    if (text.size() >= kImportBatchMaxBytes) continue;
    auto payload = parse_stored_json(text);
    // An unreadable stored payload fails the whole step, and the rollback undoes the retry requeue
    // as well.
    if (!payload) return std::unexpected(payload.error());
    auto valid = validate_import_payload(conn, *payload);
    if (!valid) return std::unexpected(valid.error());
    if (*valid && !sql::execute(conn, "UPDATE cloud_import_items SET state = 'queued' WHERE id = ?1", id)) {
      return cloud_fail(Io);
    }
  }
  if (!step->tx.commit()) return cloud_fail(Io);
  return {};
}

CloudResult<std::optional<ImportBatch>> prepare_import_batch(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                             const std::string& lease_text) {
  auto step = begin_write_step(guard, db, checkpoint);
  if (!step) return std::unexpected(step.error());
  sql::Connection& conn = step->conn();
  auto batch = build_import_batch(conn, lease_text, guard.now(), seal_time(guard, checkpoint));
  // On failure this returns without COMMIT, so the transaction rolls back; an empty optional means
  // nothing is left to send.
  if (!batch) return batch;
  if (!step->tx.commit()) return cloud_fail(Io);
  return batch;
}

// One batch sent under the shared storage lock (held from the library check until the reply is in) and its
// receipt applied; answers the receipt's counts.
CloudResult<ImportReceipt> send_import_batch(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                             std::string_view library_id, const ImportLease& held,
                                             const ImportBatch& batch) {
  // Starts as an IO failure so `reply` has a value before the scope; the leased call replaces it.
  RpcResult reply = std::unexpected(RpcFailure{cloud_error(Io), std::nullopt});
  Json request;
  {
    auto storage = open_bound_journal(db, library_id);
    if (!storage) return cloud_fail(cloud_error_from_app(storage.error()));
    auto verified = verify_import_batch_request(batch);
    if (!verified) return std::unexpected(verified.error());
    request = std::move(*verified);
    // A request carrying a letter that may not travel yet fails with CLOUD_REQUEST_FAILED and is
    // never sent.
    if (!letters_may_travel(request, seal_time(guard, checkpoint))) return cloud_fail(CloudRequestFailed);
    Json params = Json::object();
    params["p_device_id"] = uuid_text(held.device_id);
    params["p_lease_id"] = held.lease_text;
    params["p_lease_proof"] = held.lease.lease_proof;
    params["p_payload"] = request;
    reply = call_leased_rpc(guard, "bulk_import", params);
  }
  if (!reply) {
    if (lease_failure(reply.error().error)) return cloud_fail(after_lease_failure(guard, held, reply.error().error));
    return cloud_fail(reply.error().error);
  }
  // The reply is read against the batch's operation id and the exact request that was sent.
  auto receipt = parse_bulk_import_reply(*reply, batch.op_id, request);
  if (!receipt) return std::unexpected(receipt.error());
  if (auto confirmed = confirm_import_batch(guard, db, checkpoint, batch.op_id, receipt->results); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  return receipt;
}

// Once the import is done, everything it left on this device goes the ordinary way, as a queued create (and its
// trashing): nothing written before sign-in waits for ever while the page says all is sent.
CloudStatusResult queue_unsent_entries(sql::Connection& conn, const Clock& clock) {
  auto ids = text_rows(conn, kUnsentEntries);
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    // An entry that cannot be loaded fails the whole queueing with IO.
    auto row = load_entry_row(conn, id);
    if (!row) return cloud_fail(Io);
    if (auto queued = record_entry_baseline(conn, clock, *row); !queued) return cloud_fail(Io);
  }
  return {};
}

}  // namespace

CloudResult<bool> needs_first_import(CloudGuard& guard, Db& db) {
  auto step = open_step(guard, db);
  if (!step) return std::unexpected(step.error());
  sql::Connection& conn = step->conn();
  // The checkpoint is loaded only to prove the session still matches it; its value is not used.
  if (auto checkpoint = load_checkpoint(conn, *step->session); !checkpoint) {
    return std::unexpected(checkpoint.error());
  }
  auto job = read_import_job_state(conn);
  if (!job) return std::unexpected(job.error());
  // An unfinished job always needs the import, whatever the entries look like.
  if (*job && !(*job)->finished) return true;
  auto answer = sql::query_int(conn, kNeedsImport);
  if (!answer) return cloud_fail(Io);
  return *answer != 0;
}

CloudResult<SyncCounts> finish_import(CloudGuard& guard, Db& db, std::string_view library_id) {
  auto step = open_step(guard, db);
  if (!step) return std::unexpected(step.error());
  sql::Connection& conn = step->conn();
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  auto checkpoint = load_checkpoint(conn, *step->session);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  // A different library, or a checkpoint still awaiting acknowledgement, fails with
  // LIBRARY_CHANGED.
  if (checkpoint->library_id != library_id || checkpoint->ack_pending) return cloud_fail(LibraryChanged);
  if (auto refreshed = refresh_import_item_states(conn); !refreshed) return std::unexpected(refreshed.error());
  if (auto sealed = refresh_sealed_letter_items(conn, "retry", seal_time(guard, *checkpoint)); !sealed) {
    return std::unexpected(sealed.error());
  }
  auto pending = import_items_pending(conn);
  if (!pending) return std::unexpected(pending.error());
  // The refreshed item states are committed before failing. Items waiting in retry give
  // CLOUD_REQUEST_FAILED; otherwise the pending items give IMPORT_VALIDATION_FAILED.
  if (*pending) {
    auto retry = sql::query(conn, "SELECT 1 FROM cloud_import_items WHERE state = 'retry'");
    if (!retry) return cloud_fail(Io);
    auto row = retry->step();
    if (!row) return cloud_fail(Io);
    const bool waits = *row;
    retry->reset();
    if (!tx->commit()) return cloud_fail(Io);
    return cloud_fail(waits ? CloudRequestFailed : ImportValidationFailed);
  }
  // These writes, the queueing of leftovers and the import time all commit together, so any
  // failure leaves the import unfinished and the items in place.
  for (std::string_view sql_text : {"UPDATE cloud_checkpoint SET push_ready = 1", "DELETE FROM cloud_import_items",
                                    "DELETE FROM cloud_import_batches"}) {
    if (!sql::execute(conn, sql_text)) return cloud_fail(Io);
  }
  if (auto queued = queue_unsent_entries(conn, guard.clock()); !queued) return std::unexpected(queued.error());
  if (!sql::execute(conn, "UPDATE cloud_import_job SET last_imported_at = ?1", guard.now())) return cloud_fail(Io);
  auto counts = read_sync_counts(conn);
  if (!counts) return std::unexpected(counts.error());
  if (!tx->commit()) return cloud_fail(Io);
  return counts;
}

CloudResult<SyncSummary> run_first_import(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                          std::string_view library_id) {
  // `held` lives for the whole run, so its proof is wiped on every return.
  ImportLease held;
  if (auto taken = take_lease(guard, held); !taken) return std::unexpected(taken.error());

  auto job = read_import_state(guard, db, checkpoint);
  if (!job) return std::unexpected(job.error());
  // With no job, or only a finished one, a new job's backup is taken. An unfinished job gets a
  // repair backup only when revalidation changed some item.
  if (!*job || (*job)->finished) {
    if (auto made = backup_step(guard, db, checkpoint, ImportBackupUse::NewJob); !made) {
      return std::unexpected(made.error());
    }
  } else {
    auto repair = revalidate_invalid_import_items(guard, db, checkpoint);
    if (!repair) return std::unexpected(repair.error());
    if (*repair) {
      if (auto repaired = backup_step(guard, db, checkpoint, ImportBackupUse::Repair); !repaired) {
        return std::unexpected(repaired.error());
      }
    }
  }

  auto stale = check_import_batches(guard, db, checkpoint, held.lease_text, guard.now());
  if (!stale) return std::unexpected(stale.error());
  if (*stale) {
    if (auto reconciled = reconcile_batches(guard, db, checkpoint, held); !reconciled) {
      return std::unexpected(reconciled.error());
    }
  }

  if (auto requeued = requeue_import_items(guard, db, checkpoint); !requeued) return std::unexpected(requeued.error());
  publish_phase(guard, CloudPhase::Importing);
  std::int64_t imported_applied = 0;
  std::int64_t imported_replayed = 0;
  // Each batch is prepared and sent in its own transactions until preparing answers none; the
  // receipt counts add up across batches.
  for (;;) {
    auto batch = prepare_import_batch(guard, db, checkpoint, held.lease_text);
    if (!batch) return std::unexpected(batch.error());
    if (!*batch) break;
    auto receipt = send_import_batch(guard, db, checkpoint, library_id, held, **batch);
    if (!receipt) return std::unexpected(receipt.error());
    imported_applied += receipt->applied;
    imported_replayed += receipt->replayed;
    publish_phase(guard, CloudPhase::Importing);
  }

  publish_phase(guard, CloudPhase::Reconciling);
  // The reconciliation pull uses the checkpoint read again after the sends, not the one the run
  // started with.
  auto reloaded = reload_checkpoint(guard, db, checkpoint);
  if (!reloaded) return std::unexpected(reloaded.error());
  ImportApply import(true);
  auto pulled = pull_changes(guard, db, *reloaded, PullMode::FullReconciliation, &import);
  if (!pulled) return std::unexpected(pulled.error());
  if (auto finished = finish_import(guard, db, library_id); !finished) return std::unexpected(finished.error());

  // The pull's summary gains the applied and replayed counts from the batch receipts.
  SyncSummary summary = *pulled;
  summary.applied += static_cast<std::uint64_t>(imported_applied);
  summary.replayed += static_cast<std::uint64_t>(imported_replayed);
  return summary;
}

}  // namespace tw
