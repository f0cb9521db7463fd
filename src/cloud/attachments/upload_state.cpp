/*
 * Helpers for the upload state kept in `cloud_attachment_edits` and for the operations queued in
 * the outbox. `read_upload_state` reads the lease columns raw, `parse_stored_upload_lease` turns
 * them into a usable lease, and `save_upload_lease` writes them back; each write is scoped to the
 * edit's generation. Blob replies are parsed and checked against the local row, and local files
 * are read and verified before upload. `attachment_op_action` builds the outbox JSON that
 * `queue_attachment_op` inserts.
 */
#include "cloud/attachments/upload_state.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <system_error>

#include "cloud/base/private_files.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/wire/attachment_content.hpp"
#include "journal/attachment_files.hpp"
#include "journal/outbox.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;
namespace fs = std::filesystem;

// A name that, joined to the attachments folder, stays a file directly inside it.
bool is_bare_file_name(std::string_view name) {
  // Empty names, dot names, any slash and embedded NULs are refused, so names like `../x` or `a/b`
  // never pass.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A NaN or infinite position is sent as JSON null, since JSON has no such numbers.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

template <class T>
Json opt_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The attachment's own fields of an "attachment_add", as the projection names them.
void add_meta_members(Json& action, const Remote& projection) {
  // The values come from the projection, not the local row.
  action["caption"] = projection.caption;
  action["clientRequestId"] = opt_value(projection.client_request_id);
  action["createdAt"] = projection.created_at;
  action["height"] = opt_value(projection.height);
  action["kind"] = projection.kind;
  action["mime"] = projection.mime;
  action["originalName"] = projection.original_name;
  action["position"] = finite_or_null(projection.position);
  action["sizeBytes"] = projection.size_bytes;
  action["width"] = opt_value(projection.width);
}

}  // namespace

CloudResult<StoredUploadState> read_upload_state(sql::Connection& conn, std::string_view attachment_id) {
  auto stmt = sql::query(conn,
                         "SELECT upload_lease_id, upload_expires_at, upload_versioned, upload_written, upload_repair, "
                         "promoted_blob, promoted_rejected FROM cloud_attachment_edits WHERE id = ?1",
                         attachment_id);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  // A missing edit row is an IO failure, not an empty state.
  if (!row || !*row) return cloud_fail(Io);
  auto lease_id = stmt->get_opt_text(0);
  auto expires_at = stmt->get_opt_int(1);
  auto versioned = stmt->get_int(2);
  auto written = stmt->get_int(3);
  auto repair = stmt->get_int(4);
  auto blob = stmt->get_opt_text(5);
  auto rejected = stmt->get_int(6);
  // A failed read of any column gives IO; only the columns read as optional may be NULL.
  if (!lease_id || !expires_at || !versioned || !written || !repair || !blob || !rejected) return cloud_fail(Io);
  return StoredUploadState{std::move(*lease_id), *expires_at, *versioned != 0, *written != 0, *repair != 0,
                           std::move(*blob), *rejected != 0};
}

CloudResult<std::optional<UploadLeaseState>> parse_stored_upload_lease(const StoredUploadState& stored,
                                                                       std::int64_t server_now_ms) {
  // An absent or expired lease is simply none, so the caller requests a new one; for example,
  // expires_at 1000 at server time 1000 is already expired.
  if (!stored.lease_id || !stored.expires_at || server_now_ms >= *stored.expires_at) {
    return std::optional<UploadLeaseState>();
  }
  const auto id = parse_uuid(*stored.lease_id);
  // A stored id that does not parse is IO rather than none.
  if (!id) return cloud_fail(Io);
  return UploadLeaseState{*id, *stored.expires_at, stored.versioned, stored.written, stored.repair};
}

CloudStatusResult save_upload_lease(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                    const AttachmentEditTask& task, const std::optional<UploadLeaseState>& lease) {
  // With no lease, the id and expiry are NULL and every flag is false, which clears the stored
  // lease.
  const std::optional<std::string> id = lease ? std::optional(uuid_text(lease->lease_id)) : std::nullopt;
  const std::optional<std::int64_t> expires = lease ? std::optional(lease->expires_at) : std::nullopt;
  return run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) -> CloudStatusResult {
    // Because of the generation condition, a write for an edit replaced since the task was taken
    // changes no row.
    if (!sql::execute(conn,
                      "UPDATE cloud_attachment_edits SET upload_lease_id = ?3, upload_expires_at = ?4, "
                      "upload_versioned = ?5, upload_written = ?6, upload_repair = ?7 WHERE id = ?1 AND generation = ?2",
                      task.id, task.generation, id, expires, lease && lease->versioned, lease && lease->written,
                      lease && lease->repair)) {
      return cloud_fail(Io);
    }
    return {};
  });
}

