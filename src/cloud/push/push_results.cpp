/*
 * Turns the service's result for one pushed outbox operation into writes on the caller's open
 * connection. `apply_push_result` reads "status" and hands an acknowledgement to
 * `acknowledge_tag_op` or `acknowledge_entry_op`, taking the outcome members from the result or
 * from its "detail". Some "error" results for attachment edits go back to their upload queues,
 * transient ones are held back, and every other refusal goes through `apply_refusal`, which
 * settles the cases the cloud has already done before it files a conflict with
 * `record_push_conflict`. Small readers turn missing or malformed reply members into CLOUD_REPLY
 * and SQL failures into IO, and many paths end by asking for a full pull.
 */
#include "cloud/push/push_results.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "cloud/apply/attachment_results.hpp"
#include "cloud/apply/letter_seals.hpp"
#include "cloud/apply/remote_revisions.hpp"
#include "cloud/attachments/attachment_queues.hpp"
#include "cloud/session/requests.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/record_writing.hpp"
#include "cloud/wire/stored_json.hpp"
#include "core/uuid.hpp"
#include "journal/entry_states.hpp"
#include "journal/entry_writes.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

// Inserts the map row, or refreshes only its token when the remote id is already mapped; the WHERE
// makes the update do nothing when that remote id belongs to another local entry, so such a row
// keeps its token and owner.
constexpr std::string_view kMapAcknowledged =
    "INSERT INTO cloud_entry_map(remote_id, local_id, kind, remote_revision, sync_version)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "         ON CONFLICT(remote_id) DO UPDATE SET remote_revision = ?4, sync_version = ?5\n"
    "         WHERE local_id = ?2";

// `align_trash` passes an empty time for a restore and the delete time for a delete.
constexpr std::string_view kMapDeletedAt = "UPDATE cloud_entry_map SET remote_deleted_at = ?2 WHERE local_id = ?1";

// Kept for the next pull's tag-cursor check, which finishes the operation.
constexpr std::string_view kTagCursor = "UPDATE cloud_outbox SET tag_cursor = ?2 WHERE seq = ?1";
// Any member row means the tag operation meant to change entries.
constexpr std::string_view kHasTagMembers = "SELECT 1 FROM cloud_outbox_tag_members WHERE seq = ?1";

// True when a different local entry already holds a conflict on this cloud id, so
// `record_push_conflict` keeps its own id instead.
constexpr std::string_view kOtherLocalConflict =
    "SELECT 1 FROM cloud_conflicts WHERE remote_id = ?1 AND local_id <> ?2";
// Marks the operation as blocked; `record_push_conflict` sets this after it records the conflict.
constexpr std::string_view kBlock = "UPDATE cloud_outbox SET blocked = 1 WHERE seq = ?1";

// The token of a create reported as unchanged, kept for the next pull to compare.
constexpr std::string_view kReconcileToken =
    "UPDATE cloud_outbox SET reconcile_revision = ?2, reconcile_version = ?3 WHERE seq = ?1";

// The service judges a refused operation afresh when it comes again, so a request may be built anew.
constexpr std::string_view kUnfreeze = "UPDATE cloud_outbox SET request = NULL, digest = NULL WHERE seq = ?1";

// No WHERE clause: it sets the retry time on every checkpoint row.
constexpr std::string_view kRetryAt = "UPDATE cloud_checkpoint SET push_retry_at = ?1";
// Set for each operation of a batch whose call came back as CONFLICT.
constexpr std::string_view kReconcileAfterConflict =
    "UPDATE cloud_outbox SET reconcile_after_conflict = 1 WHERE seq = ?1";

// The refusal codes a conflict keeps as the service sent them.
constexpr std::string_view kKeptCodes[] = {
    "SEALED",
    "TRASHED",
    "CONFLICT",
    "NOT_FOUND",
    "TOMBSTONED",
    "INVALID_INPUT",
    "E2EE_REQUIRED",
    "ALREADY_EXISTS",
    "DUPLICATE_REQUEST_ID",
    "HEAD_CURSOR_MISMATCH",
    "JOURNAL_DATE_CONFLICT",
    "LETTER_UNLOCK_IN_PAST",
    "IDEMPOTENCY_KEY_REUSED",
};

