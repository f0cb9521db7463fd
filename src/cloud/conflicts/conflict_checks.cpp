/*
 * Reads one conflict row, then loads its two sides: the stored projection is parsed into a cloud
 * record, and the local side is either the live entry with an attachment-id snapshot or the stored
 * draft. `conflict_still_resolvable` then runs the checks shared by every action and returns the
 * `ResolutionBase` the resolution writes with. `check_conflict_action` adds the checks of one
 * action on top. Unsent-entry and other-page-of-the-day conflicts have their own detectors and
 * checks. Every refusal or read failure comes back as the error of a `CloudResult` rather than an
 * exception.
 */
#include "cloud/conflicts/conflict_checks.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/wire/text_rows.hpp"
#include "cloud/pull/apply_outcomes.hpp"
#include "cloud/pull/pulled_entries.hpp"
#include "cloud/pull/record_attachments.hpp"
#include "cloud/wire/stored_json.hpp"
#include "core/uuid.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

// The order must match the `ConflictAction` enumerators: `conflict_action_name` indexes this array
// by the enum's value, and `deserialize_conflict_action` casts the matching index back to the
// enum.
constexpr std::array<std::string_view, 3> kActionNames = {"useCloud", "editOnCloudBase", "saveAsNew"};

// A tag operation that has not gone to the cloud lets go of the entry when the conflict is settled
// (`release_entry_from_unsent_tag_ops`); one the cloud may have applied says first what the entry's tags are.
constexpr std::string_view kStillOpenMatters =
    "SELECT 1 FROM cloud_outbox_tag_members t JOIN cloud_outbox q USING(seq)\n"
    "   WHERE t.local_id = ?1 AND (q.request IS NOT NULL OR q.tag_cursor IS NOT NULL)\n"
    " UNION ALL SELECT 1 FROM cloud_import_items WHERE id = ?1 AND batch_id IS NOT NULL\n"
    " UNION ALL SELECT 1 FROM cloud_outbox WHERE local_id = ?1 AND request IS NOT NULL AND blocked = 0\n"
    " UNION ALL SELECT 1 FROM cloud_conflicts c WHERE c.remote_id = ?3 AND c.remote_id <> ?2\n"
    "   AND (c.local_id <> ?1 OR c.remote_projection IS NOT ?4)\n"
    " UNION ALL SELECT 1 FROM cloud_conflicts c WHERE c.local_id = ?1 AND c.remote_id <> ?2\n"
    "   AND coalesce(json_extract(c.remote_projection, '$.id'), c.remote_id) <> ?3\n"
    "   AND NOT (c.remote_id = ?1 AND c.remote_projection = 'null')\n"
    "   AND NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = ?1 AND m.remote_id = ?3)";

// Finds a row when any attachment id of the cloud entry (?1, a JSON array built by
// `json_id_array`) already belongs to another entry (?2 is the local id), either as a local
// attachment or in the cloud's attachment rows.
constexpr std::string_view kAttachmentElsewhere =
    "SELECT 1 FROM attachments a JOIN json_each(?1) j ON a.id = j.value WHERE a.entry_id <> ?2\n"
    " UNION ALL SELECT 1 FROM cloud_attachment_remote a JOIN json_each(?1) j ON a.id = j.value\n"
    " WHERE a.entry_id <> ?2";

// Finds attachments the cloud records for entry ?1 that are neither a local attachment row nor a
// pending attachment edit of that same entry; `check_save_as_new` refuses when one exists.
constexpr std::string_view kRemoteNotLocal =
    "SELECT 1 FROM cloud_attachment_remote r WHERE r.entry_id = ?1\n"
    " AND NOT EXISTS (SELECT 1 FROM attachments a WHERE a.id = r.id AND a.entry_id = r.entry_id)\n"
    " AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits a WHERE a.id = r.id AND a.entry_id = r.entry_id)";

// Finds queued `attachment_*` operations of entry ?1 whose `attachmentId` has no pending edit row
// for that entry; `check_edit_on_cloud` refuses when one exists.
constexpr std::string_view kOrphanAttachmentOp =
    "SELECT 1 FROM cloud_outbox q WHERE q.local_id = ?1\n"
    " AND json_extract(q.action, '$.opType') LIKE 'attachment_%'\n"
    " AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits a\n"
    "                 WHERE a.id = json_extract(q.action, '$.attachmentId') AND a.entry_id = q.local_id)";