CloudResult<Blob> parse_blob_reply(const Json& value) {
  auto blob = read_blob(value);
  if (!blob) return cloud_fail(CloudReplyUnreadable);
  return std::move(*blob);
}

CloudStatusResult check_promoted_blob(const Blob& blob, const UuidBytes& account_id, const LocalAttachmentRow& row,
                                      std::string_view local_md5) {
  // The blob must hold exactly this file under the account's canonical key; a blob without an MD5
  // passes on the other checks alone.
  const bool holds_file = !is_nil_uuid(blob.blob_id) && blob.sha256 == row.sha256 &&
                          blob.size_bytes == row.size_bytes &&
                          is_canonical_object_key(blob.object_key, account_id, row.sha256) &&
                          (!blob.md5 || *blob.md5 == local_md5);
  if (!holds_file) return cloud_fail(BlobIntegrityFailed);
  return {};
}

std::optional<VerificationSource> verification_source_of(const Blob& blob) {
  // A source is named only when the blob has both an MD5 and a known verifiedVia value; anything
  // else gives none.
  if (!blob.md5 || !blob.verified_via) return std::nullopt;
  if (*blob.verified_via == "etag") return VerificationSource::ServerEtag;
  if (*blob.verified_via == "edge_sha256") return VerificationSource::ServerEdgeSha256;
  return std::nullopt;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Uses OpenSSL's one-shot digest; the 16 MD5 bytes become 32 lowercase hex characters, e.g. byte
  // 0xa5 gives "a5".
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

CloudResult<std::vector<std::uint8_t>> read_and_verify_local_attachment(const fs::path& attachments_dir,
                                                                        const LocalAttachmentRow& row) {
  // A bad name is reported as an integrity failure of the row, while a missing or non-regular file
  // below is IO.
  if (!is_bare_file_name(row.file_name)) return cloud_fail(BlobIntegrityFailed);
  const fs::path path = attachments_dir / row.file_name;
  std::error_code ec;
  // `symlink_status` does not follow links, so a link in place of the file is not regular and is
  // refused.
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() != fs::file_type::regular) return cloud_fail(Io);
  // Opened without following a link and checked as a regular file through its descriptor, so a file swapped for
  // a link since the look above is refused too.
  auto bytes = read_regular_file(path, FollowLinks::No, kMaxAttachmentBytes);
  if (!bytes) return cloud_fail(Io);
  // The bytes are checked against the row's SHA-256, size and MIME type; a failure from that check
  // is passed through unchanged.
  if (auto verified = verify_attachment_bytes(*bytes, row.sha256, row.size_bytes, row.mime); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(*bytes);
}

CloudStatusResult delete_attachment_edit(sql::Connection& conn, std::string_view attachment_id,
                                         std::string_view generation) {
  // Scoped to the generation, so an edit changed since the task was taken stays queued.
  if (!sql::execute(conn, "DELETE FROM cloud_attachment_edits WHERE id = ?1 AND generation = ?2", attachment_id,
                    generation)) {
    return cloud_fail(Io);
  }
  return {};
}

Json attachment_op_action(std::string_view attachment_id, std::string_view generation, const AttachmentOp& op) {
  Json action = Json::object();
  // An add carries all the metadata, the blob id, the projection and how the blob was verified; an
  // update carries only caption, position and projection; a delete carries only the common
  // members.
  if (const auto* add = std::get_if<AttachmentAdd>(&op)) {
    add_meta_members(action, add->projection);
    action["opType"] = "attachment_add";
    action["blobId"] = uuid_text(add->projection.blob_id);
    action["_attachmentProjection"] = serialize_remote_attachment(add->projection);
    action["_attachmentVerification"] = verification_source_text(add->source);
  } else if (const auto* update = std::get_if<AttachmentUpdate>(&op)) {
    action["opType"] = "attachment_update";
    action["caption"] = update->projection.caption;
    action["position"] = finite_or_null(update->projection.position);
    action["_attachmentProjection"] = serialize_remote_attachment(update->projection);
  } else {
    action["opType"] = "attachment_delete";
  }
  action["attachmentId"] = attachment_id;
  // Every action names its edit's generation.
  action["_attachmentGeneration"] = generation;
  return action;
}

CloudStatusResult queue_attachment_op(sql::Connection& conn, const Clock& clock, const EntryRow& entry,
                                      std::string_view attachment_id, std::string_view generation,
                                      const AttachmentOp& op) {
  // Any failed insert is reported as IO.
  if (!insert_outbox_row(conn, clock, entry, attachment_op_action(attachment_id, generation, op), std::nullopt)) {
    return cloud_fail(Io);
  }
  return {};
}

}  // namespace tw