// Errors the service may not give again on the next send.
constexpr std::string_view kTransientCodes[] = {"ERROR", "RETRY", "NETWORK", "TOO_MANY_ATTEMPTS",
                                                "CLOUD_REQUEST_FAILED"};
// Serialization failure, deadlock, lock not available, statement cancelled.
constexpr std::string_view kTransientStates[] = {"40001", "40P01", "55P03", "57014"};

// Both are returned by reference from `member` and `apply_push_result`, so they must outlive every
// caller; a static constant does.
const Json kNull = nullptr;
const Json kNoMembers = Json::object();

// A linear search for an exact, case-sensitive match; "retry" does not match "RETRY".
template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&list)[N]) {
  for (const std::string_view item : list) {
    if (item == text) return true;
  }
  return false;
}

// The member, or null when it is missing (or the value is no object).
const Json& member(const Json& object, std::string_view key) {
  // Arrays, null and scalars all give null, so calls such as member(member(x, "a"), "b") never
  // fail.
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// The pointer refers into `object`, so it stays valid only as long as that JSON value does; a
// non-string member gives nullptr.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool text_is(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> integer_of(const Json& value) {
  // The unsigned case comes first because a value above INT64_MAX would not fit an int64: 2^63
  // gives nullopt instead of a wrapped negative number. Floats are never integers here, so 5.0
  // also gives nullopt.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A missing, fractional or out-of-range member is a malformed reply, not a local fault.
CloudResult<std::int64_t> required_integer(const Json& object, std::string_view key) {
  const auto value = integer_of(member(object, key));
  if (!value) return cloud_fail(CloudReplyUnreadable);
  return *value;
}

// A missing or non-string "opType" gives an empty view, which matches none of the op names
// compared against it.
std::string_view op_type_of(const PushItem& item) {
  const std::string* text = text_member(item.request, "opType");
  return text == nullptr ? std::string_view() : std::string_view(*text);
}

// Any failure of the statement becomes IO; the caller's transaction is rolled back by its caller.
CloudStatusResult exec(sql::Connection& conn, std::string_view sql, const auto&... args) {
  if (!sql::execute(conn, sql, args...)) return cloud_fail(Io);
  return {};
}

// Steps once and reports whether a first row exists; the row's columns are never read.
CloudResult<bool> has_row(sql::Connection& conn, std::string_view sql, const auto&... args) {
  auto stmt = sql::query(conn, sql, args...);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  return *row;
}

// The cloud's trash time written into the map row, and into the entry while it still is in the local trash and
// no later delete, restore or purge of it waits.
CloudStatusResult align_trash(sql::Connection& conn, const PushItem& item, std::optional<std::int64_t> deleted_at) {
  // The map row is written first in both cases, so a restore clears the cloud trash time there
  // even though the entry itself is left alone.
  if (auto done = exec(conn, kMapDeletedAt, item.local_id, deleted_at); !done) return done;
  // A restore leaves the entry as the restore made it.
  if (!deleted_at) return {};
  const EntryStateWrite write{
      .guard = EntryStateGuard::Acknowledged, .stamp = EntryStateStamp::TimeOnly, .after_seq = item.seq};
  // A failed entry write is IO, like any SQL failure.
  if (!move_entry_to_trash(conn, item.local_id, *deleted_at, write)) return cloud_fail(Io);
  return {};
}

// --- Refusals ---------------------------------------------------------------------------------------------

bool is_attachment_update_unsupported(const Json& result, std::string_view code) {
  // SERVER_TOO_OLD is enough by itself; INVALID_INPUT counts only with sqlstate "22023" and this
  // exact message text, so any other INVALID_INPUT still becomes a conflict.
  if (code == "SERVER_TOO_OLD") return true;
  return code == "INVALID_INPUT" && text_is(result, "sqlstate", "22023") &&
         text_is(result, "message", "INVALID_INPUT: unsupported opType attachment_update");
}

// Either test is enough: code "CONFLICT" with sqlstate "40001" is transient. Only "error" results
// are checked, so the same pair under status "conflict" becomes a conflict.
bool is_transient(const Json& result, std::string_view code) {
  if (one_of(code, kTransientCodes)) return true;
  const std::string* state = text_member(result, "sqlstate");
  return state != nullptr && one_of(*state, kTransientStates);
}

// A letter frozen sealed before its unlock time and sent after it: built again, the request seals it until
// just after the service's now (push_batches), so it settles by itself on a later pass.
bool is_late_seal(const PushItem& item, std::string_view code) {
  // All four must hold, and "unlockAt" must be an integer; a float time or a missing one makes the
  // refusal an ordinary conflict.
  return code == "LETTER_UNLOCK_IN_PAST" && item.kind == "letter" && text_is(item.request, "status", "sealed") &&
         integer_of(member(item.request, "unlockAt")).has_value();
}

// The service did not apply a tag operation at its head cursor (the cloud moved on after the snapshot it was
// previewed on): it goes back to the queue and is previewed again, rebuilt if need be, on the next full snapshot,
// which is asked for. Nothing is left for the person to settle.
CloudResult<PushOutcome> requeue_refused_tag_op(sql::Connection& conn, const PushItem& item) {
  // Requeued, not blocked, and counted as Released so the pass counts nothing for it.
  if (auto requeued = requeue_tag_op(conn, item.seq); !requeued) return std::unexpected(requeued.error());
  if (auto asked = set_push_needs_pull(conn); !asked) return std::unexpected(asked.error());
  return PushOutcome::Released;
}

CloudResult<PushOutcome> apply_refusal(sql::Connection& conn, const PushItem& item, const Json& result,
                                       std::string_view code, std::int64_t server_now_ms) {
  // Checked before the tag and record cases, so a late seal never becomes a conflict. The frozen
  // request is cleared so a later pass builds it anew, and HeldBack keeps it out of the rest of
  // this pass.
  if (is_late_seal(item, code)) {
    if (auto unfrozen = exec(conn, kUnfreeze, item.seq); !unfrozen) return std::unexpected(unfrozen.error());
    return PushOutcome::HeldBack;
  }
  // The requeue happens whether the status was "conflict" or "error".
  if (item.kind == "tag" && code == "HEAD_CURSOR_MISMATCH") return requeue_refused_tag_op(conn, item);
  std::optional<wire::Record> current;
  const Json& current_value = member(result, "current");
  // An absent or null "current" leaves no record. A record that fails to parse fails the whole
  // batch, and the letter seal in a parsed record is applied before the refusal is judged.
  if (!current_value.is_null()) {
    auto record = wire::parse_record(current_value, server_now_ms);
    if (!record) return std::unexpected(record.error());
    current = std::move(*record);
    if (auto sealed = apply_letter_seal(conn, *current); !sealed) return std::unexpected(sealed.error());
  }

  // Two refusals mean the cloud already holds what the operation asked for; both count as Replayed
  // and record no conflict.
  const std::string_view op_type = op_type_of(item);
  if (current) {
    if (const auto* entry = std::get_if<wire::Entry>(&*current); entry != nullptr && op_type == "entry_create" &&
                                                                 code == "ALREADY_EXISTS" &&
                                                                 create_matches_record(item, *entry)) {
      // The cloud already holds this very create.
      if (auto stored = store_remote_revision(conn, item, *entry); !stored) return std::unexpected(stored.error());
      return PushOutcome::Replayed;
    }
    // The tombstone must name the request's "entryId" and the item's kind; a purge refused for a
    // different entry still becomes a conflict.
    if (const auto* tombstone = std::get_if<wire::Tombstone>(&*current);
        tombstone != nullptr && op_type == "entry_purge" && text_is(item.request, "entryId", tombstone->id) &&
        tombstone->kind == item.kind) {
      // Already purged on the cloud, whatever the service called the refusal.
      if (auto purged = mark_remote_purged(conn, item, tombstone->purged_at); !purged) {
        return std::unexpected(purged.error());
      }
      return PushOutcome::Replayed;
    }
  }
  // Every other refusal blocks the operation; the service's code is kept only when
  // `push_result_code` knows it.
  return record_push_conflict(conn, item, push_result_code(code), current ? &*current : nullptr);
}

// --- Acknowledgements -------------------------------------------------------------------------------------

// A letter sealed offline past its unlock time went out sealed until just after the service's now: once the cloud
// took it, this copy keeps the cloud's unlock time, so every device shows the same letter.
CloudStatusResult keep_cloud_unlock(sql::Connection& conn, const PushItem& item) {
  // Only sealed letters with an integer "unlockAt" are touched; every other acknowledgement passes
  // through unchanged.
  if (item.kind != "letter" || !text_is(item.request, "status", "sealed")) return {};
  const auto unlock = integer_of(member(item.request, "unlockAt"));
  if (!unlock) return {};
  if (!write_cloud_unlock_at(conn, item.local_id, *unlock)) return cloud_fail(Io);
  return {};
}

CloudResult<PushOutcome> acknowledge_entry_op(sql::Connection& conn, const PushItem& item, const Json& result,
                                              const Json& outcome, bool changed, PushOutcome acknowledged,
                                              std::int64_t now_ms) {
  // Every entry acknowledgement must echo the request's "entryId"; a mismatch means the reply
  // cannot be trusted.
  const Json& request = item.request;
  if (!wire::same_member(outcome, request, "entryId")) return cloud_fail(CloudReplyUnreadable);
  // An echoed attachment id that differs from the request means the service matched this request
  // to another attachment, which is filed as a duplicate request id.
  if (request.is_object() && request.contains("attachmentId") && !wire::same_member(outcome, request, "attachmentId")) {
    return record_push_conflict(conn, item, ConflictCode::DuplicateRequestId);
  }

  const std::string_view op_type = op_type_of(item);
  // An unchanged create settles by the next pull for every kind except letters; a letter gets
  // `set_reconcile_token` false and becomes an AlreadyExists conflict.
  if (op_type == "entry_create" && !changed) {
    auto kept = set_reconcile_token(conn, item, result);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return PushOutcome::Replayed;
    return record_push_conflict(conn, item, ConflictCode::AlreadyExists);
  }
  // A purge writes no map token and passes no revision on; only the purge time is applied.
  if (op_type == "entry_purge") {
    auto purged_at = required_integer(outcome, "purgedAt");
    if (!purged_at) return std::unexpected(purged_at.error());
    if (auto purged = mark_remote_purged(conn, item, *purged_at); !purged) return std::unexpected(purged.error());
    return acknowledged;
  }
  if (!changed) {
    // Nothing to change is only an acknowledgement when the cloud still stands where the request expected it.
    if (!wire::json_values_equal(member(result, "revision"), member(request, "expectedRevision")) ||
        !wire::json_values_equal(member(result, "syncVersion"), member(request, "expectedSyncVersion"))) {
      // Example: expectedRevision 3 and revision 3 but a different syncVersion still make this a
      // conflict.
      return record_push_conflict(conn, item, ConflictCode::Conflict);
    }
  }

  // Revision 0, a negative number or 5.0 are all a malformed reply.
  const auto revision = integer_of(member(result, "revision"));
  if (!revision || *revision < 1) return cloud_fail(CloudReplyUnreadable);
  // Both tokens must be non-nil UUID texts; a local "entryId" that is not one is still reported as
  // CLOUD_REPLY.
  auto sync_version = reply_text_value(member(result, "syncVersion"));
  if (!sync_version) return std::unexpected(sync_version.error());
  auto remote_id = reply_text_value(member(request, "entryId"));
  if (!remote_id) return std::unexpected(remote_id.error());
  // A request without a text "opType" is unreadable local data, so IO.
  if (!member(request, "opType").is_string()) return cloud_fail(Io);

  // Plan step operations must also echo their "stepId".
  if ((op_type == "plan_step_upsert" || op_type == "plan_step_delete") &&
      !wire::same_member(outcome, request, "stepId")) {
    return cloud_fail(CloudReplyUnreadable);
  }

  // The map row is written before the side effects, so the unlock, open, trash and attachment
  // writes below run after the token is stored.
  if (auto mapped = exec(conn, kMapAcknowledged, *remote_id, item.local_id, item.kind, *revision, *sync_version);
      !mapped) {
    return std::unexpected(mapped.error());
  }

  // Runs for every acknowledgement that reaches this point; `effect` then takes the result of the
  // op-specific write below, checked once at the end.
  CloudStatusResult effect = keep_cloud_unlock(conn, item);
  if (!effect) return std::unexpected(effect.error());
  if (op_type == "letter_open") {
    auto opened_at = required_integer(outcome, "openedAt");
    if (!opened_at) return std::unexpected(opened_at.error());
    const EntryStateWrite write{.guard = EntryStateGuard::Acknowledged, .stamp = EntryStateStamp::TimeOnly};
    // The open failure is not returned here; it becomes `effect` and is returned with the others.
    if (!mark_entry_opened(conn, item.local_id, *opened_at, write)) effect = cloud_fail(Io);
  } else if (op_type == "entry_delete") {
    auto deleted_at = required_integer(outcome, "deletedAt");
    if (!deleted_at) return std::unexpected(deleted_at.error());
    // A missing "deletedAt" fails the batch before anything is written to the trash.
    effect = align_trash(conn, item, *deleted_at);
  } else if (op_type == "entry_restore") {
    // A restore only clears the map's trash time.
    effect = align_trash(conn, item, std::nullopt);
  } else if (op_type == "attachment_add" || op_type == "attachment_update" || op_type == "attachment_delete") {
    // The attachment's cloud row is applied by `apply_attachment_op_result`, with the local clock
    // for its retry times.
    effect = apply_attachment_op_result(conn, item.seq, item.local_id, request, outcome, now_ms);
  }
  if (!effect) return std::unexpected(effect.error());

  // Only after every effect succeeded does the new token move to the entry's next unsent
  // operation.
  if (auto passed = pass_revision_to_next_op(conn, item, RevisionToken{*revision, std::move(*sync_version)}); !passed) {
    return std::unexpected(passed.error());
  }
  return acknowledged;
}

CloudResult<PushOutcome> acknowledge_tag_op(sql::Connection& conn, const PushItem& item, const Json& result,
                                            const Json& outcome, bool applied, bool changed, PushOutcome acknowledged) {
  // "headCursor" must be a valid UUID text in every acknowledgement, even when it is not used.
  auto head = reply_text_value(member(result, "headCursor"));
  if (!head) return std::unexpected(head.error());

  std::string cursor;
  // Applied and changed: "batchCursor" must equal the head. Applied and unchanged: "batchCursor"
  // must be present and null, and the head is used. Replayed: the echoed "opType" must match and
  // "cursor" is used.
  if (applied) {
    const Json& batch = member(result, "batchCursor");
    if (changed) {
      auto batch_cursor = reply_text_value(batch);
      if (!batch_cursor || *batch_cursor != *head) return cloud_fail(CloudReplyUnreadable);
      cursor = std::move(*batch_cursor);
    } else {
      if (!result.contains("batchCursor") || !batch.is_null()) return cloud_fail(CloudReplyUnreadable);
      cursor = std::move(*head);
    }
  } else {
    if (!wire::same_member(outcome, item.request, "opType")) return cloud_fail(CloudReplyUnreadable);
    auto replayed = reply_text_value(member(result, "cursor"));
    if (!replayed) return std::unexpected(replayed.error());
    cursor = std::move(*replayed);
  }

  // A changed tag operation stays queued with its cursor until that pull finishes it.
  if (changed) {
    // The next pull's tag-cursor check confirms the member entries and finishes the operation.
    if (auto kept = exec(conn, kTagCursor, item.seq, cursor); !kept) return std::unexpected(kept.error());
    if (auto asked = set_push_needs_pull(conn); !asked) return std::unexpected(asked.error());
    return acknowledged;
  }
  // Unchanged, and the cursor is not the one the preview expected: the cloud moved on, so it is
  // requeued.
  if (!text_is(item.request, "expectedHeadCursor", cursor)) return requeue_refused_tag_op(conn, item);
  // Members the operation meant to change, yet the service changed nothing: the cloud moved on.
  auto members = has_row(conn, kHasTagMembers, item.seq);
  // Requeue if member rows exist, else the operation had nothing to change and is finished now.
  if (!members) return std::unexpected(members.error());
  if (*members) return requeue_refused_tag_op(conn, item);
  if (auto finished = finish_tag_op(conn, item.seq); !finished) return std::unexpected(finished.error());
  return acknowledged;
}

}  // namespace

