/*
 * Drives one blob promotion as a small state machine over three steps: a lease request, the object
 * write, and the promotion call. `Promotion` holds the row, the file bytes, the lease carried over
 * from the edit row and two per-transfer flags. `run` calls the current step until one yields a
 * blob or a failure, and each step may change which step comes next. Every change to the lease is
 * saved through `save` before the next network call, so an interrupted transfer leaves the edit
 * row saying where the next one resumes. The small JSON readers at the top return absent for a
 * missing member or a member of the wrong type.
 */
#include "cloud/attachments/blob_promotion.hpp"

#include "cloud/base/private_files.hpp"
#include "cloud/base/state.hpp"
#include "cloud/session/guard.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// The order a fresh lease goes through; a failure answer can send the promotion back to Lease or
// Write.
enum class Step { Lease, Write, Promote };

// The pointer points into `object`, so it is valid only while that JSON value lives; an absent or
// non-string member gives null.
const std::string* text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A JSON integer member that is not negative.
std::optional<std::int64_t> count_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // An unsigned value above the int64 maximum, e.g. 2^63, is refused rather than wrapped to a
  // negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // A negative signed value such as -1 gives none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

// Tells only whether the member is present and boolean; callers read its value afterwards with
// `get<bool>`.
bool bool_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean();
}

// Everything a promotion works with, so that each step is a function of its own.
class Promotion {
 public:
  // The canonical key and the MD5 are computed once here; the MD5 goes into every lease and
  // promotion request and is compared with each reply.
  Promotion(const TransferContext& context, const LocalAttachmentRow& row, std::span<const std::uint8_t> bytes,
            std::optional<UploadLeaseState> lease, const UuidBytes& account_id)
      : context_(context),
        row_(row),
        bytes_(bytes),
        lease_(std::move(lease)),
        account_id_(account_id),
        canonical_key_(canonical_object_key(account_id, row.sha256)),
        md5_(md5_hex(bytes)) {}

  TransferResult<Blob> run() {
    // A lease loaded from the edit row resumes at Write, which passes straight to Promote when its
    // object was already written; without a lease the service is asked for one first.
    Step step = lease_ ? Step::Write : Step::Lease;
    for (;;) {
      // An empty optional means the step finished without a blob; the loop then runs whatever step
      // `step` now names, which may be the same one again.
      TransferResult<std::optional<Blob>> done = std::optional<Blob>();
      switch (step) {
        case Step::Lease: done = lease_step(step); break;
        case Step::Write: done = write_step(step); break;
        case Step::Promote: done = promote_step(step); break;
      }
      if (!done) return std::unexpected(done.error());
      if (*done) return std::move(**done);
    }
  }

 private:
  // Valid only while a lease is held. An unversioned lease uses the canonical key; a versioned one
  // appends the lease id, giving `<canonical>/<lease uuid>`.
  std::string object_key() const {
    return lease_->versioned ? canonical_key_ + "/" + uuid_text(lease_->lease_id) : canonical_key_;
  }

  // Writes the current lease, or its absence, to the edit row under the task's generation, so a
  // later transfer finds the same state.
  TransferStatus save() {
    if (auto saved = save_upload_lease(context_.guard, context_.db, context_.snapshot, context_.task, lease_);
        !saved) {
      return transfer_fail(saved.error());
    }
    return {};
  }

  // Used for both a reused blob and a promoted one: the reply must parse and must describe this
  // file under the canonical key.
  TransferResult<Blob> checked_blob(const Json& reply) {
    auto blob = parse_blob_reply(reply);
    if (!blob) return transfer_fail(blob.error());
    if (auto held = check_promoted_blob(*blob, account_id_, row_, md5_); !held) return transfer_fail(held.error());
    return std::move(*blob);
  }

  TransferResult<std::optional<Blob>> lease_step(Step& next) {
    Json params{{"p_codec", "plain"},
                {"p_expected_md5", md5_},
                {"p_expected_sha256", row_.sha256},
                {"p_expected_size", row_.size_bytes}};
    auto reply = call_attachment_rpc(context_.guard, context_.db, context_.task, "request_upload_lease",
                                     std::move(params));
    if (!reply) return std::unexpected(reply.error());
    const Json& value = *reply;
    // `reused` must be a boolean in every reply; its value chooses between an existing blob and a
    // fresh lease.
    if (!value.is_object() || !bool_member(value, "reused")) return transfer_fail(CloudReplyUnreadable);
    // A service without the MD5 of the content predates these rules, whatever else it says.
    if (!value.contains("md5")) return transfer_fail(AttachmentServerUpgrade);
    // The service already holds a blob of this content, so the blob is checked and returned and
    // nothing is uploaded.
    if (value["reused"].get<bool>()) {
      auto blob = checked_blob(value);
      if (!blob) return std::unexpected(blob.error());
      return std::optional<Blob>(std::move(*blob));
    }
    auto lease = read_new_lease(value);
    if (!lease) return std::unexpected(lease.error());
    // The new lease is saved before any upload, so an interrupted transfer resumes with it instead
    // of asking for another.
    lease_ = *lease;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    next = Step::Write;
    return std::optional<Blob>();
  }

