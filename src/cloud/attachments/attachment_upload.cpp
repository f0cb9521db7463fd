/*
 * Carries one local attachment edit into the cloud outbox. `Upload::run` first decides inside a
 * guarded journal step. An edit that already matches the cloud is deleted, a local removal or a
 * caption and position change becomes a queued delete or update operation, and only a new local
 * attachment yields an `UploadPlan`. For a plan, it holds the library-bound storage lock while it
 * promotes the bytes to a blob (or reuses the one stored on the edit) and fetches the object back
 * to vouch for it. It then releases the lock and queues an add operation after one more due check.
 * Every write names the edit's id and generation.
 */
#include "cloud/attachments/attachment_upload.hpp"

#include "cloud/attachments/blob_promotion.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/wire/attachment_content.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// What the decision hands to the network part of an upload.
struct UploadPlan {
  LocalAttachmentRow row;
  std::vector<std::uint8_t> bytes;
  std::string entry_remote_id;
  std::optional<UploadLeaseState> lease;
  std::optional<std::string> promoted_blob;
  bool promoted_rejected = false;
};

CloudStatusResult io_if(bool failed) {
  if (failed) return cloud_fail(Io);
  return {};
}

// Both sides present with the same base: the local caption and position over the cloud's projection. Any other
// difference is not this device's to settle.
CloudStatusResult queue_update_or_conflict(sql::Connection& conn, const Clock& clock, const EntryRow& entry,
                                           const AttachmentEditTask& task, const Remote& remote,
                                           const LocalAttachmentRow& row) {
  // Example: only the local caption changed. The copy takes the local caption and position,
  // matches the row and is queued as an update. If the mime or size also differ, it stays unequal
  // and the answer is CONFLICT.
  Remote changed = remote;
  changed.caption = row.caption;
  changed.position = row.position;
  if (!attachment_matches_projection(changed, row)) return cloud_fail(Conflict);
  return queue_attachment_op(conn, clock, entry, task.id, task.generation, AttachmentUpdate{std::move(changed)});
}

// Step 1. Fills `plan` only for an upload.
CloudStatusResult decide(CloudGuard& guard, ConnectionGuard& journal, const AttachmentEditTask& task,
                         std::int64_t server_now, std::optional<UploadPlan>& plan) {
  sql::Connection& conn = journal.conn();
  auto due = is_attachment_edit_due(conn, task, server_now);
  if (!due) return std::unexpected(due.error());
  // Not due is success with `plan` left empty, so `run` returns without any network call and the
  // edit row stays as it is.
  if (!*due) return {};
  auto remote = read_remote_projection(conn, task.id, task.entry_id);
  if (!remote) return std::unexpected(remote.error());
  auto row = read_entry_attachment_row(conn, task.id, task.entry_id);
  if (!row) return std::unexpected(row.error());
  // Both sides absent, or both present and equal: there is nothing left to send, so only this
  // generation's edit row is deleted.
  if (remote->has_value() == row->has_value() && (!*remote || attachment_matches_projection(**remote, **row))) {
    return delete_attachment_edit(conn, task.id, task.generation);
  }
  auto current = edit_base_is_current(conn, task.id);
  if (!current) return cloud_fail(Io);
  // The edit began from a projection the cloud has since replaced, so it is a conflict rather than
  // an overwrite.
  if (!*current) return cloud_fail(Conflict);
  auto entry = load_entry_row(conn, task.entry_id);
  if (!entry) return cloud_fail(Io);
  // Cloud has it and the local row is gone: a delete operation. From here on, the local side
  // exists and the cloud side does not.
  if (*remote && !*row) return queue_attachment_op(conn, guard.clock(), *entry, task.id, task.generation,
                                                   AttachmentDelete{});
  if (*remote) return queue_update_or_conflict(conn, guard.clock(), *entry, task, **remote, **row);

  UploadPlan next;
  next.row = std::move(**row);
  auto remote_id = read_entry_remote_id(conn, task.entry_id);
  if (!remote_id) return cloud_fail(Io);
  next.entry_remote_id = std::move(*remote_id);
  auto stored = read_upload_state(conn, task.id);
  if (!stored) return std::unexpected(stored.error());
  // Judged at service time, like the due check above, because the stored lease is kept against the
  // service's clock.
  auto lease = parse_stored_upload_lease(*stored, server_now);
  if (!lease) return std::unexpected(lease.error());
  next.lease = *lease;
  next.promoted_blob = stored->promoted_blob;
  next.promoted_rejected = stored->promoted_rejected;
  // Bytes are read from the active generation's attachments folder and checked against the row
  // before any network work.
  auto bytes = read_and_verify_local_attachment(journal.attachments_dir(), next.row);
  if (!bytes) return std::unexpected(bytes.error());
  next.bytes = std::move(*bytes);
  plan = std::move(next);
  return {};
}

