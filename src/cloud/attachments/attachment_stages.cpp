/*
 * Picks the remote attachments due for download, then fetches, verifies and installs them one at a
 * time, and drives both attachment stages of a run. The download stage reads its queue in a
 * guarded step. For each task it parses and gates the stored projection, holds the library-bound
 * storage lock only while signing and fetching, re-checks the row in a step of its own before each
 * network attempt, and installs the bytes once verified. A failed task goes to
 * `record_attachment_failure`, which either parks the row with a back-off or ends the stage.
 */
#include "cloud/attachments/attachment_stages.hpp"

#include <cmath>

#include "cloud/attachments/attachment_install.hpp"
#include "cloud/attachments/attachment_upload.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/session_checkpoint.hpp"
#include "cloud/wire/attachment_content.hpp"
#include "cloud/wire/attachment_records.hpp"
#include "cloud/wire/wire_records.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// 50 × 1,048,576 bytes, the 50 MiB upper bound of the download gate.
constexpr std::int64_t kMaxDownloadBytes = 52428800;

// The re-check before every attempt of a download: the row still wants exactly this projection, judged at the
// earlier of the local and the service's clock.
CloudStatusResult remote_still_due(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                   const RemoteAttachmentTask& task) {
  // Both local time and service time (local plus the snapshot's offset) go to the due test, so it
  // can judge a letter's seal on each clock. A journal that fails to open is passed on as it is, a
  // failed query is IO, and a row no longer due is CONFLICT.
  const std::int64_t now = guard.now();
  const std::int64_t server_now = saturating_add(now, snapshot.server_offset_ms);
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  auto due = is_remote_attachment_due(journal->connection.conn(), task, now, server_now);
  if (!due) return cloud_fail(Io);
  if (!*due) return cloud_fail(Conflict);
  return {};
}

CloudResult<std::vector<RemoteAttachmentTask>> load_download_queue(CloudGuard& guard, Db& db,
                                                                   const Checkpoint& snapshot) {
  std::vector<RemoteAttachmentTask> tasks;
  // Read once, before the step, and on the local clock; the same value is bound for `retry_at` and
  // every seal test of the query.
  const std::int64_t now = guard.now();
  auto done = run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) -> CloudStatusResult {
    auto due = select_due_remote_attachments(conn, now);
    if (!due) return std::unexpected(due.error());
    // Moved out only when the query succeeds; on any failure the frame rolls back and the empty
    // vector is never returned.
    tasks = std::move(*due);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return tasks;
}

}  // namespace

CloudResult<std::vector<RemoteAttachmentTask>> select_due_remote_attachments(sql::Connection& conn,
                                                                            std::int64_t now_ms) {
  // A cached row comes back only when its verification source starts with "server_", so this
  // device fetches and checks it itself. A remote with an edit row of the same id is left out.
  // `?2` caps the list at `kAttachmentQueueLimit`, ordered by `retry_at` and then `id`.
  auto stmt = sql::query(conn, R"(SELECT a.id, a.entry_id, a.projection, a.attempts FROM cloud_attachment_remote a
    JOIN entries e ON e.id = a.entry_id
    JOIN cloud_entry_map m ON m.local_id = e.id
    WHERE a.retry_at <= ?1 AND (a.cached = 0 OR a.verification_source LIKE 'server_%') AND a.visible = 1
      AND m.remote_purged_at IS NULL AND m.withheld = 0
      AND NOT (e.status IS 'sealed' AND e.unlock_at > ?1)
      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_seals s WHERE s.entry_id = e.id AND (s.locked = 1 OR s.unlock_at > ?1))
      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits x WHERE x.id = a.id)
    ORDER BY a.retry_at, a.id LIMIT ?2)",
                         now_ms, static_cast<std::int64_t>(kAttachmentQueueLimit));
  if (!stmt) return cloud_fail(Io);
  std::vector<RemoteAttachmentTask> tasks;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) break;
    auto id = stmt->get_text(0);
    auto entry = stmt->get_text(1);
    auto projection = stmt->get_text(2);
    auto attempts = stmt->get_int(3);
    // An unreadable column or an attempts count outside 0..UINT32_MAX fails the whole queue as IO
    // instead of skipping that row, so the cast below never truncates.
    if (!id || !entry || !projection || !attempts || *attempts < 0 ||
        *attempts > std::numeric_limits<std::uint32_t>::max()) {
      return cloud_fail(Io);
    }
    tasks.push_back({std::move(*id), std::move(*entry), std::move(*projection), static_cast<std::uint32_t>(*attempts)});
  }
  return tasks;
}