  TransferResult<UploadLeaseState> read_new_lease(const Json& value) const {
    const std::string* canonical = text_member(value, "canonicalKey");
    const std::string* md5 = text_member(value, "md5");
    const std::string* lease_text = text_member(value, "uploadLeaseId");
    // Every identifying member must echo what was asked: the canonical key derived from the
    // account and the SHA-256, and the local MD5.
    if (canonical == nullptr || *canonical != canonical_key_ || md5 == nullptr || *md5 != md5_ ||
        lease_text == nullptr) {
      return transfer_fail(CloudReplyUnreadable);
    }
    const auto lease_id = parse_uuid(*lease_text);
    const auto expires_at = count_member(value, "expiresAt");
    if (!lease_id || !expires_at) return transfer_fail(CloudReplyUnreadable);
    const std::string* object_key = text_member(value, "objectKey");
    // The object key must be exactly the versioned form for this lease, even though the upload
    // first tries the canonical key.
    if (object_key == nullptr || *object_key != *canonical + "/" + uuid_text(*lease_id)) {
      return transfer_fail(CloudReplyUnreadable);
    }
    // A nil lease id is treated as an expired lease rather than as an unreadable reply.
    if (is_nil_uuid(*lease_id)) return transfer_fail(UploadLeaseExpired);
    const auto server_now = count_member(value, "serverNowMs");
    if (!server_now) return transfer_fail(CloudReplyUnreadable);
    // Expiry is judged on the service's clock taken from the same reply; the local clock plays no
    // part here.
    if (*server_now >= *expires_at) return transfer_fail(UploadLeaseExpired);
    // A new lease starts unversioned, unwritten and without repair.
    return UploadLeaseState{*lease_id, *expires_at, false, false, false};
  }

  // The lease must still run on the service's clock before each upload attempt.
  CloudStatusResult upload_allowed() const {
    // Local time is shifted by the snapshot's server offset, with saturating addition so a large
    // offset does not overflow; an edit no longer due stops the upload before the expiry check.
    const std::int64_t server_now = saturating_add(context_.guard.now(), context_.snapshot.server_offset_ms);
    if (auto due = is_attachment_edit_still_due(context_.db, context_.task, server_now); !due) return due;
    if (server_now >= lease_->expires_at) return cloud_fail(UploadLeaseExpired);
    return {};
  }

  TransferResult<std::optional<Blob>> write_step(Step& next) {
    // A lease whose object was written in an earlier attempt or transfer goes straight to
    // promotion.
    if (lease_->written) {
      next = Step::Promote;
      return std::optional<Blob>();
    }
    // Records that an overwriting upload was sent in this transfer; a later digest mismatch then
    // ends the transfer instead of repeating the repair.
    if (lease_->repair) repair_made_ = true;
    StorageRequest request;
    request.kind = StorageKind::Upload;
    request.key = object_key();
    request.account_id = account_id_;
    request.media_type = row_.mime;
    // Only a repair upload asks to overwrite an existing object.
    request.upsert = lease_->repair;
    request.bytes = bytes_;
    // The check is handed to the storage call, so the edit's due state and the lease's expiry are
    // tested before the upload is sent.
    auto reply = call_storage(context_.guard, request, [this] { return upload_allowed(); });
    if (!reply) {
      // An expired lease is dropped and the cleared state saved, so the next transfer requests a
      // new lease.
      if (reply.error().error.code == UploadLeaseExpired) {
        lease_.reset();
        if (auto saved = save(); !saved) return std::unexpected(saved.error());
      }
      return std::unexpected(reply.error());
    }
    const int status = reply->status;
    // Only 400, 403 and 409 are treated as refusals; any other status that reaches this point is
    // taken as a written object.
    const bool refused = status == 400 || status == 403 || status == 409;
    // On the first refusal of an unversioned lease the key switches to the versioned form. Write
    // then runs again, because `next` is left unchanged.
    if (refused && !lease_->versioned) {
      // The canonical key is taken or refused: this lease's own key from now on.
      lease_->versioned = true;
      lease_->written = false;
      lease_->repair = false;
      if (auto saved = save(); !saved) return std::unexpected(saved.error());
      return std::optional<Blob>();
    }
    // On the versioned key a refusal counts as written only when it says the object already exists
    // there, e.g. a 409, or a 400 with error "Duplicate".
    if (refused && !already_there(*reply)) return transfer_fail(AttachmentStoragePolicy);
    lease_->written = true;
    lease_->repair = false;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    next = Step::Promote;
    return std::optional<Blob>();
  }

