#pragma once
// The outbox: one `cloud_outbox` row per change of an entry that takes part in sync, written inside the
// caller's transaction so the change and its row commit or roll back together. The push (cloud side) freezes,
// sends and deletes the rows; nothing here ever writes `request`, `digest`, `lease_id`, `frozen_at` or
// `blocked`, and nothing here begins, commits or rolls back a transaction. An attachment change goes to the
// cloud by another queue, `cloud_attachment_edits` (`record_attachment_edit`), in the same way.
//
// Every action, snapshot and purge draft is a `Json` map (keys in byte order at every depth) stored as the
// compact text of `json_text`; the action digest is `sha256_hex` over exactly those bytes, so the same members
// give the same text and digest whatever order they were added in.
//
// Failures: any SQLite failure is DATABASE (a missing checkpoint row included); a missing goal is NOT_FOUND
// "entry {id}". The caller rolls its transaction back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// The entry operations that carry nothing but their op type.
enum class EntryOp { Delete, Restore, Purge, LetterOpen };

// "entry_delete", "entry_restore", "entry_purge", "letter_open".
std::string_view entry_op_type(EntryOp op);

// One entry affected by a tag rename, merge or delete, as the tag commands saw it before the change.
struct TagMember {
  std::string entry_id;
  std::vector<std::string> tags_before;  // display names in byte order
  bool was_dirty = true;                  // cloud_entry_map.dirty, or true for an unmapped entry

  bool operator==(const TagMember&) const = default;
};

// --- The gate -----------------------------------------------------------------------------------------------

// True when the entry's changes are recorded: the journal is ready to push, a first import exists, or the
// entry is mapped; and the cloud has not purged it; and it is not an unmapped draft letter that waits in the
// first-import items.
Result<bool> entry_is_tracked(sql::Connection& conn, std::string_view entry_id);

// --- JSON of an entry ---------------------------------------------------------------------------------------

// {"body", "bodyFormat", "meta", "mode": "plaintext"}.
Json entry_content_payload(const EntryRow& row);
// The whole entry (21 keys); tags and plan steps are read from the database now, everything else from `row`.
Result<Json> entry_snapshot_action(sql::Connection& conn, const EntryRow& row);
// The snapshot less "id", "revision", "updatedAt", "openedAt", "deletedAt", "planSteps", with "opType"
// "entry_create".
Result<Json> entry_create_action(sql::Connection& conn, const EntryRow& row);

// --- Rows ---------------------------------------------------------------------------------------------------

// Writes one row for `row`'s entry. Its expected revision and sync version are the entry's map values only
// when the entry has no other queued row and no queued tag-member row; otherwise NULL (the push hands them on
// from the predecessor). Marks a mapped entry dirty.
Status insert_outbox_row(sql::Connection& conn, const Clock& clock, const EntryRow& row, const Json& action,
                         const std::optional<Json>& purge_draft);

// Queues the creation of an entry that no map row, import item or queued row knows (followed by its trashing
// when `row` is trashed). Does not consult the gate: its callers already did.
Status record_entry_baseline(sql::Connection& conn, const Clock& clock, const EntryRow& row);
// "entry_create" of `row`, when the entry is tracked.
Status record_entry_create(sql::Connection& conn, const Clock& clock, const EntryRow& row);
// One of the bare operations, when tracked; `row` is the entry as read before the caller's own change. A purge
// keeps the snapshot in `purge_draft`.
Status record_entry_op(sql::Connection& conn, const Clock& clock, const EntryRow& row, EntryOp op);

// "entry_update" with the members that differ between `before` and `after`; `stored_tags` is the tag list the
// update stored, or none when it left the tags alone. A draft letter being sealed rewrites its unsent head row
// instead (or is queued as one creation when nothing knows it yet), so draft content never leaves the device.
Status record_entry_update(sql::Connection& conn, const Clock& clock, const EntryRow& before, const EntryRow& after,
                           const std::optional<std::vector<std::string>>& stored_tags);

// "entry_update" with the entry's whole content as it stands (payload and tags), when tracked: the words of a
// sealed letter that went up as a shell, once the cloud serves the letter unlocked.
Status record_entry_content(sql::Connection& conn, const Clock& clock, const EntryRow& row);

// "plan_step_upsert" (the step as it now stands) or "plan_step_delete" (as it stood), queued under the goal.
Status record_plan_step_op(sql::Connection& conn, const Clock& clock, const PlanStep& step, bool deletion);

// The children of `parent_id` whose map rows are clean, read before the parent goes for good.
Result<std::vector<std::string>> clean_mapped_children(sql::Connection& conn, std::string_view parent_id);
// Marks these children clean again once their parent went: the schema unlinked them, yet losing a purged parent
// is no change of theirs to send. The cloud keeps its own link to a parent it purged, and every device reads a
// link to a purged parent as none, so nothing of them would ever be sent and they would count as pending.
Status keep_children_clean(sql::Connection& conn, std::span<const std::string> children);

// Deletes every queued row of the entry, sent or not (tag operations that list it stay): a sync conflict settled
// with the cloud's version sends nothing of the local side.
Status drop_entry_outbox_rows(sql::Connection& conn, std::string_view entry_id);

// Lets the entry out of every tag operation that has not gone to the cloud yet: its member rows go, and each such
// operation loses its head cursor, so the next full snapshot checks it again (and takes the entry back in while
// the cloud's version of it still carries the tag). A settled sync conflict does this: such an operation waits
// for its members' conflicts, so neither may wait for the other.
Status release_entry_from_unsent_tag_ops(sql::Connection& conn, std::string_view entry_id);

// True when record_tag_op would queue anything now: the journal is ready to push, has a pull cursor or runs a
// first import. Otherwise a caller need not read its members' tags before a change.
Result<bool> tag_ops_queued(sql::Connection& conn);

// A tag row (kind 'tag', `local_id` = its op id) plus one member row per member whose entry exists; nothing at
// all unless the journal is ready to push, has a pull cursor or runs a first import (tag_ops_queued).
Status record_tag_op(sql::Connection& conn, const Clock& clock, const Json& action,
                     std::span<const TagMember> members);

// --- Attachment edits -----------------------------------------------------------------------------------------

// Queues the attachment for the cloud attachment transfer, inside the caller's transaction. The first edit of an
// attachment inserts its row with the cloud projection it starts from (NULL when the cloud never saw it); every
// later one gives the row a new generation (a UUID v7 from `clock`) and clears its retry state, keeping the rest.
// An attachment change touches neither its entry's row nor `cloud_outbox`: this row is all the cloud learns of it.
Status record_attachment_edit(sql::Connection& conn, const Clock& clock, std::string_view attachment_id,
                              std::string_view entry_id);

}  // namespace tw
