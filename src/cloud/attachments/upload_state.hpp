#pragma once
// What an upload keeps in its edit row between runs, and the outbox operation it ends with.
//
// The upload columns of `cloud_attachment_edits` hold the granted upload lease and its progress (`versioned`:
// the object goes to the canonical key, "/" and the lease id; `written`: the object is stored; `repair`: the
// next upload overwrites it), the promoted blob and whether that blob once failed this device's download check.
// A run that stops half-way leaves the next transfer of the same edit at that point. Every write names the
// edit's generation, so a step of an older upload never touches a newer local change.
//
// An upload ends in one outbox operation of the entry: "attachment_add", "attachment_update" or
// "attachment_delete", with three private members the push removes before sending (`_attachmentGeneration`,
// `_attachmentProjection`, `_attachmentVerification`) and reads back when the service answers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/attachments/attachment_queues.hpp"
#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/wire/attachment_records.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "journal/entries.hpp"

namespace tw {

class CloudGuard;

struct UploadLeaseState {
  UuidBytes lease_id{};
  std::int64_t expires_at = 0;  // on the service's clock
  bool versioned = false;
  bool written = false;
  bool repair = false;
  bool operator==(const UploadLeaseState&) const = default;
};

// The upload columns of an edit row as stored.
struct StoredUploadState {
  std::optional<std::string> lease_id;
  std::optional<std::int64_t> expires_at;
  bool versioned = false;
  bool written = false;
  bool repair = false;
  std::optional<std::string> promoted_blob;
  bool promoted_rejected = false;
};

// The upload columns of the edit of `attachment_id`; a missing row or any SQL failure is IO.
CloudResult<StoredUploadState> read_upload_state(sql::Connection& conn, std::string_view attachment_id);

// The stored lease when it may still be used: id and expiry both present and `server_now_ms` before the expiry;
// otherwise none. An id that does not read as a UUID is IO.
CloudResult<std::optional<UploadLeaseState>> parse_stored_upload_lease(const StoredUploadState& stored,
                                                                       std::int64_t server_now_ms);

// Saves the lease (or, with none: NULL, NULL, 0, 0, 0) in the guarded frame, for the task's generation only; a
// newer generation makes it change nothing, which is no failure.
CloudStatusResult save_upload_lease(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                    const AttachmentEditTask& task, const std::optional<UploadLeaseState>& lease);

// A `Blob` out of a procedure reply (object or six-value array); anything else is CLOUD_REPLY.
CloudResult<Blob> parse_blob_reply(const Json& value);

// The promoted blob holds the local file: a blob id that is not nil, the row's digest and size, one of the
// account's keys for that digest, and the MD5 when the blob states one. Otherwise BLOB_INTEGRITY_FAILED.
CloudStatusResult check_promoted_blob(const Blob& blob, const UuidBytes& account_id, const LocalAttachmentRow& row,
                                      std::string_view local_md5);

// The service's own check of an upload, accepted only from a blob that carries its MD5: "etag" or
// "edge_sha256" (exactly); anything else is none.
std::optional<VerificationSource> verification_source_of(const Blob& blob);

// The MD5 of the bytes as 32 lower-case hex digits.
std::string md5_hex(std::span<const std::uint8_t> bytes);

// The file of a local attachment row, read once: the stored name must be a bare name (else
// BLOB_INTEGRITY_FAILED, before any file access); a missing file, a folder, a link or a read failure is IO; at
// most 50 MiB + 1 bytes are read; the bytes must be what the row promises (`verify_attachment_bytes`).
CloudResult<std::vector<std::uint8_t>> read_and_verify_local_attachment(const std::filesystem::path& attachments_dir,
                                                                        const LocalAttachmentRow& row);

// Removes the edit of that generation (only). SQL failure: IO.
CloudStatusResult delete_attachment_edit(sql::Connection& conn, std::string_view attachment_id,
                                         std::string_view generation);

struct AttachmentAdd {
  Remote projection;
  VerificationSource source;
};
struct AttachmentUpdate {
  Remote projection;  // the cloud's, with the local caption and position
};
struct AttachmentDelete {};
using AttachmentOp = std::variant<AttachmentAdd, AttachmentUpdate, AttachmentDelete>;

// The action object of the operation (keys in byte order, private members first).
Json attachment_op_action(std::string_view attachment_id, std::string_view generation, const AttachmentOp& op);

// Queues the operation in the outbox under `entry` (inside the caller's transaction). Failure: IO.
CloudStatusResult queue_attachment_op(sql::Connection& conn, const Clock& clock, const EntryRow& entry,
                                      std::string_view attachment_id, std::string_view generation,
                                      const AttachmentOp& op);

}  // namespace tw
