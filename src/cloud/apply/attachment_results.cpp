/*
 * Turns the service's answer to an attachment outbox operation into local row changes. Each public
 * entry point first takes the attachment id from the sent request. The acknowledgement path then
 * reads the stored action back from the outbox row by `seq` and dispatches on "opType" to
 * `finish_delete` or `finish_upload`. Every statement goes through `run`, and the first failed
 * statement or unreadable stored value returns IO at once, so the statements after it do not run.
 * The two refusal paths write a retry time built with `saturating_add` and then delete the outbox
 * row.
 */
#include "cloud/apply/attachment_results.hpp"

#include <cmath>
#include <limits>

#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/wire/stored_json.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// The private `_attachment...` members are read from this stored action, never from the request
// passed in.
constexpr std::string_view kReadActionSql = "SELECT action FROM cloud_outbox WHERE seq = ?1";
// The `entry_id` condition leaves alone a cloud row of the same id that belongs to another entry.
constexpr std::string_view kDeleteRemoteSql = "DELETE FROM cloud_attachment_remote WHERE id = ?1 AND entry_id = ?2";
constexpr std::string_view kClearBaseSql = "UPDATE cloud_attachment_edits SET base_projection = NULL WHERE id = ?1";
constexpr std::string_view kSetBaseSql = "UPDATE cloud_attachment_edits SET base_projection = ?2 WHERE id = ?1";
// The generation condition keeps an edit the user renewed after the operation was queued.
constexpr std::string_view kDeleteEditSql = "DELETE FROM cloud_attachment_edits WHERE id = ?1 AND generation = ?2";
constexpr std::string_view kDeleteOpSql = "DELETE FROM cloud_outbox WHERE seq = ?1";
constexpr std::string_view kServerTooOldSql =
    "UPDATE cloud_attachment_edits SET retry_at = ?2, error = 'SERVER_TOO_OLD' WHERE id = ?1";

// A known verification replaces the stored one and its retry time and clears the error; without one they stay.
// A row of this id under another entry is not this attachment's: the WHERE leaves it as it is.
constexpr std::string_view kUpsertRemoteSql =
    R"(INSERT INTO cloud_attachment_remote(id, entry_id, projection, cached, verification_source, retry_at)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6)
             ON CONFLICT(id) DO UPDATE SET projection = excluded.projection, cached = excluded.cached,
                 visible = 1, attempts = 0,
                 verification_source = coalesce(excluded.verification_source, verification_source),
                 retry_at = CASE WHEN excluded.verification_source IS NOT NULL THEN excluded.retry_at ELSE retry_at END,
                 error = CASE WHEN excluded.verification_source IS NULL THEN error END
             WHERE entry_id = excluded.entry_id)";

// The upload starts over: a new lease, a new write and a new promotion.
constexpr std::string_view kReleaseBlobSql =
    R"(UPDATE cloud_attachment_edits SET upload_lease_id = NULL, upload_expires_at = NULL,
          upload_versioned = 0, upload_written = 0, upload_repair = 0,
          promoted_blob = NULL, promoted_rejected = 0,
          retry_at = ?2, error = 'BLOB_UNAVAILABLE' WHERE id = ?1)";

// Delays in milliseconds: 1 s before this device checks bytes the service vouched for, 5 min after
// SERVER_TOO_OLD, and 1 s before a released upload restarts.
constexpr std::int64_t kRetryAfterServerCheckMs = 1000;
constexpr std::int64_t kServerTooOldDelayMs = 300'000;
constexpr std::int64_t kBlobUnavailableDelayMs = 1000;

// Caps the sum instead of overflowing; every caller passes a positive constant delay. Example: now
// = kMax - 500 with delay 1000 gives now > kMax - 1000, so the result is kMax.
std::int64_t saturating_add(std::int64_t now, std::int64_t delay) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return now > kMax - delay ? kMax : now + delay;
}

CloudResult<std::string> attachment_id_of(const Json& request) {
  // `find` is called only on an object. A non-object request, a missing member or a non-string
  // value all yield IO.
  const auto found = request.is_object() ? request.find("attachmentId") : request.end();
  if (!request.is_object() || found == request.end() || !found->is_string()) return cloud_fail(Io);
  return found->get<std::string>();
}