class Upload {
 public:
  Upload(CloudGuard& guard, Db& db, const Checkpoint& snapshot, const AttachmentEditTask& task)
      : context_{guard, db, snapshot, task} {}

  TransferStatus run() {
    // Computed once for the decision; later re-checks call `service_now()` again, because time
    // passes during the network part.
    const std::int64_t server_now = saturating_add(context_.guard.now(), context_.snapshot.server_offset_ms);
    std::optional<UploadPlan> plan;
    auto decided = run_guarded_journal_step(context_.guard, context_.db, context_.snapshot,
                                            [&](ConnectionGuard& journal) {
                                              return decide(context_.guard, journal, context_.task, server_now, plan);
                                            });
    if (!decided) return transfer_fail(decided.error());
    if (!plan) return {};
    plan_ = std::move(*plan);

    auto bound = open_bound_journal(context_.db, context_.snapshot.library_id);
    if (!bound) return transfer_fail(cloud_error_from_app(bound.error()));
    binding_.emplace(std::move(*bound));

    auto blob = promoted_blob();
    if (!blob) return std::unexpected(blob.error());
    // The file's bytes are no longer needed: the check below downloads the object, and a photo is held in memory
    // only once.
    std::vector<std::uint8_t>().swap(plan_.bytes);
    // `promoted_blob` needs the bytes for their MD5, so they can only be dropped after it returns.
    auto source = verify(*blob);
    if (!source) return std::unexpected(source.error());
    binding_.reset();
    // Runs after the lock is released, inside its own guarded step.
    return queue_add(*blob, *source);
  }

 private:
  // The service's clock as this run knows it: a letter's photos wait while it is locked there.
  std::int64_t service_now() const {
    return saturating_add(context_.guard.now(), context_.snapshot.server_offset_ms);
  }

  CloudResult<UuidBytes> account_id() {
    auto held = require_session(context_.guard);
    if (!held) return std::unexpected(held.error());
    return (*held)->session->account_id;
  }

  // Step 3 (and the stored blob of step 4).
  TransferResult<Blob> promoted_blob() {
    auto account = account_id();
    if (!account) return transfer_fail(account.error());
    const std::string md5 = md5_hex(plan_.bytes);
    // A blob kept from an earlier attempt is reused after it is checked against the account, the
    // row and the MD5, so a retry does not promote again.
    if (plan_.promoted_blob) {
      auto blob = parse_stored_blob(*plan_.promoted_blob);
      if (!blob) return transfer_fail(blob.error());
      if (auto held = check_promoted_blob(*blob, *account, plan_.row, md5); !held) return transfer_fail(held.error());
      return std::move(*blob);
    }
    auto blob = promote_attachment_blob(context_, plan_.row, plan_.bytes, plan_.lease);
    if (!blob) return std::unexpected(blob.error());
    const std::string text = serialize_blob(*blob);
    // Stored at once, so a later attempt takes the reuse path above. If the generation has moved
    // on, no row matches; only a failed statement counts as a failure.
    auto stored = write_edit("UPDATE cloud_attachment_edits SET promoted_blob = ?3 WHERE id = ?1 AND generation = ?2",
                             text);
    if (!stored) return transfer_fail(stored.error());
    return std::move(*blob);
  }

  template <class... Args>
  CloudStatusResult write_edit(std::string_view sql, const Args&... args) {
    return run_guarded_step(context_.guard, context_.db, context_.snapshot, [&](sql::Connection& conn) {
      // `id` and `generation` are always bound as ?1 and ?2; any extra arguments follow as ?3
      // onward.
      return io_if(!sql::execute(conn, sql, context_.task.id, context_.task.generation, args...));
    });
  }

  CloudStatusResult mark_rejected() {
    return write_edit("UPDATE cloud_attachment_edits SET promoted_rejected = 1 WHERE id = ?1 AND generation = ?2");
  }