CloudResult<PushOutcome> apply_push_result(sql::Connection& conn, const PushItem& item, const Json& result,
                                           std::int64_t server_now_ms, std::int64_t now_ms) {
  const std::string* status = text_member(result, "status");
  if (status == nullptr) return cloud_fail(CloudReplyUnreadable);
  // "applied" and "replayed" are acknowledgements; any status other than these and "conflict" or
  // "error" is a malformed reply.
  const bool applied = *status == "applied";
  if (applied || *status == "replayed") {
    // For "replayed" the outcome is "detail", or an empty object when that is missing or no
    // object, so "changed" is then missing and the reply is unreadable.
    const Json* outcome = &result;
    if (!applied) {
      const Json& detail = member(result, "detail");
      outcome = detail.is_object() ? &detail : &kNoMembers;
    }
    // "changed" must be a real boolean; 0 or "false" is CLOUD_REPLY.
    const Json& changed = member(*outcome, "changed");
    if (!changed.is_boolean()) return cloud_fail(CloudReplyUnreadable);
    const PushOutcome acknowledged = applied ? PushOutcome::Applied : PushOutcome::Replayed;
    // Tag operations are told apart by the item's kind, not by their opType.
    if (item.kind == "tag") {
      return acknowledge_tag_op(conn, item, result, *outcome, applied, changed.get<bool>(), acknowledged);
    }
    return acknowledge_entry_op(conn, item, result, *outcome, changed.get<bool>(), acknowledged, now_ms);
  }
  if (*status != "conflict" && *status != "error") return cloud_fail(CloudReplyUnreadable);

  // Both "conflict" and "error" must carry a text "code".
  const std::string* code = text_member(result, "code");
  if (code == nullptr) return cloud_fail(CloudReplyUnreadable);
  // Only "error" results can be released to an upload queue or held back; a "conflict" status goes
  // straight to `apply_refusal`.
  if (*status == "error") {
    const std::string_view op_type = op_type_of(item);
    // The attachment edit is deferred in its queue and the entry's dirty state recomputed;
    // Released counts nothing for it.
    if (op_type == "attachment_update" && is_attachment_update_unsupported(result, *code)) {
      if (auto deferred = defer_attachment_server_too_old(conn, item.seq, item.request, now_ms); !deferred) {
        return std::unexpected(deferred.error());
      }
      if (auto dirty = recompute_dirty(conn, item.local_id); !dirty) return std::unexpected(dirty.error());
      return PushOutcome::Released;
    }
    // A missing blob on an attachment add returns the upload to its queue in the same way.
    if (*code == "BLOB_UNAVAILABLE" && op_type == "attachment_add") {
      if (auto released = release_unavailable_blob(conn, item.seq, item.request, now_ms); !released) {
        return std::unexpected(released.error());
      }
      if (auto dirty = recompute_dirty(conn, item.local_id); !dirty) return std::unexpected(dirty.error());
      return PushOutcome::Released;
    }
    // Sent again, the same bytes, by a later pass.
    if (is_transient(result, *code)) return PushOutcome::HeldBack;
  }
  // Error results that are neither released nor transient are judged as refusals like conflicts.
  return apply_refusal(conn, item, result, *code, server_now_ms);
}