// Runs a yes/no check and refuses with `code` when it holds.
#define TW_REFUSE_IF(check, code)                         \
  do {                                                    \
    auto found_ = (check);                                \
    if (!found_) return std::unexpected(found_.error());  \
    if (*found_) return cloud_fail(code);                 \
  } while (false)

// Both alternatives of `wire::Record` have an `id`. The reference points into `record`, so it is
// valid only as long as the record is.
const std::string& record_id(const wire::Record& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
}

// Only the exact text "sealed" counts; a missing status counts as not sealed.
bool is_sealed_status(const std::optional<std::string>& status) { return status && *status == "sealed"; }

// A sealed projection's unlock time that has not come, or one that cannot be read as a time.
bool unlock_pending(const Json& unlock_at, std::int64_t now) {
  // An unsigned value beyond the `int64` range is always pending. Otherwise it is compared with
  // `now` clamped at zero: with now = -5 and unlock 3, 3 > 0 gives pending.
  if (unlock_at.is_number_unsigned()) {
    return unlock_at.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
           unlock_at.get<std::uint64_t>() > static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  }
  // A string, float, null or any other non-integer counts as pending, so an unreadable unlock time
  // keeps the letter locked.
  if (!unlock_at.is_number_integer()) return true;
  return unlock_at.get<std::int64_t>() > now;
}

// Returns a pointer into `object`: null when the object is absent, is not a JSON object, or lacks
// `name`. The pointer must not outlive the object.
const Json* member(const std::optional<Json>& object, std::string_view name) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// The stored draft of an entry that no longer exists, when it is about this entry.
CloudResult<std::optional<Json>> draft_side(const SyncConflict& conflict) {
  // Having no draft, or a draft that is not an object or lacks a string `kind` or a string `id`
  // equal to the conflict's `local_id`, gives an empty side rather than an error. Only unparsable
  // stored JSON fails.
  if (!conflict.local_draft) return std::optional<Json>{};
  auto draft = parse_stored_json(*conflict.local_draft);
  if (!draft) return std::unexpected(draft.error());
  const auto id = draft->is_object() ? draft->find("id") : draft->end();
  const auto kind = draft->is_object() ? draft->find("kind") : draft->end();
  if (!draft->is_object() || id == draft->end() || !id->is_string() || *id != conflict.local_id ||
      kind == draft->end() || !kind->is_string()) {
    return std::optional<Json>{};
  }
  return std::optional<Json>(std::move(*draft));
}

// Whether the local letter's seal forbids taking an unsealed cloud version. A seal the cloud never took (no seal
// row, nothing withheld) on a letter whose unlock time has passed hides nothing any more: the person may give it up
// for the cloud's version, or the conflict would have no way out.
CloudResult<bool> entry_carries_seal(sql::Connection& conn, const LoadedConflict& loaded, const EntryRow& row) {
  // A withheld or seal-locked row always carries a seal. A sealed status counts only when the
  // letter was locked at load time. Otherwise any seal row for the entry decides.
  if (row.withheld || row.seal_locked) return true;
  if (is_sealed_status(row.status) && loaded.local_letter_locked) return true;
  return row_exists(conn, "SELECT 1 FROM cloud_attachment_seals WHERE entry_id = ?1", row.id);
}

// Keeps the entry's attachment order; the text is bound as ?1 of `kAttachmentElsewhere`, which
// walks it with `json_each`.
std::string json_id_array(const wire::Entry& entry) {
  Json ids = Json::array();
  for (const Remote& attachment : entry.attachments) ids.push_back(attachment.id);
  return json_text(ids);
}

