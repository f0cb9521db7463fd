/*
 * Writes entry rows: inserting a new one, applying a user patch under a revision check, upserting
 * plan steps and storing versions pulled from the cloud. apply_entry_patch loads the untrashed row
 * and checks its revision and the sealed-letter rules. It then builds a draft from the stored row,
 * applies each patch key with its own null rule, and validates. Next it writes the row guarded by
 * the old revision, replaces the tags and records the update in the outbox. The cloud writers only
 * run their statements and record nothing in the outbox.
 */
#include "journal/entry_writes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "journal/body_text.hpp"
#include "journal/entry_tags.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"
#include "journal/tag_names.hpp"

namespace tw {

namespace {

// ?2 is the revision the draft was built from. If the row moved past it or entered the trash, no
// row changes and write_patched_row reports a conflict. kind, local_date and the tags are not
// written here.
constexpr std::string_view kUpdateSql =
    "UPDATE entries SET revision = ?3, title = ?4, body = ?5, body_format = ?6, body_text = ?7, occurred_at = ?8, "
    "occurred_precision = ?9, ended_at = ?10, mood = ?11, status = ?12, unlock_at = ?13, starred = ?14, "
    "parent_id = ?15, meta = ?16, updated_at = ?17 WHERE id = ?1 AND revision = ?2 AND deleted_at IS NULL";

// Trashed entries are left as they are; updated_at follows the same at-least-one-past rule as a
// local change.
constexpr std::string_view kBumpRevisionSql =
    "UPDATE entries SET revision = revision + 1, updated_at = max(?2, updated_at + 1) WHERE id = ?1 AND "
    "deleted_at IS NULL";

// The WHERE on DO UPDATE keeps a step id that belongs to another entry untouched, which reports 0
// changed rows.
constexpr std::string_view kUpsertPlanStepSql =
    "INSERT INTO plan_steps(id, entry_id, title, due_at, done_at, position, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, due_at = excluded.due_at, done_at = excluded.done_at, "
    "position = excluded.position, updated_at = excluded.updated_at "
    "WHERE entry_id = excluded.entry_id";

// When :retain is true, the local body, body_text, body_format and meta are kept while the other
// columns take the cloud's values. unsealed_at is cleared so the marker refresh can set it again.
// A stored revision other than :expected_revision skips the update and reports 0 changed rows.
constexpr std::string_view kUpsertCloudEntrySql =
    "INSERT INTO entries (\n"
    "            id, kind, dimension, title, body, body_text, body_format, meta, occurred_at,\n"
    "            occurred_precision, ended_at, local_date, mood, status, unlock_at, opened_at,\n"
    "            starred, parent_id, client_request_id, created_at, updated_at, deleted_at\n"
    "         ) VALUES (\n"
    "            :id, :kind, :dimension, :title, :body, :body_text, :format, :meta, :occurred_at,\n"
    "            :precision, :ended_at, :local_date, :mood, :status, :unlock_at, :opened_at,\n"
    "            :starred, :parent_id, :client_request_id, :created_at, :updated_at, :deleted_at\n"
    "         ) ON CONFLICT(id) DO UPDATE SET\n"
    "            revision = entries.revision + 1, title = excluded.title,\n"
    "            body = CASE WHEN :retain THEN entries.body ELSE excluded.body END,\n"
    "            body_text = CASE WHEN :retain THEN entries.body_text ELSE excluded.body_text END,\n"
    "            body_format = CASE WHEN :retain THEN entries.body_format ELSE excluded.body_format END,\n"
    "            meta = CASE WHEN :retain THEN entries.meta ELSE excluded.meta END,\n"
    "            occurred_at = excluded.occurred_at, occurred_precision = excluded.occurred_precision,\n"
    "            ended_at = excluded.ended_at, mood = excluded.mood, status = excluded.status,\n"
    "            unlock_at = excluded.unlock_at, unsealed_at = NULL, opened_at = excluded.opened_at,\n"
    "            starred = excluded.starred, parent_id = excluded.parent_id, client_request_id = "
    "excluded.client_request_id,\n"
    "            updated_at = excluded.updated_at, deleted_at = excluded.deleted_at\n"
    "         WHERE entries.revision = :expected_revision";

// This statement does not change updated_at; clearing unsealed_at leaves the marker to be set
// again by refresh_unsealed_markers.
constexpr std::string_view kUpdateUnsealedBodySql =
    "UPDATE entries\n"
    "         SET body = ?2, body_text = ?3, body_format = ?4, meta = ?5,\n"
    "             unsealed_at = NULL, revision = revision + 1 WHERE id = ?1";

// This only moves an unlock time later: a stored 100 and a new 200 give 200, while a new 50 leaves
// the row as it is.
constexpr std::string_view kMoveLetterUnlockSql =
    "UPDATE entries SET unlock_at = ?2\n"
    "         WHERE id = ?1 AND status IS 'sealed' AND unlock_at IS NOT NULL AND unlock_at < ?2";

// A patch field that null clears: absent keeps `target`, null empties it, a value replaces it.
template <class T>
void clearable_patch_field(const Patch<T>& value, std::optional<T>& target) {
  // An absent value leaves target unchanged.
  if (value.is_null()) {
    target.reset();
  } else if (value.has_value()) {
    target = value.value;
  }
}

// The keys a sealed letter refuses, in the order they are reported; a null counts as given.
std::string frozen_keys_given(const UpdateEntryPatch& patch) {
  // starred and tags are not listed; starred may always change, and tags are checked against the
  // lock state instead.
  const std::array<std::pair<std::string_view, bool>, 11> given = {{
      {"title", !patch.title.is_absent()},
      {"body", !patch.body.is_absent()},
      {"bodyFormat", !patch.body_format.is_absent()},
      {"occurredAt", !patch.occurred_at.is_absent()},
      {"occurredPrecision", !patch.occurred_precision.is_absent()},
      {"endedAt", !patch.ended_at.is_absent()},
      {"mood", !patch.mood.is_absent()},
      {"status", !patch.status.is_absent()},
      {"unlockAt", !patch.unlock_at.is_absent()},
      {"parentId", !patch.parent_id.is_absent()},
      {"meta", !patch.meta.is_absent()},
  }};
  std::string keys;
  // For example, title and meta given produce "title, meta".
  for (const auto& [key, present] : given) {
    if (!present) continue;
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return keys;
}

Status write_patched_row(sql::Connection& conn, const EntryRow& draft, std::int64_t stored_revision) {
  // The draft's new revision is bound as ?3 and the stored one as ?2; starred is stored as 0 or 1.
  auto changed = sql::execute(conn, kUpdateSql, draft.id, stored_revision, draft.revision, draft.title, draft.body,
                              draft.body_format, draft.body_text, draft.occurred_at, draft.occurred_precision,
                              draft.ended_at, draft.mood, draft.status, draft.unlock_at,
                              static_cast<std::int64_t>(draft.starred ? 1 : 0), draft.parent_id,
                              meta_json_text(draft.meta), draft.updated_at);
  if (!changed) return fail(changed.error());
  // The row changed between the load and this write, or it went into the trash.
  if (*changed == 0) return fail(AppError::conflict("entry changed concurrently"));
  return {};
}

}  // namespace

// The revision always starts at 1, and created_at, bound as ?19, fills both created_at and
// updated_at.
Result<std::int64_t> insert_entry_row(sql::Connection& conn, const EntryRow& draft) {
  auto inserted = sql::execute(
      conn,
      "INSERT INTO entries (id, dimension, kind, revision, title, body, body_format, body_text, occurred_at, "
      "occurred_precision, ended_at, local_date, mood, status, unlock_at, starred, parent_id, meta, "
      "client_request_id, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?19, ?20)",
      draft.id, draft.dimension, draft.kind, draft.title, draft.body, draft.body_format, draft.body_text,
      draft.occurred_at, draft.occurred_precision, draft.ended_at, draft.local_date, draft.mood, draft.status,
      draft.unlock_at, static_cast<std::int64_t>(draft.starred ? 1 : 0), draft.parent_id, meta_json_text(draft.meta),
      draft.client_request_id, draft.created_at, draft.deleted_at);
  if (!inserted) return fail(std::move(inserted.error()));
  return conn.last_insert_rowid();
}

Status show_held_back_entry(sql::Connection& conn, std::int64_t seq) {
  // Only deleted_at changes; the revision and updated_at stay as they are.
  auto shown = sql::execute(conn, "UPDATE entries SET deleted_at = NULL WHERE seq = ?1", seq);
  if (!shown) return fail(std::move(shown.error()));
  return {};
}

Result<EntryRow> apply_entry_patch(sql::Connection& conn, const Clock& clock, std::string_view id,
                                   std::int64_t expected_revision, const UpdateEntryPatch& patch, std::int64_t now) {
  auto loaded = load_untrashed_entry(conn, id);
  if (!loaded) return loaded;
  const EntryRow& stored = *loaded;
  // For example, a stored revision of 7 with 6 expected fails with "revision is 7, expected 6".
  if (stored.revision != expected_revision) {
    return fail(AppError::conflict("revision is " + std::to_string(stored.revision) + ", expected " +
                                   std::to_string(expected_revision)));
  }

  const bool stored_sealed = stored.status == "sealed";
  if (stored_sealed) {
    // A null counts as given, so clearing a key of a sealed letter is refused as well.
    if (const std::string keys = frozen_keys_given(patch); !keys.empty()) {
      return fail(AppError::sealed("a sealed letter can't change: " + keys));
    }
    // Tags of a sealed letter may change once its unlock time has passed.
    if (!patch.tags.is_absent() && is_sealed_locked(stored, now)) {
      return fail(AppError::sealed("tags can't change until the letter is unsealed"));
    }
  }
  // For letters and journal pages the occurrence is derived, so even a null for these keys is
  // refused.
  if ((stored.kind == "letter" || stored.kind == "journal") &&
      (!patch.occurred_at.is_absent() || !patch.occurred_precision.is_absent())) {
    return fail(invalid_input(stored.kind + "'s occurredAt is derived"));
  }

  EntryRow draft = entry_draft_from_row(stored);
  if (auto set = non_null_patch_field(patch.title, "title", draft.title); !set) return fail(set.error());
  if (auto set = non_null_patch_field(patch.body_format, "bodyFormat", draft.body_format); !set) {
    return fail(set.error());
  }
  if (auto set = non_null_patch_field(patch.body, "body", draft.body); !set) return fail(set.error());
  // This is checked after both body and bodyFormat are applied, so a stored format and a newly
  // given one are judged alike.
  if (!is_body_format(draft.body_format)) return fail(invalid_input("bad bodyFormat: " + draft.body_format));
  // body_text is recomputed only when the body is given or the format changed; a patch of starred
  // alone keeps the stored body_text.
  if (patch.body.has_value() || draft.body_format != stored.body_format) {
    auto text = body_text(draft.body, draft.body_format);
    if (!text) return fail(std::move(text.error()));
    draft.body_text = std::move(*text);
  }

  if (auto set = non_null_patch_field(patch.occurred_at, "occurredAt", draft.occurred_at); !set) {
    return fail(set.error());
  }
  // Only a newly given time is range-checked; a stored one is taken as it is.
  if (patch.occurred_at.has_value()) {
    if (auto in_range = check_occurred_at(draft.occurred_at); !in_range) return fail(in_range.error());
  }
  if (auto set = non_null_patch_field(patch.occurred_precision, "occurredPrecision", draft.occurred_precision); !set) {
    return fail(set.error());
  }
  clearable_patch_field(patch.ended_at, draft.ended_at);
  {
    // mood and status are optional columns that a patch may set but never clear.
    std::int64_t mood = draft.mood.value_or(0);
    if (auto set = non_null_patch_field(patch.mood, "mood", mood); !set) return fail(set.error());
    if (patch.mood.has_value()) draft.mood = mood;
    std::string status = draft.status.value_or("");
    if (auto set = non_null_patch_field(patch.status, "status", status); !set) return fail(set.error());
    if (patch.status.has_value()) draft.status = std::move(status);
  }
  clearable_patch_field(patch.unlock_at, draft.unlock_at);
  if (auto set = non_null_patch_field(patch.starred, "starred", draft.starred); !set) return fail(set.error());
  clearable_patch_field(patch.parent_id, draft.parent_id);
  if (auto set = non_null_patch_field(patch.meta, "meta", draft.meta); !set) return fail(set.error());
  std::vector<std::string> given_tags;
  if (auto set = non_null_patch_field(patch.tags, "tags", given_tags); !set) return fail(set.error());

  std::optional<std::vector<std::string>> tags;
  // tags stays empty unless the key has a value, so neither replace_entry_tags nor the outbox sees
  // a tag change; a given empty list removes every tag.
  if (patch.tags.has_value()) {
    auto normalized = normalize_tag_names(given_tags);
    if (!normalized) return fail(std::move(normalized.error()));
    tags = std::move(*normalized);
  }

  // A sealed letter keeps its stored occurrence.
  if (!stored_sealed) derive_letter_occurrence(draft);
  if (auto valid = validate_entry(conn, draft, now); !valid) return fail(valid.error());
  // Sealing is judged from the stored status to the draft's.
  if (auto sealing = check_sealing(stored.status, draft, now); !sealing) return fail(sealing.error());

  draft.revision = stored.revision + 1;
  // For example, stored 1000 and now 900 give 1001.
  draft.updated_at = std::max(stored.updated_at + 1, now);
  if (auto written = write_patched_row(conn, draft, stored.revision); !written) return fail(written.error());
  // The tags are written after the row, so a row conflict stops the patch before any tag changes.
  if (tags) {
    if (auto tagged = replace_entry_tags(conn, draft.id, *tags, now); !tagged) return fail(tagged.error());
  }
  // The outbox record is built from both the stored row and the draft, plus the normalised tags
  // when given.
  if (auto queued = record_entry_update(conn, clock, stored, draft, tags); !queued) return fail(queued.error());
  return draft;
}

Status bump_entry_revision(sql::Connection& conn, std::string_view entry_id, std::int64_t time) {
  auto changed = sql::execute(conn, kBumpRevisionSql, entry_id, time);
  if (!changed) return fail(changed.error());
  return {};
}

Status upsert_plan_step(sql::Connection& conn, const Clock& clock, const PlanStep& step) {
  auto changed = sql::execute(conn, kUpsertPlanStepSql, step.id, step.entry_id, step.title, step.due_at,
                              step.done_at, step.position, step.created_at, step.updated_at);
  if (!changed) return fail(changed.error());
  // 0 rows means the step id is already held by another entry.
  if (*changed != 1) return fail(AppError::conflict("step belongs to another goal"));
  // The owning entry's revision moves with every step change, stamped with the step's updated_at.
  if (auto bumped = bump_entry_revision(conn, step.entry_id, step.updated_at); !bumped) return bumped;
  return record_plan_step_op(conn, clock, step, false);
}

Result<std::int64_t> write_cloud_entry(sql::Connection& conn, const CloudEntryColumns& columns, bool retain,
                                       std::optional<std::int64_t> expected_revision) {
  // Named parameters are numbered by their first appearance in the statement.
  return sql::execute(conn, kUpsertCloudEntrySql, columns.id, columns.kind, columns.dimension, columns.title,
                      columns.body, columns.body_text, columns.body_format, columns.meta, columns.occurred_at,
                      columns.occurred_precision, columns.ended_at, columns.local_date, columns.mood, columns.status,
                      columns.unlock_at, columns.opened_at, columns.starred, columns.parent_id,
                      columns.client_request_id, columns.created_at, columns.updated_at, columns.deleted_at, retain,
                      expected_revision);
}

Status write_unsealed_body(sql::Connection& conn, std::string_view id, std::string_view body,
                           std::string_view body_text, std::string_view body_format, std::string_view meta) {
  auto written = sql::execute(conn, kUpdateUnsealedBodySql, id, body, body_text, body_format, meta);
  if (!written) return fail(std::move(written.error()));
  return {};
}

Status write_cloud_unlock_at(sql::Connection& conn, std::string_view id, std::int64_t unlock_at) {
  auto written = sql::execute(conn, kMoveLetterUnlockSql, id, unlock_at);
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace tw