// A member of the stored action, null when missing.
const Json& member_or_null(const Json& object, std::string_view key) {
  // A function-local static, so the returned reference stays valid after the call; callers test
  // the kind of the result.
  static const Json kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

CloudResult<Json> read_stored_action(sql::Connection& conn, std::int64_t seq) {
  auto stmt = sql::query(conn, kReadActionSql, seq);
  if (!stmt) return cloud_fail(Io);
  auto found = stmt->step();
  // No row at all (the outbox row is gone) is IO, the same as a failed step.
  if (!found || !*found) return cloud_fail(Io);
  auto action = stored_json_column(*stmt, 0);
  if (!action) return cloud_fail(action.error());
  if (!action->is_object()) return cloud_fail(Io);
  return std::move(*action);
}

template <class... Args>
CloudStatusResult run(sql::Connection& conn, std::string_view sql, const Args&... args) {
  if (!sql::execute(conn, sql, args...)) return cloud_fail(Io);
  return {};
}

CloudStatusResult finish_delete(sql::Connection& conn, const std::string& id, std::string_view entry_id,
                                const std::string& generation, bool exists_locally) {
  // Order: cloud row, then base, then edit. The edit goes last so that an attachment that is back
  // locally can still keep it.
  if (auto done = run(conn, kDeleteRemoteSql, id, entry_id); !done) return done;
  if (auto done = run(conn, kClearBaseSql, id); !done) return done;
  // An attachment that is back locally keeps its edit, which then uploads it anew.
  if (exists_locally) return {};
  return run(conn, kDeleteEditSql, id, generation);
}

CloudResult<bool> entry_exists(sql::Connection& conn, std::string_view entry_id) {
  // Yields whether a row was found; an error while stepping is IO.
  auto stmt = sql::query(conn, "SELECT 1 FROM entries WHERE id = ?1", entry_id);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  return *row;
}

// Builds the projection text and the verification source from the stored action, writes the cloud
// row only for an entry still present, then sets the base and deletes the edit.
CloudStatusResult finish_upload(sql::Connection& conn, const std::string& id, std::string_view entry_id,
                                const std::string& generation, const Json& action,
                                const std::optional<LocalAttachmentRow>& local, std::int64_t now_ms) {
  auto projection = parse_attachment_projection(member_or_null(action, "_attachmentProjection"));
  if (!projection) return cloud_fail(Io);
  // `cached` is true only when a local row exists and matches the projection field by field as
  // `attachment_matches_projection` decides.
  const bool cached = local && attachment_matches_projection(*projection, *local);
  auto text = attachment_projection_text(*projection);
  if (!text) return cloud_fail(text.error());
  auto verification = parse_verification_source(member_or_null(action, "_attachmentVerification"));
  if (!verification) return cloud_fail(Io);
  std::optional<std::string_view> source;
  // `retry_at` stays 0 when no verification is known or when the device checked the bytes itself
  // (ClientSha256).
  std::int64_t retry_at = 0;
  if (*verification) {
    source = verification_source_text(**verification);
    // Bytes the service vouched for are fetched once more, a second later, for this device's own check.
    if (**verification != VerificationSource::ClientSha256) retry_at = saturating_add(now_ms, kRetryAfterServerCheckMs);
  }
  auto present = entry_exists(conn, entry_id);
  if (!present) return std::unexpected(present.error());
  // An entry purged here since the operation was sent has no row left to hold the cloud's copy.
  if (*present) {
    if (auto done = run(conn, kUpsertRemoteSql, id, entry_id, *text, cached, source, retry_at); !done) return done;
  }
  // The base is set even when the entry is gone and no cloud row was written.
  if (auto done = run(conn, kSetBaseSql, id, *text); !done) return done;
  // A user who changed the attachment after this operation was queued renewed the generation: that edit stays.
  return run(conn, kDeleteEditSql, id, generation);
}

}  // namespace

CloudResult<std::optional<VerificationSource>> parse_verification_source(const Json& value) {
  // A null value is success with an empty optional, not an error.
  if (value.is_null()) return std::optional<VerificationSource>();
  if (!value.is_string()) return cloud_fail(Io);
  const auto source = verification_source_from_text(value.get_ref<const std::string&>());
  if (!source) return cloud_fail(Io);
  return source;
}

CloudResult<Remote> parse_attachment_projection(const Json& value) {
  auto remote = read_remote_attachment(value);
  if (!remote) return cloud_fail(Io);
  return std::move(*remote);
}

CloudResult<std::string> attachment_projection_text(const Remote& remote) {
  // Rejects NaN and the infinities before serialising.
  if (!std::isfinite(remote.position)) return cloud_fail(CloudReplyUnreadable);
  return serialize_remote(remote);
}

// Order: attachment id, stored action, generation (it must be a string), then the local row. The
// local row's presence decides whether a delete keeps the edit and whether an upload is cached.
CloudStatusResult apply_attachment_op_result(sql::Connection& conn, std::int64_t seq, std::string_view entry_id,
                                             const Json& request, const Json& /*outcome*/, std::int64_t now_ms) {
  auto id = attachment_id_of(request);
  if (!id) return cloud_fail(id.error());
  auto action = read_stored_action(conn, seq);
  if (!action) return cloud_fail(action.error());
  const Json& generation = member_or_null(*action, "_attachmentGeneration");
  if (!generation.is_string()) return cloud_fail(Io);
  auto local = read_entry_attachment_row(conn, *id, entry_id);
  if (!local) return cloud_fail(local.error());

  const Json& op_type = member_or_null(request, "opType");
  // A missing "opType" reads as null and matches neither branch, so it ends in IO.
  if (op_type == "attachment_delete") {
    return finish_delete(conn, *id, entry_id, generation.get_ref<const std::string&>(), local->has_value());
  }
  if (op_type == "attachment_add" || op_type == "attachment_update") {
    return finish_upload(conn, *id, entry_id, generation.get_ref<const std::string&>(), *action, *local, now_ms);
  }
  // Only attachment operations come here; anything else means the stored request is not what was queued.
  return cloud_fail(Io);
}

CloudStatusResult defer_attachment_server_too_old(sql::Connection& conn, std::int64_t seq, const Json& request,
                                                  std::int64_t now_ms) {
  auto id = attachment_id_of(request);
  if (!id) return cloud_fail(id.error());
  // Example: now_ms = 1,000,000 stores retry_at 1,300,000. The edit is updated before the
  // operation is deleted.
  if (auto done = run(conn, kServerTooOldSql, *id, saturating_add(now_ms, kServerTooOldDelayMs)); !done) return done;
  return run(conn, kDeleteOpSql, seq);
}

CloudStatusResult release_unavailable_blob(sql::Connection& conn, std::int64_t seq, const Json& request,
                                           std::int64_t now_ms) {
  auto id = attachment_id_of(request);
  if (!id) return cloud_fail(id.error());
  // Example: now_ms = 5,000 stores retry_at 6,000. If no edit row matches, the UPDATE changes
  // nothing and the operation is still removed.
  if (auto done = run(conn, kReleaseBlobSql, *id, saturating_add(now_ms, kBlobUnavailableDelayMs)); !done) {
    return done;
  }
  return run(conn, kDeleteOpSql, seq);
}

}  // namespace tw
