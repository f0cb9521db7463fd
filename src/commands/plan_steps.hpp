#pragma once
// The plan steps of a goal: add_plan_step, update_plan_step and delete_plan_step. Each command changes one step
// in one IMMEDIATE transaction, raises the goal's revision by exactly one (an empty update changes nothing),
// queues a "plan_step_upsert" / "plan_step_delete" outbox operation when the goal takes part in sync, and
// answers the goal's whole `Entry`. Steps belong to goals only and never move to another goal; positions are
// stored as given (any finite float) and never renumbered.
//
// Checks run in this order, and any failure rolls everything back: the step (update, delete: NOT_FOUND
// "step {id}"), the goal (NOT_FOUND "entry {id}", TRASHED "entry {id} is in the trash", INVALID_INPUT
// "plan steps belong to goals only", CONFLICT "goal revision is {current}, expected {expected}"), the title
// (INVALID_INPUT "empty step title"), the position (INVALID_INPUT "position must be a finite number").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The argument "input" of add_plan_step. Null counts as absent; an array of the five values in this order is
// read too.
struct NewPlanStep {
  std::string goal_id;
  std::string title;                             // trimmed by the command, not by the reader
  std::optional<std::int64_t> due_at;
  std::optional<double> position;                // absent: one above the goal's largest position
  std::optional<std::int64_t> expected_revision;  // a safe integer
};

// The argument "patch" of update_plan_step: absent keys keep the stored value. `title` and `position` may not
// be null; `done_at` and `due_at` null clear the time.
struct PlanStepPatch {
  std::optional<std::string> title;
  Patch<std::int64_t> done_at;
  Patch<std::int64_t> due_at;
  std::optional<double> position;

  bool empty() const { return !title && done_at.is_absent() && due_at.is_absent() && !position; }
};

// A position: any JSON number as a 64-bit float (integers to the nearest float); anything else fails with the
// reader's invalid-type message. Infinity and NaN pass here and are refused by the commands.
Result<double> read_position(const Json& value);

// INVALID_INPUT "json: {}" with the reader's message; a bad expectedRevision in the input reads
// "json: expectedRevision must be a safe integer".
Result<NewPlanStep> read_new_plan_step(const Json& value);
Result<PlanStepPatch> read_plan_step_patch(const Json& value);

// The goal `goal_id` as stored, checked to be live, a goal, and at `expected_revision` when one is given.
Result<EntryRow> check_goal_revision(sql::Connection& conn, std::string_view goal_id,
                                     std::optional<std::int64_t> expected_revision);
// The step `id` (NOT_FOUND "step {id}"), after check_goal_revision of its goal.
Result<PlanStep> load_plan_step(sql::Connection& conn, std::string_view id,
                                std::optional<std::int64_t> expected_revision);

// The three transactions; time is taken once from `clock`.
Result<Entry> add_plan_step_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                               const NewPlanStep& input, const Clock& clock);
Result<Entry> update_plan_step_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                  std::string_view id, const PlanStepPatch& patch,
                                  std::optional<std::int64_t> expected_revision, const Clock& clock);
Result<Entry> delete_plan_step_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                  std::string_view id, std::optional<std::int64_t> expected_revision,
                                  const Clock& clock);

Answer add_plan_step_command(App& app, const Args& args);     // input: JSON
Answer update_plan_step_command(App& app, const Args& args);  // id: text, patch: JSON, expectedRevision: optional
Answer delete_plan_step_command(App& app, const Args& args);  // id: text, expectedRevision: optional

}  // namespace tw