// A code must be both in the kept list and known to `conflict_code_from_text`: "SEALED" keeps its
// own code if known, while an unlisted code such as "RATE_LIMITED" is stored as
// CLOUD_REQUEST_FAILED.
ConflictCode push_result_code(std::string_view code) {
  if (one_of(code, kKeptCodes)) {
    if (const auto known = conflict_code_from_text(code)) return *known;
  }
  return ConflictCode::CloudRequestFailed;
}

CloudResult<PushOutcome> record_push_conflict(sql::Connection& conn, const PushItem& item, ConflictCode code,
                                              const wire::Record* current) {
  const std::string* entry_id = text_member(item.request, "entryId");
  // A request without a text "entryId" files the conflict under the local id.
  std::string remote_id = entry_id != nullptr ? *entry_id : item.local_id;
  if (current != nullptr) {
    // Every record alternative has an `id` member, so the visit reads it whatever kind the record
    // is.
    const std::string& current_id = std::visit([](const auto& r) -> const std::string& { return r.id; }, *current);
    if (current_id != remote_id) {
      // The cloud entry the service pointed at (the holder of a duplicate request id or of a journal date), unless
      // another local entry already holds a conflict on it.
      auto taken = has_row(conn, kOtherLocalConflict, current_id, item.local_id);
      if (!taken) return std::unexpected(taken.error());
      // The conflict moves to the cloud entry the service pointed at only when no other local
      // entry already holds one there.
      if (!*taken) remote_id = current_id;
    }
  }
  // Recording, blocking and asking for a pull run in this order; a failure at any step returns at
  // once and the caller rolls back the batch.
  if (auto recorded = record_conflict(conn, item.local_id, remote_id, code, current); !recorded) {
    return std::unexpected(recorded.error());
  }
  if (auto blocked = exec(conn, kBlock, item.seq); !blocked) return std::unexpected(blocked.error());
  if (auto asked = set_push_needs_pull(conn); !asked) return std::unexpected(asked.error());
  return PushOutcome::Conflict;
}

