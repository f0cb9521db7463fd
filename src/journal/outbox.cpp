/*
 * Turns local changes to entries, plan steps, tags and attachments into queued rows for the cloud
 * push, all through the caller's connection. Nearly every recorder first asks the gate
 * (entry_is_tracked, or the tag gate inside the tag insert) and returns success with nothing
 * written when it says no. Entry actions are built as Json from EntryRow values: a full snapshot,
 * a creation (the snapshot with some keys removed), or an update holding only the members that
 * changed. insert_outbox_row then serialises the action, digests that text, stamps a new UUID v7
 * op id and marks the map row dirty. Sealing a draft letter is the exception: it rewrites the
 * entry's unsent head row and drops the later rows instead of appending.
 */
#include "journal/outbox.hpp"

#include "core/sha256.hpp"
#include "core/uuid.hpp"

namespace tw {

namespace {

// The outer SELECT reads from cloud_checkpoint, so it yields a row only when that row exists. ?1
// is bound once and reused by every subquery. The draft-letter clause reads kind and status from
// the import item's payload JSON, and it never excludes an entry that already has a map row.
constexpr std::string_view kIsTrackedSql =
    "SELECT (push_ready = 1 OR EXISTS(SELECT 1 FROM cloud_import_job) OR EXISTS(SELECT 1 FROM cloud_entry_map "
    "WHERE local_id = ?1)) AND NOT EXISTS(SELECT 1 FROM cloud_entry_map WHERE local_id = ?1 AND remote_purged_at "
    "IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM cloud_import_items i WHERE i.id = ?1 AND json_extract(i.payload, "
    "'$.kind') = 'letter' AND json_extract(i.payload, '$.status') = 'draft' AND NOT EXISTS (SELECT 1 FROM "
    "cloud_entry_map WHERE local_id = ?1)) FROM cloud_checkpoint";

// True when nothing on the cloud side of the journal knows the entry yet.
constexpr std::string_view kIsUnknownSql =
    "SELECT NOT EXISTS (SELECT 1 FROM cloud_entry_map WHERE local_id = ?1 UNION ALL SELECT 1 FROM "
    "cloud_import_items WHERE id = ?1 UNION ALL SELECT 1 FROM cloud_outbox WHERE local_id = ?1)";

// The derived table computes `pending`: whether the entry already has a queued row or a tag-member
// row. The LEFT JOIN keeps exactly one source row even for an unmapped entry, whose expected
// values then come out NULL. For example, a mapped entry with remote_revision 7 and an empty queue
// is stamped 7. A second change made while the first row still waits is stamped NULL.
constexpr std::string_view kInsertRowSql =
    "INSERT INTO cloud_outbox(op_id, local_id, kind, local_revision, action, action_digest, expected_revision, "
    "expected_sync_version, purge_draft, draft_content) SELECT ?1, ?2, ?3, ?4, ?5, ?6, CASE WHEN NOT pending "
    "THEN remote_revision END, CASE WHEN NOT pending THEN sync_version END, ?7, ?8 FROM (SELECT EXISTS(SELECT 1 "
    "FROM cloud_outbox WHERE local_id = ?2 UNION ALL SELECT 1 FROM cloud_outbox_tag_members WHERE local_id = "
    "?2) pending) LEFT JOIN cloud_entry_map ON local_id = ?2";

// For an entry without a map row this updates nothing, and that is not an error.
constexpr std::string_view kMarkDirtySql = "UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = ?1";

// The first queued row of an entry, when every queued row of it is an unsent, unblocked creation or update and
// no tag operation holds the entry.
constexpr std::string_view kCoalescableHeadSql =
    "SELECT min(seq) FROM cloud_outbox WHERE local_id = ?1 HAVING count(*) > 0 AND NOT EXISTS ( SELECT 1 FROM "
    "cloud_outbox q WHERE q.local_id = ?1 AND (q.request IS NOT NULL OR q.blocked OR json_extract(q.action, "
    "'$.opType') NOT IN ('entry_create', 'entry_update'))) AND NOT EXISTS (SELECT 1 FROM "
    "cloud_outbox_tag_members WHERE local_id = ?1)";

// Yields 1 when the head row is a creation and 0 when it is an update; coalescable_head only lets
// those two op types through.
constexpr std::string_view kHeadIsCreateSql =
    "SELECT json_extract(action, '$.opType') = 'entry_create' FROM cloud_outbox WHERE seq = ?1";

// Only the action, its digest and the local revision change, so seq, op_id and the expected
// revision and sync version stay as first queued. draft_content is cleared because the rewritten
// action is built from the sealed entry.
constexpr std::string_view kRewriteHeadSql =
    "UPDATE cloud_outbox SET action = ?2, action_digest = ?3, local_revision = ?4, draft_content = 0 WHERE seq = ?1";

// The head is the entry's minimum seq, so this removes every other queued row of the entry.
constexpr std::string_view kDropAfterHeadSql = "DELETE FROM cloud_outbox WHERE local_id = ?1 AND seq > ?2";
// The inner join limits the result to children that have a map row; unmapped children are never
// returned.
constexpr std::string_view kCleanChildrenSql =
    "SELECT e.id FROM entries e JOIN cloud_entry_map m ON m.local_id = e.id WHERE e.parent_id = ?1 AND m.dirty = 0";
// Resets the dirty flag that insert_outbox_row sets, without touching any queued rows.
constexpr std::string_view kMarkCleanSql = "UPDATE cloud_entry_map SET dirty = 0 WHERE local_id = ?1";
// Matches on local_id only. A tag row's local_id is its own op id, so tag rows are never matched,
// and tag-member rows live in another table.
constexpr std::string_view kDropEntryRowsSql = "DELETE FROM cloud_outbox WHERE local_id = ?1";

// A tag operation neither sent nor applied: its request and members may still change.
constexpr std::string_view kUnsentTagOpsOfEntry =
    "SELECT seq FROM cloud_outbox_tag_members WHERE local_id = ?1 AND seq IN (SELECT seq FROM cloud_outbox\n"
    "   WHERE kind = 'tag' AND request IS NULL AND tag_cursor IS NULL)";
// This and kDropTagMembership are only prefixes. release_entry_from_unsent_tag_ops appends the
// parenthesised kUnsentTagOpsOfEntry subquery, which supplies ?1.
constexpr std::string_view kUnstampTagOps = "UPDATE cloud_outbox SET expected_head = NULL WHERE seq IN ";
// Runs second, because the subquery finds the operations through these very membership rows.
constexpr std::string_view kDropTagMembership = "DELETE FROM cloud_outbox_tag_members WHERE local_id = ?1 AND seq IN ";

// Tag operations are queued only while the journal is ready to push, has a pull cursor or runs a first import.
constexpr std::string_view kTagOpsQueuedFrom =
    " FROM cloud_checkpoint CROSS JOIN ( SELECT EXISTS(SELECT 1 FROM cloud_import_job WHERE last_imported_at IS NULL) "
    "importing ) WHERE push_ready = 1 OR cursor IS NOT NULL OR importing";
// Completed with kTagOpsQueuedFrom, so the SELECT yields no row, and nothing is inserted, when the
// gate is closed. ?1 fills both op_id and local_id. expected_head stays NULL during a first
// import; otherwise it takes the pull cursor, or head_cursor when there is none.
constexpr std::string_view kInsertTagRowHead =
    "INSERT INTO cloud_outbox(op_id, local_id, kind, action, action_digest, expected_head) SELECT ?1, ?1, 'tag', "
    "?2, ?3, CASE WHEN NOT importing THEN coalesce(cursor, head_cursor) END";

// Selects from entries WHERE e.id = ?2, so a member whose entry no longer exists inserts no row.
// The LEFT JOIN leaves base_revision and base_version NULL for an unmapped entry.
constexpr std::string_view kInsertTagMemberSql =
    "INSERT INTO cloud_outbox_tag_members( seq, local_id, expected_tags, before_tags, base_revision, base_version, "
    "was_dirty, local_revision, local_updated_at, local_parent_id) SELECT ?1, e.id, ?3, ?4, m.remote_revision, "
    "m.sync_version, ?5, e.revision, e.updated_at, e.parent_id FROM entries e LEFT JOIN cloud_entry_map m ON "
    "m.local_id = e.id WHERE e.id = ?2";

// An empty optional becomes JSON null rather than a missing key, so the member is still written
// and carries the null.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Keeps the names in the order given; ordering is up to the caller or loader.
Json name_array(std::span<const std::string> names) {
  Json array = Json::array();
  for (const auto& name : names) array.push_back(name);
  return array;
}

// Any nonzero integer counts as true. An error from the query is passed on unchanged.
Result<bool> query_bool(sql::Connection& conn, std::string_view sql_text, std::string_view id) {
  auto value = sql::query_int(conn, sql_text, id);
  if (!value) return fail(value.error());
  return *value != 0;
}

// Rows of a draft letter that carry its content must never leave the device before it is sealed.
bool carries_draft_content(const EntryRow& row, const Json& action) {
  // Bare op actions such as {"opType":"entry_delete"} have none of these keys, so they never count
  // as draft content even for a draft letter.
  if (row.kind != "letter" || row.status != "draft") return false;
  return action.contains("payload") || action.contains("tags") || action.contains("_attachmentGeneration");
}

// The HAVING clause makes the aggregate return no row at all when the entry has no queued rows or
// any row disqualifies it, so the first step() reporting no row means "no coalescable head".
// Example: rows 12 and 15 that are both unsent updates yield 12; if row 15 already has a request,
// the result is none.
Result<std::optional<std::int64_t>> coalescable_head(sql::Connection& conn, std::string_view entry_id) {
  auto stmt = sql::query(conn, kCoalescableHeadSql, entry_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto seq = stmt->get_int(0);
  if (!seq) return fail(seq.error());
  return std::optional<std::int64_t>{*seq};
}

// The sealed letter replaces the unsent head of its queue; every later row, which may still hold draft
// content, goes. The head keeps its op id and its expected revision.
Status rewrite_sealed_head(sql::Connection& conn, const EntryRow& after, std::int64_t head_seq) {
  // The action is rebuilt from the sealed entry, with tags read now, so none of the draft-time
  // content in earlier rows survives.
  auto action = entry_create_action(conn, after);
  if (!action) return fail(action.error());
  auto is_create = sql::query_int(conn, kHeadIsCreateSql, head_seq);
  if (!is_create) return fail(is_create.error());
  // A head that is an update means the cloud side already knows the entry, so the creation-only
  // keys are removed and the op type becomes entry_update.
  if (*is_create == 0) {
    (*action)["opType"] = "entry_update";
    for (const char* key : {"kind", "localDate", "clientRequestId", "createdAt"}) action->erase(key);
  }
  const std::string text = json_text(*action);
  // The digest is computed over exactly the text stored, and the head now claims the sealed
  // entry's revision.
  if (auto done = sql::execute(conn, kRewriteHeadSql, head_seq, text, sha256_hex(text), after.revision); !done) {
    return fail(done.error());
  }
  // Runs after the rewrite, so the entry keeps exactly one queued row: the rewritten head.
  if (auto done = sql::execute(conn, kDropAfterHeadSql, after.id, head_seq); !done) return fail(done.error());
  return {};
}

// Adds the compared members that differ; in full-content mode payload and tags are always added.
Status add_update_members(sql::Connection& conn, const EntryRow& before, const EntryRow& after,
                          const std::optional<std::vector<std::string>>& stored_tags, bool full_content,
                          Json& action) {
  // Each member is added only when it differs. When nothing differs and full_content is false, the
  // action may hold just opType, plus tags if stored_tags is set.
  if (before.title != after.title) action["title"] = after.title;
  if (before.occurred_at != after.occurred_at) action["occurredAt"] = after.occurred_at;
  if (before.occurred_precision != after.occurred_precision) action["occurredPrecision"] = after.occurred_precision;
  if (before.ended_at != after.ended_at) action["endedAt"] = optional_json(after.ended_at);
  if (before.mood != after.mood) action["mood"] = optional_json(after.mood);
  if (before.status != after.status) action["status"] = optional_json(after.status);
  if (before.unlock_at != after.unlock_at) action["unlockAt"] = optional_json(after.unlock_at);
  if (before.starred != after.starred) action["starred"] = after.starred;
  if (before.parent_id != after.parent_id) action["parentId"] = optional_json(after.parent_id);
  // meta is compared as the text that is written: nlohmann's equality takes 1 and 1.0 for the same value, yet
  // the stored meta changed and the cloud must hear of it.
  const bool content_changed = before.body != after.body || before.body_format != after.body_format ||
                               json_text(before.meta) != json_text(after.meta);
  if (full_content || content_changed) action["payload"] = entry_content_payload(after);
  // Full-content mode reads the tags as they stand in the database. Otherwise stored_tags is sent
  // whenever the update stored a list, even one equal to the old list.
  if (full_content) {
    auto names = load_entry_tag_names(conn, after.id);
    if (!names) return fail(names.error());
    action["tags"] = name_array(*names);
  } else if (stored_tags) {
    action["tags"] = name_array(*stored_tags);
  }
  return {};
}

}  // namespace

// One string per enumerator. The return after the switch only covers a value outside the enum.
std::string_view entry_op_type(EntryOp op) {
  switch (op) {
    case EntryOp::Delete: return "entry_delete";
    case EntryOp::Restore: return "entry_restore";
    case EntryOp::Purge: return "entry_purge";
    case EntryOp::LetterOpen: return "letter_open";
  }
  return "entry_delete";
}

Result<bool> entry_is_tracked(sql::Connection& conn, std::string_view entry_id) {
  return query_bool(conn, kIsTrackedSql, entry_id);
}

// A meta that is not a JSON object, such as null or an array, is sent as {}.
Json entry_content_payload(const EntryRow& row) {
  Json payload = Json::object();
  payload["mode"] = "plaintext";
  payload["body"] = row.body;
  payload["bodyFormat"] = row.body_format;
  payload["meta"] = row.meta.is_object() ? row.meta : Json::object();
  return payload;
}

// Tags and plan steps are loaded before anything is built, so a load failure returns before any
// JSON is made.
Result<Json> entry_snapshot_action(sql::Connection& conn, const EntryRow& row) {
  auto tags = load_entry_tag_names(conn, row.id);
  if (!tags) return fail(tags.error());
  auto steps = load_plan_steps(conn, row.id);
  if (!steps) return fail(steps.error());

  Json snapshot = Json::object();
  snapshot["id"] = row.id;
  snapshot["kind"] = row.kind;
  snapshot["revision"] = row.revision;
  snapshot["title"] = row.title;
  snapshot["occurredAt"] = row.occurred_at;
  snapshot["occurredPrecision"] = row.occurred_precision;
  snapshot["endedAt"] = optional_json(row.ended_at);
  snapshot["localDate"] = optional_json(row.local_date);
  snapshot["mood"] = optional_json(row.mood);
  snapshot["status"] = optional_json(row.status);
  snapshot["unlockAt"] = optional_json(row.unlock_at);
  snapshot["openedAt"] = optional_json(row.opened_at);
  snapshot["starred"] = row.starred;
  snapshot["parentId"] = optional_json(row.parent_id);
  snapshot["clientRequestId"] = optional_json(row.client_request_id);
  snapshot["createdAt"] = row.created_at;
  snapshot["updatedAt"] = row.updated_at;
  snapshot["deletedAt"] = optional_json(row.deleted_at);
  snapshot["payload"] = entry_content_payload(row);
  snapshot["tags"] = name_array(*tags);
  snapshot["planSteps"] = plan_step_json(*steps);
  return snapshot;
}

// On failure the Result is returned as it is, which carries the snapshot's error.
Result<Json> entry_create_action(sql::Connection& conn, const EntryRow& row) {
  auto action = entry_snapshot_action(conn, row);
  if (!action) return action;
  for (const char* key : {"id", "revision", "updatedAt", "openedAt", "deletedAt", "planSteps"}) action->erase(key);
  (*action)["opType"] = "entry_create";
  return action;
}

// A new op id is made on every call. The digest is taken over the exact text stored, so it matches
// what the row holds.
Status insert_outbox_row(sql::Connection& conn, const Clock& clock, const EntryRow& row, const Json& action,
                         const std::optional<Json>& purge_draft) {
  const std::string text = json_text(action);
  const std::string digest = sha256_hex(text);
  const std::string op_id = new_uuid_v7_text(clock);
  const std::optional<std::string> draft_text =
      purge_draft ? std::optional<std::string>(json_text(*purge_draft)) : std::nullopt;
  // The flag is judged from the entry's current kind and status together with the action's keys.
  const bool draft_content = carries_draft_content(row, action);

  if (auto done = sql::execute(conn, kInsertRowSql, op_id, row.id, row.kind, row.revision, text, digest, draft_text,
                               draft_content);
      !done) {
    return fail(done.error());
  }
  // Runs after the insert so the entry is dirty exactly when it has a new row; an unmapped entry
  // is left as it is.
  if (auto done = sql::execute(conn, kMarkDirtySql, row.id); !done) return fail(done.error());
  return {};
}

Status record_entry_baseline(sql::Connection& conn, const Clock& clock, const EntryRow& row) {
  // Nothing is queued if the map, the import items or the outbox already know the entry.
  auto unknown = query_bool(conn, kIsUnknownSql, row.id);
  if (!unknown) return fail(unknown.error());
  if (!*unknown) return {};
  // Goes through record_entry_create, which checks entry_is_tracked itself before queuing.
  if (auto created = record_entry_create(conn, clock, row); !created) return created;
  // A trashed entry gets a creation and then a delete row, so the cloud learns of it and then sees
  // it in the trash.
  if (row.deleted_at) {
    return insert_outbox_row(conn, clock, row, Json{{"opType", entry_op_type(EntryOp::Delete)}}, std::nullopt);
  }
  return {};
}

Status record_entry_create(sql::Connection& conn, const Clock& clock, const EntryRow& row) {
  auto tracked = entry_is_tracked(conn, row.id);
  if (!tracked) return fail(tracked.error());
  if (!*tracked) return {};
  auto action = entry_create_action(conn, row);
  if (!action) return fail(action.error());
  return insert_outbox_row(conn, clock, row, *action, std::nullopt);
}

Status record_entry_op(sql::Connection& conn, const Clock& clock, const EntryRow& row, EntryOp op) {
  auto tracked = entry_is_tracked(conn, row.id);
  if (!tracked) return fail(tracked.error());
  if (!*tracked) return {};
  // Queues the creation first when nothing knows the entry yet, so the bare operation never
  // reaches the cloud ahead of it.
  if (auto baseline = record_entry_baseline(conn, clock, row); !baseline) return baseline;
  std::optional<Json> purge_draft;
  // Only a purge keeps a snapshot, taken from `row` as it was before the caller's change.
  if (op == EntryOp::Purge) {
    auto snapshot = entry_snapshot_action(conn, row);
    if (!snapshot) return fail(snapshot.error());
    purge_draft = std::move(*snapshot);
  }
  return insert_outbox_row(conn, clock, row, Json{{"opType", entry_op_type(op)}}, purge_draft);
}

Status record_entry_update(sql::Connection& conn, const Clock& clock, const EntryRow& before, const EntryRow& after,
                           const std::optional<std::vector<std::string>>& stored_tags) {
  auto tracked = entry_is_tracked(conn, after.id);
  if (!tracked) return fail(tracked.error());
  if (!*tracked) return {};

  bool full_content = false;
  // Compares optional statuses with plain strings: an absent status matches neither, so only a
  // draft-to-sealed transition takes this path.
  if (before.status == "draft" && after.status == "sealed") {
    auto head = coalescable_head(conn, after.id);
    if (!head) return fail(head.error());
    // An unsent head row is rewritten in place, and no new row is added.
    if (*head) return rewrite_sealed_head(conn, after, **head);
    auto unknown = query_bool(conn, kIsUnknownSql, after.id);
    if (!unknown) return fail(unknown.error());
    // The entry is unknown, so one creation built from the sealed state is queued and nothing
    // else.
    if (*unknown) return record_entry_create(conn, clock, after);
    // Other rows already exist, so the update must carry the whole content, not only the changed
    // members.
    full_content = true;
  }

  // The baseline uses `before`, so a newly seen entry is created as it stood and the update then
  // carries the differences.
  if (auto baseline = record_entry_baseline(conn, clock, before); !baseline) return baseline;
  Json action = Json{{"opType", "entry_update"}};
  if (auto added = add_update_members(conn, before, after, stored_tags, full_content, action); !added) return added;
  return insert_outbox_row(conn, clock, after, action, std::nullopt);
}

// Passes the same row as before and after, so no compared member differs. With full_content set,
// only the payload and tags are added.
Status record_entry_content(sql::Connection& conn, const Clock& clock, const EntryRow& row) {
  auto tracked = entry_is_tracked(conn, row.id);
  if (!tracked) return fail(tracked.error());
  if (!*tracked) return {};
  Json action = Json{{"opType", "entry_update"}};
  if (auto added = add_update_members(conn, row, row, std::nullopt, true, action); !added) return added;
  return insert_outbox_row(conn, clock, row, action, std::nullopt);
}

Status record_plan_step_op(sql::Connection& conn, const Clock& clock, const PlanStep& step, bool deletion) {
  // The gate is checked on the goal's id, because the step's row is queued under the goal entry.
  auto tracked = entry_is_tracked(conn, step.entry_id);
  if (!tracked) return fail(tracked.error());
  if (!*tracked) return {};

  Json action = Json::object();
  action["stepId"] = step.id;
  if (deletion) {
    action["opType"] = "plan_step_delete";
  } else {
    action["opType"] = "plan_step_upsert";
    action["title"] = step.title;
    action["dueAt"] = optional_json(step.due_at);
    action["doneAt"] = optional_json(step.done_at);
    // Always a float: the cloud compares values by type, and 1 is not 1.0.
    action["position"] = static_cast<double>(step.position);
    action["createdAt"] = step.created_at;
  }
  // The goal is loaded to get its id, kind and revision for the row; a missing goal fails here,
  // after the gate passed.
  auto goal = load_entry_row(conn, step.entry_id);
  if (!goal) return fail(goal.error());
  return insert_outbox_row(conn, clock, *goal, action, std::nullopt);
}

Status drop_entry_outbox_rows(sql::Connection& conn, std::string_view entry_id) {
  if (auto done = sql::execute(conn, kDropEntryRowsSql, entry_id); !done) return fail(done.error());
  return {};
}

// Steps through the statement until it reports no more rows, collecting each child id; any step or
// read error ends the loop with that error.
Result<std::vector<std::string>> clean_mapped_children(sql::Connection& conn, std::string_view parent_id) {
  auto stmt = sql::query(conn, kCleanChildrenSql, parent_id);
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> children;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return children;
    auto id = stmt->get_text(0);
    if (!id) return fail(id.error());
    children.push_back(std::move(*id));
  }
}

Status keep_children_clean(sql::Connection& conn, std::span<const std::string> children) {
  // Stops at the first failure, so children earlier in the span stay clean and the caller's
  // rollback undoes them.
  for (const std::string& child : children) {
    if (auto done = sql::execute(conn, kMarkCleanSql, child); !done) return fail(done.error());
  }
  return {};
}

Status release_entry_from_unsent_tag_ops(sql::Connection& conn, std::string_view entry_id) {
  // The same subquery text is appended to both statements, and each binds the entry id as ?1.
  const std::string ops = "(" + std::string(kUnsentTagOpsOfEntry) + ")";
  // The unstamp must run before the membership rows go, because the subquery finds the operations
  // through those rows.
  if (auto done = sql::execute(conn, std::string(kUnstampTagOps) + ops, entry_id); !done) return fail(done.error());
  if (auto done = sql::execute(conn, std::string(kDropTagMembership) + ops, entry_id); !done) {
    return fail(done.error());
  }
  return {};
}

Result<bool> tag_ops_queued(sql::Connection& conn) {
  // Uses the same FROM and WHERE clause as record_tag_op's insert, so the answer matches whether
  // that insert would write a row.
  auto queued = sql::query_int(conn, "SELECT EXISTS (SELECT 1" + std::string(kTagOpsQueuedFrom) + ")");
  if (!queued) return fail(std::move(queued.error()));
  return *queued != 0;
}

Status record_tag_op(sql::Connection& conn, const Clock& clock, const Json& action,
                     std::span<const TagMember> members) {
  const std::string text = json_text(action);
  const std::string op_id = new_uuid_v7_text(clock);
  auto inserted = sql::execute(conn, std::string(kInsertTagRowHead) + std::string(kTagOpsQueuedFrom), op_id, text,
                               sha256_hex(text));
  if (!inserted) return fail(inserted.error());
  // Zero changed rows means the gate's SELECT returned nothing, so no member rows are written
  // either.
  if (*inserted == 0) return {};

  // The seq of the tag row just inserted. It must be read before any other insert on this
  // connection, because it keys every member row.
  const std::int64_t seq = conn.last_insert_rowid();
  for (const auto& member : members) {
    // The tags are read from the database at the time of the call. They are bound as ?3
    // (expected_tags), next to the caller's tags_before (?4).
    auto current = load_entry_tag_names(conn, member.entry_id);
    if (!current) return fail(current.error());
    if (auto done = sql::execute(conn, kInsertTagMemberSql, seq, member.entry_id, json_text(name_array(*current)),
                                 json_text(name_array(member.tags_before)), member.was_dirty);
        !done) {
      return fail(done.error());
    }
  }
  return {};
}

Status record_attachment_edit(sql::Connection& conn, const Clock& clock, std::string_view attachment_id,
                              std::string_view entry_id) {
  // The base projection is matched on both id and entry_id, and it is written only on the first
  // insert, because the conflict update does not touch it. Each call binds a new UUID v7 as the
  // generation.
  auto recorded = sql::execute(conn,
                               "INSERT INTO cloud_attachment_edits(id, entry_id, generation, base_projection) "
                               "VALUES (?1, ?2, ?3, (SELECT projection FROM cloud_attachment_remote WHERE id = ?1 "
                               "AND entry_id = ?2)) "
                               "ON CONFLICT(id) DO UPDATE SET generation = excluded.generation, "
                               "attempts = 0, retry_at = 0, error = NULL",
                               attachment_id, entry_id, new_uuid_v7_text(clock));
  if (!recorded) return fail(recorded.error());
  return {};
}

}  // namespace tw
