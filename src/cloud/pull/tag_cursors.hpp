#pragma once
// The proof that a queued tag operation ("tag_rename", "tag_merge", "tag_delete") and the cloud see the same
// entries. A tag operation changes many entries at once, so it is only pushed against a head cursor at which every
// member entry was shown to equal the cloud's, and only finished once a pull shows its result in every member:
//   - `release_disagreeing_tag_ops` (a full snapshot, before its records are applied) lets go of the members of an
//     unsent operation that no longer matches the cloud whose records the cloud changed, so that those apply like
//     any other; a member the cloud left as it was stays, with its own later work behind the operation;
//   - `preview_tag_ops` (after a full snapshot) stamps an unsent operation whose members are exactly the cloud's
//     holders of its tag, at the tags and tokens it was queued with, with the snapshot's cursor as expected head;
//     one that does not match is first rebuilt on the snapshot's holders (the tag change made again where the
//     local entry still shows the cloud's tags; an entry already showing it, or the changes of the tag operations
//     queued after it as well, stays as it is);
//   - `reconcile_tag_cursors` (every normal pull) confirms an operation the cloud applied (`tag_cursor` set by the
//     push result) against the pulled member entries, then finishes it;
//   - `mark_tag_members_for_refresh` (outbox reconciliation) flags the member row that holds back a pulled record,
//     so a full read follows once the operation is gone.
// An operation waits, untouched, while an older tag operation is queued or one of its members still has older work
// of its own to send (its create, say); a member whose entry holds a conflict leaves the operation. Nothing here
// records a conflict: every disagreement is settled against a later snapshot. Everything runs inside the pull's
// open transaction and never commits; failing statements and unreadable stored texts are IO, and errors of the
// conflict and finishing writers pass through.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cloud/base/errors.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/uuid.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The cursor as stored: canonical lower-case hyphenated text; no cursor, no text.
std::optional<std::string> optional_display_text(const std::optional<UuidBytes>& uuid);

// Same length and the same bytes.
bool text_equals(std::string_view a, std::string_view b);

// One unsent tag operation as the preview reads it.
struct TagOpRow {
  std::int64_t seq = 0;
  std::string local_id;
  std::string action;
  std::string action_digest;
  bool operator==(const TagOpRow&) const = default;
};

// The current row of a statement selecting (seq, local_id, action, action_digest); IO when it has another shape.
CloudResult<TagOpRow> read_tag_member_row(const sql::Statement& stmt);

// The first tag, in entry then tag order, whose display name equals `name`; nullptr when none does.
const wire::Tag* find_tag_in_members(std::span<const wire::Entry* const> entries, std::string_view name);

// The entries that carry a tag whose key is `tag_key`, by entry id (a later record of an id replaces an earlier).
std::unordered_map<std::string, const wire::Entry*> entries_with_tag(std::span<const wire::Entry* const> entries,
                                                                     std::string_view tag_key);

// Finishes every tag operation the cloud applied (`finish_tag_op`), after checking its members against the pulled
// `records` and the pull's `to_cursor`: a member whose map row holds its known revision at the reached cursor takes
// the record's sync version; a member the cloud shows otherwise then takes its pulled record like any entry, and
// one whose record did not come is read again in a full pull.
CloudStatusResult reconcile_tag_cursors(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                        std::span<const wire::Record> records);

// Before a full snapshot's `records` are applied: an operation queued by an earlier version and blocked goes back
// to the queue; every unsent operation that does not wait and does not match the snapshot lets go of the members
// whose record is not the version their map row holds (their dirty marks recomputed), so that their pulled records
// apply.
CloudStatusResult release_disagreeing_tag_ops(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                              std::span<const wire::Record> records);

// Stamps (expected head = `to_cursor`) every unsent, unstamped tag operation that matches a full snapshot's
// `records`, oldest first; one that does not is rebuilt on the snapshot's holders of its tag and then stamped,
// or left for a later snapshot when some holder has no local entry at its cloud version yet. `now_ms` dates a tag
// the rebuild creates. A stored action that is not JSON is IO.
CloudStatusResult preview_tag_ops(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                  std::span<const wire::Record> records, std::int64_t now_ms);

// Flags the oldest member row (below the outbox seq `bound`, when given) of a tag operation that holds the entry
// of `record`. Answers whether such a row exists.
CloudResult<bool> mark_tag_members_for_refresh(sql::Connection& conn, const wire::Record& record,
                                               std::optional<std::int64_t> bound);

}  // namespace tw