  // Step 5: how the promoted object's content is vouched for.
  TransferResult<VerificationSource> verify(const Blob& blob) {
    auto account = account_id();
    if (!account) return transfer_fail(account.error());
    auto verified = sign_and_fetch(context_.guard, blob.object_key, *account,
                                   [this] {
                                     return is_attachment_edit_still_due(context_.db, context_.task, service_now());
                                   });
    if (!verified) {
      // An integrity failure from the fetch itself marks the promoted blob as rejected before the
      // error is passed on.
      if (verified.error().error.code == BlobIntegrityFailed) {
        if (auto marked = mark_rejected(); !marked) return transfer_fail(marked.error());
      }
      return std::unexpected(verified.error());
    }
    switch (verified->outcome) {
      case FetchOutcome::Content: {
        // A matching download means this device has checked the digest itself.
        auto checked = verify_attachment_bytes(std::span(reinterpret_cast<const std::uint8_t*>(verified->content.data()),
                                                         verified->content.size()),
                                               plan_.row.sha256, plan_.row.size_bytes, plan_.row.mime);
        if (checked) return VerificationSource::ClientSha256;
        if (auto marked = mark_rejected(); !marked) return transfer_fail(marked.error());
        return transfer_fail(BlobIntegrityFailed);
      }
      case FetchOutcome::Missing: {
        // The object is gone: the next transfer starts over with a new lease and a new upload.
        auto reset = write_edit(
            "UPDATE cloud_attachment_edits SET promoted_blob = NULL, upload_lease_id = NULL, upload_expires_at = NULL, "
            "upload_versioned = 0, upload_written = 0, upload_repair = 0 WHERE id = ?1 AND generation = ?2");
        if (!reset) return transfer_fail(reset.error());
        return transfer_fail(BlobUnavailable);
      }
      case FetchOutcome::Denied: {
        // A blob already rejected once cannot be vouched for without its content, so it fails as
        // integrity. Otherwise it falls back to the source recorded on the blob, if there is one.
        if (plan_.promoted_rejected) {
          if (auto marked = mark_rejected(); !marked) return transfer_fail(marked.error());
          return transfer_fail(BlobIntegrityFailed);
        }
        if (auto source = verification_source_of(blob)) return *source;
        return transfer_fail(BlobUnavailable);
      }
    }
    // Reached only for an outcome value outside the three cases above.
    return transfer_fail(BlobUnavailable);
  }

  Remote new_projection(const Blob& blob) const {
    const LocalAttachmentRow& row = plan_.row;
    // Codec and state are fixed to "plain" and "available". The ids and digest come from the blob,
    // and every other field comes from the local row.
    return Remote{context_.task.id, plan_.entry_remote_id, blob.blob_id, blob.object_key, blob.sha256, "plain",
                  "available", row.kind, row.original_name, row.mime, row.size_bytes, row.width, row.height,
                  row.caption, row.position, row.created_at, row.client_request_id};
  }

  // Step 6.
  TransferStatus queue_add(const Blob& blob, VerificationSource source) {
    const Remote projection = new_projection(blob);
    auto queued = run_guarded_step(context_.guard, context_.db, context_.snapshot,
                                   [&](sql::Connection& conn) -> CloudStatusResult {
                                     // The same due test is repeated in the transaction that
                                     // queues the add. An edit that changed or was blocked during
                                     // the network part is left without an operation, and the call
                                     // still succeeds.
                                     auto due = is_attachment_edit_due(conn, context_.task, service_now());
                                     if (!due) return std::unexpected(due.error());
                                     if (!*due) return {};
                                     auto entry = load_entry_row(conn, context_.task.entry_id);
                                     if (!entry) return cloud_fail(Io);
                                     return queue_attachment_op(conn, context_.guard.clock(), *entry,
                                                                context_.task.id, context_.task.generation,
                                                                AttachmentAdd{projection, source});
                                   });
    if (!queued) return transfer_fail(queued.error());
    return {};
  }

  TransferContext context_;
  UploadPlan plan_;
  std::optional<StorageLock> binding_;  // the shared storage lock over the network part
};

}  // namespace

TransferStatus transfer_attachment_edit(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                        const AttachmentEditTask& task) {
  return Upload(guard, db, snapshot, task).run();
}

}  // namespace tw