// Check 4.5.9: the parent the cloud entry names must be in place locally, of the right kind, settled.
CloudResult<std::optional<std::string>> check_parent(sql::Connection& conn, const LoadedConflict& loaded,
                                                     const wire::Entry& entry) {
  // A cloud entry without a parent passes and leaves `parent_local_id` empty.
  if (!entry.parent_id) return std::optional<std::string>{};
  auto parent_map = read_entry_map_row(conn, *entry.parent_id);
  if (!parent_map) return std::unexpected(parent_map.error());
  // A parent the entry map does not know yet cannot be placed here, so the conflict stays open.
  if (!*parent_map) return cloud_fail(Conflict);
  // A parent the cloud purged never comes back: the cloud's version stands here without it, as the pull writes it.
  if ((*parent_map)->purged) return std::optional<std::string>{};
  const std::string& parent_local = (*parent_map)->local_id;
  // The cloud naming the conflicted entry itself as its parent is refused.
  if (parent_local == loaded.conflict.local_id) return cloud_fail(Conflict);
  // A parent with an open conflict of its own, matched by its remote or its local id, must be
  // settled first.
  TW_REFUSE_IF(row_exists(conn, "SELECT 1 FROM cloud_conflicts WHERE remote_id = ?1 OR local_id = ?2",
                          *entry.parent_id, parent_local),
               Conflict);
  auto parent = load_entry_row_optional(conn, parent_local);
  if (!parent) return std::unexpected(parent.error());
  // `parent_kind_of` gives the kind a parent of this entry's kind must have. A kind that takes no
  // parent, a missing local parent, or a parent of the wrong kind all refuse.
  const auto required = parent_kind_of(entry.kind);
  if (!*parent || !required || (*parent)->kind != *required) return cloud_fail(Conflict);
  return std::optional<std::string>(parent_local);
}

CloudResult<ResolutionBase> resolvable_tombstone(const LoadedConflict& loaded, const wire::Tombstone& tombstone,
                                                 const std::optional<EntryMapRow>& map_row) {
  // A tombstone would remove a letter body the first import kept on this device only, so it is
  // refused as SEALED.
  if (map_row && map_row->import_body_omitted) return cloud_fail(Sealed);
  if (loaded.local_entry && loaded.local_entry->kind != tombstone.kind) return cloud_fail(Conflict);
  return ResolutionBase{};
}

CloudResult<ResolutionBase> resolvable_entry(sql::Connection& conn, const LoadedConflict& loaded,
                                             const wire::Entry& entry, const std::optional<EntryMapRow>& map_row) {
  const std::string& local_id = loaded.conflict.local_id;
  const EntryRow* local = loaded.local_entry ? &*loaded.local_entry : nullptr;
  // A purged map row, or a map that already holds a later revision (map 7, record 5), means the
  // stored projection is behind what this device has applied.
  if (map_row && (map_row->purged || (map_row->remote_revision && *map_row->remote_revision > entry.revision))) {
    return cloud_fail(Conflict);
  }
  // Kind and local date are fixed for an entry; a cloud version that changes either is not written
  // over the local row.
  if (local != nullptr && (local->kind != entry.kind || local->local_date != entry.local_date)) {
    return cloud_fail(Conflict);
  }
  // The duplicate search skips `local_id` itself; a match among queued requests or in the journal
  // refuses.
  auto dups = find_duplicate_entry(conn, entry, local_id);
  if (!dups) return std::unexpected(dups.error());
  if (dups->request || dups->journal) return cloud_fail(Conflict);
  // With neither a local row nor a map row, only equal ids tie the cloud record to this conflict.
  if (local == nullptr && !map_row && entry.id != local_id) return cloud_fail(Conflict);
  // An unsealed cloud version may not replace a local entry that still carries a seal.
  if (local != nullptr && !is_sealed_status(entry.status)) TW_REFUSE_IF(entry_carries_seal(conn, loaded, *local), Sealed);
  // Its yes/no result becomes `body_omitted_letter` in the returned base.
  auto kept = guard_sealed_letter(conn, map_row, entry, local);
  if (!kept) return std::unexpected(kept.error());
  // Each plan step id of the cloud entry must not already belong to another entry.
  for (const wire::Step& step : entry.plan_steps) {
    TW_REFUSE_IF(row_exists(conn, "SELECT 1 FROM plan_steps WHERE id = ?1 AND entry_id <> ?2", step.id, local_id),
                 Conflict);
  }
  TW_REFUSE_IF(row_exists(conn, kAttachmentElsewhere, json_id_array(entry), local_id), Conflict);
  auto parent = check_parent(conn, loaded, entry);
  if (!parent) return std::unexpected(parent.error());
  // Runs after the CONFLICT checks, so those take precedence. A body kept back by the first import
  // cannot be used when this device's copy of the content was withheld.
  if (*kept && loaded.locally_withheld) return cloud_fail(Sealed);
  return ResolutionBase{std::move(*parent), *kept};
}