CloudStatusResult check_remote_downloadable(const Remote& remote, const UuidBytes& account_id) {
  // State and codec are checked first because they can still change on the service. A "pending"
  // blob with a malformed key is therefore BLOB_UNAVAILABLE and is retried later, not
  // BLOB_INTEGRITY_FAILED.
  if (remote.blob_state != "available" || remote.codec != "plain") return cloud_fail(BlobUnavailable);
  const bool sound = is_canonical_object_key(remote.object_key, account_id, remote.sha256) &&
                     !is_nil_uuid(remote.blob_id) && remote.kind == "image" && std::isfinite(remote.position) &&
                     remote.size_bytes >= 1 && remote.size_bytes <= kMaxDownloadBytes &&
                     !wire::client_request_id_invalid(remote.client_request_id);
  if (!sound) return cloud_fail(BlobIntegrityFailed);
  return {};
}

TransferStatus download_remote_attachment(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                          const RemoteAttachmentTask& task) {
  // An unparsable projection fails the task before any session lookup or network call.
  auto remote = parse_remote_attachment(task.projection);
  if (!remote) return transfer_fail(remote.error());
  auto held = require_session(guard);
  if (!held) return transfer_fail(held.error());
  const UuidBytes account = (*held)->session->account_id;
  if (auto gate = check_remote_downloadable(*remote, account); !gate) return transfer_fail(gate.error());

  std::string content;
  {
    // Bound to the run's library until the bytes have arrived: an export, a restore or a move waits.
    auto bound = open_bound_journal(db, snapshot.library_id);
    if (!bound) return transfer_fail(cloud_error_from_app(bound.error()));
    auto fetched =
        sign_and_fetch(guard, remote->object_key, account, [&] { return remote_still_due(guard, db, snapshot, task); });
    // This error is already a transfer failure and is passed on unchanged.
    if (!fetched) return std::unexpected(fetched.error());
    // Refused signing and a missing object alike: the blob may come back later.
    if (fetched->outcome != FetchOutcome::Content) return transfer_fail(BlobUnavailable);
    content = std::move(fetched->content);
  }
  // A view over `content` without copying, so `content` has to stay alive until the install
  // returns.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto extension = verify_attachment_bytes(bytes, remote->sha256, remote->size_bytes, remote->mime);
  if (!extension) return transfer_fail(extension.error());
  if (auto installed = install_downloaded_attachment(guard, db, snapshot, task, *remote, bytes, *extension);
      !installed) {
    return transfer_fail(installed.error());
  }
  return {};
}

CloudResult<bool> attachments_need_sync(sql::Connection& conn, std::int64_t now_ms) {
  // Called without the manual flag, so edits parked until the user asks do not count. A non-empty
  // edit list answers true without querying downloads.
  auto edits = select_due_attachment_edits(conn, now_ms, false);
  if (!edits) return std::unexpected(edits.error());
  if (!edits->empty()) return true;
  auto downloads = select_due_remote_attachments(conn, now_ms);
  if (!downloads) return std::unexpected(downloads.error());
  return !downloads->empty();
}

CloudResult<bool> run_upload_stage(CloudGuard& guard, Db& db, const Checkpoint& snapshot, bool manual) {
  auto tasks = load_attachment_upload_queue(guard, db, snapshot, manual);
  if (!tasks) return std::unexpected(tasks.error());
  // An empty queue answers false without asking the outbox.
  if (tasks->empty()) return false;
  for (const AttachmentEditTask& task : *tasks) {
    auto done = transfer_attachment_edit(guard, db, snapshot, task);
    if (done) continue;
    // A run-ending code comes back from recording as an error, which stops the stage before the
    // remaining tasks. Any other failure is parked on its row and the loop goes on.
    if (auto recorded = record_attachment_failure(guard, db, snapshot, task, done.error().error,
                                                  done.error().retry_after);
        !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  // This also counts the operations this stage has just queued for its transfers.
  return has_unsent_attachment_ops(guard, db, snapshot);
}

CloudStatusResult run_download_stage(CloudGuard& guard, Db& db, std::string_view library_id) {
  // The download stage takes a fresh bound checkpoint for the library instead of the upload
  // stage's snapshot.
  auto snapshot = load_bound_checkpoint(guard, db, library_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto tasks = load_download_queue(guard, db, *snapshot);
  if (!tasks) return std::unexpected(tasks.error());
  for (const RemoteAttachmentTask& task : *tasks) {
    auto done = download_remote_attachment(guard, db, *snapshot, task);
    if (done) continue;
    if (auto recorded = record_attachment_failure(guard, db, *snapshot, task, done.error().error,
                                                  done.error().retry_after);
        !recorded) {
      // Only a run-ending code, or a failure of the recording itself, gets here; it becomes the
      // stage's answer.
      return recorded;
    }
  }
  return {};
}

}  // namespace tw
