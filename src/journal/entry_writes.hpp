#pragma once
// The writes of an entry's row that the commands and the sync share: the insert of a new entry, the patch of an
// update, the revision bump and the plan-step upsert of a goal, and the pull's writes of the cloud version.
// A change of the state columns alone (the trash, a letter's opening, the sealed-letter markers) is
// `entry_states`'s; the writes here carry them only with a whole creation or a whole cloud version.
//
// The patch is the update command's, and the cloud's conflict resolution reapplies a local draft through it, so
// an edit kept from a conflict passes the same rules (the entry rules, the freeze of a sealed letter, the trash)
// and queues the same outbox operation as one made on the page. `upsert_plan_step` and `bump_entry_revision`
// are the plan-step writes of that path and of the plan-step commands.
//
// Everything runs inside the caller's open transaction and never begins, commits or rolls back one; the first
// failure ends a write and the caller rolls back. Failures are DATABASE unless a function names others.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"
#include "journal/entry_patch.hpp"

namespace tw {

// --- Commands -----------------------------------------------------------------------------------------------

// Inserts a complete draft inside the caller's transaction and answers the new row's seq. The revision is
// always 1 and `created_at` is written as `updated_at` too; the draft's revision, updated_at, opened_at and
// deleted_at are not written. DATABASE on failure.
Result<std::int64_t> insert_entry_row(sql::Connection& conn, const EntryRow& draft);

// Clears `deleted_at` of the row `seq` that its creation wrote as trashed to hold it back while its tags were
// written; nothing else (no revision, no updated_at). Only the creating transaction ever sees the held-back row.
Status show_held_back_entry(sql::Connection& conn, std::int64_t seq);

// Applies the patch inside the caller's open transaction: checks the entry (NOT_FOUND, TRASHED), the expected
// revision (CONFLICT "revision is {stored}, expected {expected}"), the freeze of a sealed letter (SEALED), the
// derived occurrence of letters and journal pages, every field, the entry rules and the sealing rule; then
// writes the row with revision + 1 and updated_at = max(stored + 1, now), the tags when given, and the outbox
// operation. Answers the new row. The first failure ends it and the caller rolls back.
Result<EntryRow> apply_entry_patch(sql::Connection& conn, const Clock& clock, std::string_view id,
                                   std::int64_t expected_revision, const UpdateEntryPatch& patch, std::int64_t now);

// Raises a live entry's revision by one and moves its updated_at to max(time, updated_at + 1). A missing or
// trashed entry changes nothing and is no error. Runs inside the caller's transaction.
Status bump_entry_revision(sql::Connection& conn, std::string_view entry_id, std::int64_t time);

// Writes one plan step by id inside the caller's transaction (insert, or update of the step under the same
// goal), raises the goal's revision with the step's updated_at, and queues "plan_step_upsert". A step id that
// already belongs to another goal fails with CONFLICT "step belongs to another goal" and writes nothing.
Status upsert_plan_step(sql::Connection& conn, const Clock& clock, const PlanStep& step);

// --- The pull -----------------------------------------------------------------------------------------------

// An entry's columns as the cloud holds them, times and all. Views into the caller's record, valid for the call;
// `body_text` is the search text of the body and `meta` the stored text of the meta object.
struct CloudEntryColumns {
  std::string_view id;
  std::string_view kind;
  std::string_view dimension;
  std::string_view title;
  std::string_view body;
  std::string_view body_text;
  std::string_view body_format;
  std::string_view meta;
  std::int64_t occurred_at = 0;
  std::string_view occurred_precision;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string_view> local_date;
  std::optional<std::int64_t> mood;
  std::optional<std::string_view> status;
  std::optional<std::int64_t> unlock_at;
  std::optional<std::int64_t> opened_at;
  bool starred = false;
  std::optional<std::string_view> parent_id;
  std::optional<std::string_view> client_request_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
};

// Writes the cloud version into the entry `columns.id`: a new row (revision 1), or an update of the row still at
// `expected_revision` (none: only an insert may happen) that raises its revision by one, clears its
// `unsealed_at` and takes every other column from `columns`, except that with `retain` the stored body, search
// text, format and meta stay. No entry rule is checked and nothing is queued: the cloud's version is already
// decided. Answers the rows changed: 0 when the existing row is at another revision.
Result<std::int64_t> write_cloud_entry(sql::Connection& conn, const CloudEntryColumns& columns, bool retain,
                                       std::optional<std::int64_t> expected_revision);

// Writes the content the cloud sent once a withheld letter opened: body, search text, format and meta, with its
// `unsealed_at` cleared and its revision raised by one; updated_at stays.
Status write_unsealed_body(sql::Connection& conn, std::string_view id, std::string_view body,
                           std::string_view body_text, std::string_view body_format, std::string_view meta);

// The unlock time the cloud took for a sealed letter whose own time had passed when it was first sent (it is
// sealed until just after the service's now): a later `unlock_at` is written so this copy opens with the others;
// an earlier or equal one, or a letter no longer sealed, changes nothing. updated_at and the revision stay, so
// nothing is queued again.
Status write_cloud_unlock_at(sql::Connection& conn, std::string_view id, std::int64_t unlock_at);

}  // namespace tw