// A sealed cloud letter may only take local changes of its star (and of its tags while it is open here).
CloudStatusResult check_edit_of_sealed(sql::Connection& conn, const LoadedConflict& loaded, std::int64_t now) {
  // Needs at least one queued action. Each must be an `entry_update` touching only `starred`, and
  // `tags` only while the letter is unlocked: `{"opType":"entry_update","starred":true}` passes,
  // while an added `"title"` refuses.
  auto actions = pending_actions_of_entry(conn, loaded.conflict.local_id);
  if (!actions) return std::unexpected(actions.error());
  if (actions->empty()) return cloud_fail(Sealed);
  const bool tags_allowed = !entry_is_locked_letter(loaded, now);
  for (const Json& action : *actions) {
    const auto op = action.is_object() ? action.find("opType") : action.end();
    if (!action.is_object() || op == action.end() || !op->is_string() || *op != "entry_update") {
      return cloud_fail(Sealed);
    }
    for (const auto& [key, value] : action.items()) {
      if (key != "opType" && key != "starred" && !(key == "tags" && tags_allowed)) return cloud_fail(Sealed);
    }
  }
  TW_REFUSE_IF(row_exists(conn, "SELECT 1 FROM cloud_attachment_edits WHERE entry_id = ?1", loaded.conflict.local_id),
               Sealed);
  return {};
}

CloudStatusResult check_edit_on_cloud(sql::Connection& conn, const LoadedConflict& loaded, std::int64_t now) {
  // Editing needs an entry record: a tombstone refuses with CONFLICT, a trashed cloud entry with
  // TRASHED.
  const auto* entry = std::get_if<wire::Entry>(&*loaded.cloud_record);
  if (entry == nullptr) return cloud_fail(Conflict);
  if (entry->deleted_at) return cloud_fail(Trashed);
  if (is_sealed_status(entry->status)) return check_edit_of_sealed(conn, loaded, now);
  // An unsealed cloud entry still cannot take edits while the local side is a locked letter.
  if (entry_is_locked_letter(loaded, now)) return cloud_fail(Sealed);
  const std::string& local_id = loaded.conflict.local_id;
  // For every cloud attachment with a pending edit, this entry's local row must match the cloud's
  // projection. When there is no local row, the check passes.
  for (const Remote& remote : entry->attachments) {
    auto edited = attachment_edit_exists(conn, remote.id);
    if (!edited) return std::unexpected(edited.error());
    if (!*edited) continue;
    auto row = read_entry_attachment_row(conn, remote.id, local_id);
    if (!row) return std::unexpected(row.error());
    if (*row && !attachment_matches_projection(remote, **row)) return cloud_fail(Conflict);
  }
  TW_REFUSE_IF(row_exists(conn, kOrphanAttachmentOp, local_id), Conflict);
  return {};
}

CloudStatusResult check_save_as_new(sql::Connection& conn, const LoadedConflict& loaded, std::int64_t now) {
  // Dereferencing is sound because `check_conflict_action` returns before this call when there is
  // no local entry.
  const EntryRow& local = *loaded.local_entry;
  if (entry_is_locked_letter(loaded, now) || is_sealed_status(local.status)) return cloud_fail(Sealed);
  if (local.kind == "journal") return cloud_fail(Conflict);
  TW_REFUSE_IF(row_exists(conn, kRemoteNotLocal, local.id), Conflict);
  // The fresh id is used only to build a draft for validation and is then thrown away. A journal
  // error becomes the cloud error of the same code.
  if (auto valid = validate_entry(conn, draft_as_new_entry(local, new_uuid_v7_text(), now), now); !valid) {
    return cloud_fail(cloud_error_from_app_error(valid.error()));
  }
  return {};
}

}  // namespace

std::string_view conflict_action_name(ConflictAction action) {
  // `at` throws `std::out_of_range` for a value outside the three enumerators.
  return kActionNames.at(static_cast<std::size_t>(action));
}

std::expected<ConflictAction, std::string> deserialize_conflict_action(const Json& value) {
  const Json* name = &value;
  Json key;
  // Accepts the `{"useCloud": null}` form by turning its single key into the name. The type error
  // still describes the original value, not the key.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    key = value.begin().key();
    name = &key;
  }
  if (!name->is_string()) {
    return std::unexpected("invalid type: " + describe_json_value(value) + ", expected enum ConflictAction");
  }
  const auto& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == text) return static_cast<ConflictAction>(i);
  }
  return std::unexpected("unknown variant `" + text + "`, expected one of `useCloud`, `editOnCloudBase`, `saveAsNew`");
}

