#pragma once
// update_entry: changes the fields of one entry under optimistic concurrency. The caller names the revision it
// has seen; a moved revision fails with CONFLICT. The change is a patch whose every key is absent (keep), null
// (clear, where clearing is allowed) or a value (set). Every successful update raises the revision by exactly
// one, whatever the patch holds (an empty patch included), and queues its "entry_update" outbox operation.
//
// A sealed letter is frozen except for its star and, once it is no longer locked, its tags; sealing is one way.
// When an update seals a letter the command clears the web views' HTTP caches after the commit and before it
// answers, so that no image of the now sealed letter stays in the page's cache.
//
// The same patch reader and writer serve the cloud's conflict resolution, which reapplies a local draft as a
// patch; `upsert_plan_step` and `bump_entry_revision` are the plan-step writes of that path and of the
// plan-step commands.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record_reader.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The argument "patch". Integers are JSON integers in the signed 64-bit range. Null is refused by the writer
// (INVALID_INPUT "{key} can't be null") for every key except endedAt, unlockAt and parentId, where it clears.
struct UpdateEntryPatch {
  Patch<std::string> title;
  Patch<std::string> body;
  Patch<std::string> body_format;
  Patch<std::int64_t> occurred_at;
  Patch<std::string> occurred_precision;
  Patch<std::int64_t> ended_at;
  Patch<std::int64_t> mood;
  Patch<std::string> status;
  Patch<std::int64_t> unlock_at;
  Patch<bool> starred;
  Patch<std::string> parent_id;
  Patch<Json> meta;                       // an object; replaces the whole object
  Patch<std::vector<std::string>> tags;  // replaces the whole tag set

  bool operator==(const UpdateEntryPatch&) const = default;

  // Whether applying the patch would seal a letter: "status" is given as "sealed".
  bool seals() const { return status.has_value() && status.value == "sealed"; }
};

// Reads a patch from a JSON object, or from an array of at most 13 values in the order of the struct's members
// (missing trailing values count as absent), keeping absent, null and a value apart. An unknown key, a wrong
// value type or any other JSON value fails with INVALID_INPUT "json: {}" and the reader's message.
Result<UpdateEntryPatch> deserialize_update_entry_patch(const Json& value);

// Applies the patch inside the caller's open transaction: checks the entry (NOT_FOUND, TRASHED), the expected
// revision (CONFLICT "revision is {stored}, expected {expected}"), the freeze of a sealed letter (SEALED), the
// derived occurrence of letters and journal pages, every field, the entry rules and the sealing rule; then
// writes the row with revision + 1 and updated_at = max(stored + 1, now), the tags when given, and the outbox
// operation. Answers the new row. The first failure ends it and the caller rolls back.
Result<EntryRow> apply_entry_patch(sql::Connection& conn, const Clock& clock, std::string_view id,
                                   std::int64_t expected_revision, const UpdateEntryPatch& patch, std::int64_t now);

// The whole update in one IMMEDIATE transaction, time taken once from `clock`; answers the updated `Entry`. Any
// failure rolls back: row, tags and outbox stay as they were.
Result<Entry> update_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                              std::string_view id, std::int64_t expected_revision, const UpdateEntryPatch& patch,
                              const Clock& clock);

// Raises a live entry's revision by one and moves its updated_at to max(time, updated_at + 1). A missing or
// trashed entry changes nothing and is no error. Runs inside the caller's transaction.
Status bump_entry_revision(sql::Connection& conn, std::string_view entry_id, std::int64_t time);

// Writes one plan step by id inside the caller's transaction (insert, or update of the step under the same
// goal), raises the goal's revision with the step's updated_at, and queues "plan_step_upsert". A step id that
// already belongs to another goal fails with CONFLICT "step belongs to another goal" and writes nothing.
Status upsert_plan_step(sql::Connection& conn, const Clock& clock, const PlanStep& step);

// The command: id: text, expectedRevision: optional JSON value (a safe integer), patch: JSON.
Answer update_entry_command(App& app, const Args& args);

}  // namespace tw
