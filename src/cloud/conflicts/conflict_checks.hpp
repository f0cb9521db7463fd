#pragma once
// The read-only half of settling a sync conflict: one `cloud_conflicts` row read with both of its sides (the
// local entry or draft, the cloud record), whether the conflict can still be resolved at all, and whether each
// of the three actions is allowed now. The resolve command runs these before it changes anything; the list and
// detail commands run them to offer only the actions that would succeed.
//
// Everything runs on the caller's connection inside the caller's transaction, under the cloud lock and the
// storage lock the caller holds; nothing here writes. Every refusal is a `CloudError` with its code's fixed
// message (the resolve command shows its own text for CONFLICT); SQL failures and unreadable stored JSON are IO.
// A journal error met on the way becomes the cloud error of the same code (`cloud_error_from_app_error` in
// `cloud/base/errors`).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

enum class ConflictAction : std::uint8_t {
  UseCloud,         // "useCloud": the local entry becomes the cloud version; local changes are dropped
  EditOnCloudBase,  // "editOnCloudBase": the cloud version, then the local draft applied on top as an edit
  SaveAsNew,        // "saveAsNew": the local draft saved as a new entry; the conflicted entry takes the cloud's
};
inline constexpr std::array<ConflictAction, 3> kConflictActions = {
    ConflictAction::UseCloud, ConflictAction::EditOnCloudBase, ConflictAction::SaveAsNew};

// The wire name, also stored in `cloud_conflict_resolutions.action` and listed in `allowedActions`.
std::string_view conflict_action_name(ConflictAction action);
// Exactly the three names, as a JSON string or as an object whose single member has that name and the value
// null. Otherwise the reader's complaint ("unknown variant …" or "invalid type: …").
std::expected<ConflictAction, std::string> deserialize_conflict_action(const Json& value);

// One conflict with both sides.
struct LoadedConflict {
  SyncConflict conflict;
  std::optional<EntryRow> local_entry;     // the entry of `local_id`, trashed or not
  std::optional<wire::Record> cloud_record;  // none when the projection is JSON null
  std::optional<Json> local_projection;      // the entry's snapshot plus "attachmentIds", or the stored draft
  // The projection said the letter was open, but at the check time it is still sealed: its content was withheld
  // on this device.
  bool locally_withheld = false;
  // The local side is a letter still locked at the time it was loaded (`entry_is_locked_letter`).
  bool local_letter_locked = false;
};

// What the resolution needs of the checks.
struct ResolutionBase {
  std::optional<std::string> parent_local_id;  // the local entry the cloud entry's parent maps to
  bool body_omitted_letter = false;            // the first import kept this letter's body on this device
};

// The seven columns every conflict query selects, in the order `read_conflict_row` reads them.
inline constexpr std::string_view kConflictColumns =
    "conflict_id, local_id, remote_id, code, created_at, remote_projection, local_draft";

CloudResult<SyncConflict> read_conflict_row(const sql::Statement& stmt);
// The row of `conflict_id` exactly as given; NOT_FOUND without one.
CloudResult<SyncConflict> load_conflict_by_id(sql::Connection& conn, std::string_view conflict_id);

// Both sides, the cloud's read at the earlier of `now` and the server-corrected now (a letter sealed by either
// clock counts as sealed).
CloudResult<LoadedConflict> load_conflict_local_side(sql::Connection& conn, SyncConflict conflict, std::int64_t now,
                                                     std::int64_t server_offset_ms);

// The local side is a letter still locked at `now` (by its own seal, the cloud's withholding or its attachment
// seal), or the cloud withholds a letter the local side is.
bool entry_is_locked_letter(const LoadedConflict& loaded, std::int64_t now);

// Whether the cloud version can be written now without raising another conflict, and the conflict is still the
// only open matter of its entry: CONFLICT, SEALED, TRASHED or IO otherwise.
CloudResult<ResolutionBase> conflict_still_resolvable(sql::Connection& conn, const LoadedConflict& loaded);

// Whether `action` is allowed now (after `conflict_still_resolvable` passed).
CloudStatusResult check_conflict_action(sql::Connection& conn, const LoadedConflict& loaded, ConflictAction action,
                                        std::int64_t now);

// A conflict about an entry the cloud has never held: no map row knows it, yet it is here, and no cloud record
// stands against it (the service refused its creation, or the parent it names is gone from the cloud) or the
// record that does is already here as another entry (the day's page the cloud holds, met by a page written and
// trashed here before the first sync). It has two ways out: keeping it ("saveAsNew") sends it again as a new
// creation; the cloud's version of it is none, so taking that ("useCloud") removes the entry here, or only
// closes the conflict when the entry is gone already. CONFLICT when the conflict is of another sort or the
// entry is in the middle of the first import, IO on failure.
CloudStatusResult check_unsent_entry_conflict(sql::Connection& conn, const LoadedConflict& loaded);
// Whether the conflict is of that sort: no cloud record stands against it, or the one that does is already here
// under another local entry. Such a conflict is listed and settled by the ways out above, never by the cloud
// version's checks.
CloudResult<bool> is_unsent_entry_conflict(sql::Connection& conn, const LoadedConflict& loaded);
// A conflict between a page the cloud holds under its own record and another live page of its day the cloud
// holds (so the cloud's record of this page is in the trash, or the pulled page is stale): the way out,
// "useCloud", gives the day to the cloud's page: the page's queued changes go and a full snapshot brings both
// cloud records. `check_other_page_of_the_day` refuses with CONFLICT while another matter of the entry is open
// (its own record's conflict first), IO on failure.
CloudResult<bool> is_other_page_of_the_day_conflict(sql::Connection& conn, const LoadedConflict& loaded);
CloudStatusResult check_other_page_of_the_day(sql::Connection& conn, const LoadedConflict& loaded);
// Whether such an entry can be kept by sending it again: it is still here, and not a journal page whose day
// the cloud already holds.
bool unsent_entry_can_be_resent(const LoadedConflict& loaded);

// The parsed `action` of every queued operation of the entry, oldest first.
CloudResult<std::vector<Json>> pending_actions_of_entry(sql::Connection& conn, std::string_view local_id);

// The first column of every row of `statement` run with `entry_id`, as texts (attachment ids of an entry in the
// order a step needs them). IO on any failure.
CloudResult<std::vector<std::string>> entry_texts(sql::Connection& conn, std::string_view statement,
                                                  std::string_view entry_id);

// The local entry as "saveAsNew" would create it under `id`: revision 1, created and updated now, no request id,
// never opened, out of the trash; a letter's occurrence follows its unlock time.
EntryRow draft_as_new_entry(const EntryRow& row, std::string id, std::int64_t now);

}  // namespace tw