CloudResult<SyncConflict> read_conflict_row(const sql::Statement& stmt) {
  auto id = stmt.get_text(0);
  auto local = stmt.get_text(1);
  auto remote = stmt.get_text(2);
  auto code = stmt.get_text(3);
  auto created = stmt.get_int(4);
  auto projection = stmt.get_text(5);
  auto draft = stmt.get_opt_text(6);
  // `local_draft` is the only column read as optional. A failed read of any column gives IO.
  if (!id || !local || !remote || !code || !created || !projection || !draft) return cloud_fail(Io);
  SyncConflict row;
  row.conflict_id = std::move(*id);
  row.local_id = std::move(*local);
  row.remote_id = std::move(*remote);
  row.code = std::move(*code);
  row.created_at = *created;
  row.remote_projection = std::move(*projection);
  row.local_draft = std::move(*draft);
  return row;
}

CloudResult<SyncConflict> load_conflict_by_id(sql::Connection& conn, std::string_view conflict_id) {
  auto stmt = sql::query(conn,
                         "SELECT conflict_id, local_id, remote_id, code, created_at, remote_projection, local_draft "
                         "FROM cloud_conflicts WHERE conflict_id = ?1",
                         conflict_id);
  // Only the first row is read; no row gives NOT_FOUND, and a failed step gives IO.
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return cloud_fail(NotFound);
  return read_conflict_row(*stmt);
}

CloudResult<LoadedConflict> load_conflict_local_side(sql::Connection& conn, SyncConflict conflict, std::int64_t now,
                                                     std::int64_t server_offset_ms) {
  LoadedConflict loaded;
  // A stored JSON null leaves `cloud_record` empty. `claimed_open` holds only when the projection
  // has `sealedLocked` as an explicit `false`.
  auto projection = parse_stored_json(conflict.remote_projection);
  if (!projection) return std::unexpected(projection.error());
  const auto sealed_member = projection->is_object() ? projection->find("sealedLocked") : projection->end();
  const bool claimed_open = projection->is_object() && sealed_member != projection->end() &&
                            sealed_member->is_boolean() && !sealed_member->get<bool>();
  if (!projection->is_null()) {
    // Uses the earlier of the two clocks: with now = 1000 and an offset of -200 it checks at 800,
    // and with +200 at 1000. The addition saturates instead of overflowing.
    const std::int64_t check_time = std::min(now, saturating_add(now, server_offset_ms));
    auto record = wire::parse_record(std::move(*projection), check_time);
    if (!record) return std::unexpected(record.error());
    loaded.cloud_record = std::move(*record);
  }
  const auto* cloud_entry = loaded.cloud_record ? std::get_if<wire::Entry>(&*loaded.cloud_record) : nullptr;
  // True only when the projection claimed the letter open but parsing at the check time marked it
  // `sealed_locked`.
  loaded.locally_withheld = claimed_open && cloud_entry != nullptr && cloud_entry->sealed_locked;

  auto local = load_entry_row_optional(conn, conflict.local_id);
  if (!local) return std::unexpected(local.error());
  if (*local) {
    // The snapshot gains `attachmentIds`, ordered by position and then by id, so both sides list
    // attachments in a stable order.
    auto snapshot = entry_snapshot_action(conn, **local);
    if (!snapshot) return cloud_fail(cloud_error_from_app_error(snapshot.error()));
    auto ids = entry_texts(conn, "SELECT id FROM attachments WHERE entry_id = ?1 ORDER BY position, id",
                           conflict.local_id);
    if (!ids) return std::unexpected(ids.error());
    (*snapshot)["attachmentIds"] = *ids;
    loaded.local_projection = std::move(*snapshot);
    loaded.local_entry = std::move(**local);
  } else {
    auto draft = draft_side(conflict);
    if (!draft) return std::unexpected(draft.error());
    loaded.local_projection = std::move(*draft);
  }
  loaded.conflict = std::move(conflict);
  // Computed last because `entry_is_locked_letter` reads the conflict, the local entry and the
  // projection already moved into `loaded`.
  loaded.local_letter_locked = entry_is_locked_letter(loaded, now);
  return loaded;
}