  // A refusal on the versioned key that means the object is already stored there.
  bool already_there(const StorageReply& reply) const {
    // An overwriting upload never treats a refusal as an object already stored.
    if (lease_->repair) return false;
    if (reply.status == 409) return true;
    if (reply.status != 400) return false;
    // The body is parsed without exceptions; a body that is not JSON gives a discarded value,
    // which is not an object.
    const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return false;
    const std::string* error = text_member(body, "error");
    const std::string* code = text_member(body, "code");
    return (error != nullptr && *error == "Duplicate") || (code != nullptr && *code == "KeyAlreadyExists");
  }

  bool promotion_accepted(const Json& value) const {
    if (!value.is_object()) return false;
    const std::string* state = text_member(value, "state");
    const std::string* codec = text_member(value, "codec");
    if (state == nullptr || *state != "available" || codec == nullptr || *codec != "plain" ||
        !bool_member(value, "reused") || !bool_member(value, "resurrected")) {
      return false;
    }
    // A reused promotion skips the MD5 and verification checks here; `checked_blob` still compares
    // it with the row.
    if (value["reused"].get<bool>()) return true;
    const std::string* md5 = text_member(value, "md5");
    const std::string* via = text_member(value, "verifiedVia");
    // A fresh promotion must echo the local MD5 and name one of the two verification methods that
    // `verification_source_of` recognises.
    return md5 != nullptr && *md5 == md5_ && via != nullptr && (*via == "edge_sha256" || *via == "etag");
  }

  TransferResult<std::optional<Blob>> promote_step(Step& next) {
    Json params{{"p_codec", "plain"},
                {"p_expected_md5", md5_},
                {"p_object_key", object_key()},
                {"p_sha256", row_.sha256},
                {"p_size_bytes", row_.size_bytes},
                {"p_upload_lease_id", uuid_text(lease_->lease_id)}};
    auto reply = call_attachment_rpc(context_.guard, context_.db, context_.task, "blob_promote", std::move(params));
    if (reply) {
      if (!promotion_accepted(*reply)) return transfer_fail(CloudReplyUnreadable);
      auto blob = checked_blob(*reply);
      if (!blob) return std::unexpected(blob.error());
      return std::optional<Blob>(std::move(*blob));
    }
    // A refused promotion may still be recoverable; `after_refused_promotion` decides whether to
    // loop back or end.
    return after_refused_promotion(reply.error(), next);
  }

  TransferResult<std::optional<Blob>> after_refused_promotion(const TransferFailure& failure, Step& next) {
    switch (failure.error.code) {
      // The lease is cleared and saved. One new lease may be requested per transfer, so a second
      // such answer ends the transfer.
      case UploadLeaseExpired:
      case BlobUnavailable: {
        lease_.reset();
        if (auto saved = save(); !saved) return std::unexpected(saved.error());
        if (new_lease_taken_) return std::unexpected(failure);
        new_lease_taken_ = true;
        next = Step::Lease;
        return std::optional<Blob>();
      }
      case ObjectReclaimPending: {
        // Only an unversioned lease can switch keys; its object is then written again under the
        // versioned key.
        if (lease_->versioned) return std::unexpected(failure);
        lease_->versioned = true;
        lease_->written = false;
        lease_->repair = false;
        if (auto saved = save(); !saved) return std::unexpected(saved.error());
        next = Step::Write;
        return std::optional<Blob>();
      }
      // The repair flag is saved before the check, so even when this transfer stops, the next one
      // starts with an overwriting upload.
      case StorageDigestMismatch: {
        lease_->written = false;
        lease_->repair = true;
        if (auto saved = save(); !saved) return std::unexpected(saved.error());
        if (repair_made_) return std::unexpected(failure);
        next = Step::Write;
        return std::optional<Blob>();
      }
      default: return std::unexpected(failure);
    }
  }

  const TransferContext& context_;
  const LocalAttachmentRow& row_;
  std::span<const std::uint8_t> bytes_;
  std::optional<UploadLeaseState> lease_;
  UuidBytes account_id_;
  std::string canonical_key_;
  std::string md5_;
  // Set once a replacement lease has been requested in this transfer.
  bool new_lease_taken_ = false;
  // Set once an upload with the repair flag has been sent in this transfer.
  bool repair_made_ = false;
};

}  // namespace

TransferResult<Blob> promote_attachment_blob(const TransferContext& context, const LocalAttachmentRow& row,
                                             std::span<const std::uint8_t> bytes,
                                             std::optional<UploadLeaseState> lease) {
  // The account id of the held session fixes the canonical key; without a session nothing is
  // contacted.
  auto held = require_session(context.guard);
  if (!held) return transfer_fail(held.error());
  const UuidBytes account_id = (*held)->session->account_id;
  return Promotion(context, row, bytes, std::move(lease), account_id).run();
}

}  // namespace tw