CloudResult<bool> set_reconcile_token(sql::Connection& conn, const PushItem& item, const Json& result) {
  // Letters answer false before the reply is read, so nothing is written for them.
  if (item.kind == "letter") return false;
  const auto revision = integer_of(member(result, "revision"));
  // Revision here needs only to be an integer; no lower bound is checked, unlike an
  // acknowledgement.
  if (!revision) return cloud_fail(CloudReplyUnreadable);
  auto sync_version = reply_text_value(member(result, "syncVersion"));
  if (!sync_version) return std::unexpected(sync_version.error());
  // The token goes onto the outbox row rather than the map, and the pull is asked for so it gets
  // compared.
  if (auto kept = exec(conn, kReconcileToken, item.seq, *revision, *sync_version); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto asked = set_push_needs_pull(conn); !asked) return std::unexpected(asked.error());
  return true;
}

CloudResult<std::string> reply_text_value(const Json& value) {
  // The text is checked as a UUID but returned as received, not normalized; upper-case and
  // lower-case forms are therefore stored differently.
  if (!value.is_string()) return cloud_fail(CloudReplyUnreadable);
  const auto& text = value.get_ref<const std::string&>();
  const auto parsed = parse_uuid(text);
  if (!parsed || is_nil_uuid(*parsed)) return cloud_fail(CloudReplyUnreadable);
  return text;
}

CloudStatusResult set_push_retry_at(CloudGuard& guard, Db& db, const Checkpoint& snapshot, std::int64_t retry_at_ms) {
  // One UPDATE, run as a guarded step of its own because no transaction is open after a failed
  // call.
  return run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) { return exec(conn, kRetryAt, retry_at_ms); });
}

CloudStatusResult mark_reconcile_after_conflict(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                                std::span<const PushItem> items) {
  // The pull flag is set first, then each item is marked; the first failing write is returned and
  // the rest are not tried.
  return run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) -> CloudStatusResult {
    if (auto asked = set_push_needs_pull(conn); !asked) return asked;
    for (const PushItem& item : items) {
      if (auto marked = exec(conn, kReconcileAfterConflict, item.seq); !marked) return marked;
    }
    return {};
  });
}

}  // namespace tw