bool entry_is_locked_letter(const LoadedConflict& loaded, std::int64_t now) {
  if (const auto& row = loaded.local_entry) {
    // The local row is locked by its own seal state or by an unlock time still ahead of `now`.
    if (is_sealed_locked(*row, now) || row->seal_locked || (row->seal_unlock_at && *row->seal_unlock_at > now)) {
      return true;
    }
  }
  // A sealed projection (snapshot or draft) with a missing or pending `unlockAt` also counts,
  // which covers an entry that exists only as a draft.
  if (const Json* status = member(loaded.local_projection, "status"); status && *status == "sealed") {
    const Json* unlock = member(loaded.local_projection, "unlockAt");
    if (unlock == nullptr || unlock_pending(*unlock, now)) return true;
  }
  const auto* entry = loaded.cloud_record ? std::get_if<wire::Entry>(&*loaded.cloud_record) : nullptr;
  const Json* kind = member(loaded.local_projection, "kind");
  // The cloud withholding the content counts only when the local side is a letter.
  return entry != nullptr && entry->sealed_locked && kind != nullptr && *kind == "letter";
}

CloudResult<ResolutionBase> conflict_still_resolvable(sql::Connection& conn, const LoadedConflict& loaded) {
  // Without a cloud record there is no version to write, so the conflict is refused here.
  if (!loaded.cloud_record) return cloud_fail(Conflict);
  const SyncConflict& row = loaded.conflict;
  const std::string& cloud_id = record_id(*loaded.cloud_record);
  // Binds ?1 to the local id, ?2 to the conflict's remote id, ?3 to the cloud record's id and ?4
  // to the stored projection text. Any row means another matter of the entry is still open.
  TW_REFUSE_IF(row_exists(conn, kStillOpenMatters, row.local_id, row.remote_id, cloud_id, row.remote_projection),
               Conflict);
  auto map_row = read_entry_map_row(conn, cloud_id);
  if (!map_row) return std::unexpected(map_row.error());
  // If the cloud id is unmapped, the local entry must not be mapped to some other record. If it is
  // mapped, it must map to this local entry.
  if (!*map_row) TW_REFUSE_IF(entry_is_mapped(conn, row.local_id), Conflict);
  if (*map_row && (*map_row)->local_id != row.local_id) return cloud_fail(Conflict);
  if (const auto* tombstone = std::get_if<wire::Tombstone>(&*loaded.cloud_record)) {
    return resolvable_tombstone(loaded, *tombstone, *map_row);
  }
  return resolvable_entry(conn, loaded, std::get<wire::Entry>(*loaded.cloud_record), *map_row);
}

CloudStatusResult check_conflict_action(sql::Connection& conn, const LoadedConflict& loaded, ConflictAction action,
                                        std::int64_t now) {
  // "useCloud" needs nothing beyond `conflict_still_resolvable`.
  if (action == ConflictAction::UseCloud) return {};
  // Both other actions start from a live local entry. "saveAsNew" is checked before the cloud
  // record is required, since it does not edit that record.
  if (!loaded.local_entry) return cloud_fail(Conflict);
  if (loaded.local_entry->deleted_at) return cloud_fail(Trashed);
  if (action == ConflictAction::SaveAsNew) return check_save_as_new(conn, loaded, now);
  if (!loaded.cloud_record) return cloud_fail(Conflict);
  return check_edit_on_cloud(conn, loaded, now);
}

CloudResult<bool> is_unsent_entry_conflict(sql::Connection& conn, const LoadedConflict& loaded) {
  // No cloud record means an unsent entry. So does a record id mapped to another local entry; one
  // that is unmapped or mapped to this entry does not.
  if (!loaded.cloud_record) return true;
  auto map_row = read_entry_map_row(conn, record_id(*loaded.cloud_record));
  if (!map_row) return std::unexpected(map_row.error());
  return *map_row && (*map_row)->local_id != loaded.conflict.local_id;
}

CloudStatusResult check_unsent_entry_conflict(sql::Connection& conn, const LoadedConflict& loaded) {
  auto unsent = is_unsent_entry_conflict(conn, loaded);
  if (!unsent) return std::unexpected(unsent.error());
  if (!*unsent) return cloud_fail(Conflict);
  const std::string& local_id = loaded.conflict.local_id;
  // An entry already in the map has been sent, so it is not of this sort.
  TW_REFUSE_IF(entry_is_mapped(conn, local_id), Conflict);
  TW_REFUSE_IF(row_exists(conn, "SELECT 1 FROM cloud_import_items WHERE id = ?1 AND batch_id IS NOT NULL", local_id),
               Conflict);
  // Another conflict of the entry with a cloud record is settled first: it says what the cloud holds.
  TW_REFUSE_IF(row_exists(conn,
                          "SELECT 1 FROM cloud_conflicts WHERE local_id = ?1 AND remote_projection <> 'null'\n"
                          "   AND conflict_id IS NOT ?2",
                          local_id, loaded.conflict.conflict_id),
               Conflict);
  return {};
}

CloudResult<bool> is_other_page_of_the_day_conflict(sql::Connection& conn, const LoadedConflict& loaded) {
  // Applies only to a live cloud journal page and a local journal page of the same date.
  const auto* page = loaded.cloud_record ? std::get_if<wire::Entry>(&*loaded.cloud_record) : nullptr;
  if (page == nullptr || page->kind != "journal" || page->deleted_at || !loaded.local_entry ||
      loaded.local_entry->kind != "journal" || loaded.local_entry->local_date != page->local_date) {
    return false;
  }
  auto map_row = read_entry_map_row(conn, page->id);
  if (!map_row) return std::unexpected(map_row.error());
  // If the cloud page is already mapped, some local entry holds it, so this is not the other-page
  // case.
  if (*map_row) return false;
  // True when the local page is mapped to a different remote record.
  return row_exists(conn, "SELECT 1 FROM cloud_entry_map WHERE local_id = ?1 AND remote_id <> ?2",
                    loaded.conflict.local_id, page->id);
}

CloudStatusResult check_other_page_of_the_day(sql::Connection& conn, const LoadedConflict& loaded) {
  const SyncConflict& row = loaded.conflict;
  // Reuses the still-open query with the same four bindings. It dereferences `cloud_record`, which
  // `is_other_page_of_the_day_conflict` only reports true when present.
  TW_REFUSE_IF(row_exists(conn, kStillOpenMatters, row.local_id, row.remote_id, record_id(*loaded.cloud_record),
                          row.remote_projection),
               Conflict);
  // The page's own cloud record is settled first: it says whether the page still holds its day in the cloud.
  TW_REFUSE_IF(row_exists(conn,
                          "SELECT 1 FROM cloud_conflicts c JOIN cloud_entry_map m ON m.local_id = c.local_id\n"
                          " WHERE c.local_id = ?1 AND c.remote_id = m.remote_id",
                          row.local_id),
               Conflict);
  return {};
}

bool unsent_entry_can_be_resent(const LoadedConflict& loaded) {
  // The service holds one page a day: a page whose day the cloud already holds here cannot go up as another.
  return loaded.local_entry && !(loaded.cloud_record && loaded.local_entry->kind == "journal");
}

CloudResult<std::vector<Json>> pending_actions_of_entry(sql::Connection& conn, std::string_view local_id) {
  // `seq` order gives oldest first. One unparsable action fails the whole read.
  auto stmt = sql::query(conn, "SELECT action FROM cloud_outbox WHERE local_id = ?1 ORDER BY seq", local_id);
  if (!stmt) return cloud_fail(Io);
  std::vector<Json> actions;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) return actions;
    auto action = stored_json_column(*stmt, 0);
    if (!action) return std::unexpected(action.error());
    actions.push_back(std::move(*action));
  }
}

CloudResult<std::vector<std::string>> entry_texts(sql::Connection& conn, std::string_view statement,
                                                  std::string_view entry_id) {
  return text_rows(conn, statement, entry_id);
}

EntryRow draft_as_new_entry(const EntryRow& row, std::string id, std::int64_t now) {
  // Starts from the row's draft fields and resets identity, times and trash state.
  // `derive_letter_occurrence` runs last, so it sees the new id and times.
  EntryRow draft = entry_draft_from_row(row);
  draft.id = std::move(id);
  draft.client_request_id.reset();
  draft.revision = 1;
  draft.created_at = now;
  draft.updated_at = now;
  draft.opened_at.reset();
  draft.deleted_at.reset();
  derive_letter_occurrence(draft);
  return draft;
}

#undef TW_REFUSE_IF

}  // namespace tw
