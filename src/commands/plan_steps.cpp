/*
 * Turns JSON arguments into plan step inputs and runs the add, update and delete transactions on a
 * goal's steps. The three `*_plan_step_command` functions read their arguments first and then hand
 * a `*_tx` function to run_journal_command. Each transaction begins IMMEDIATE and checks the step
 * and its goal through load_plan_step and check_goal_revision. It then writes the step row, bumps
 * the goal's revision and records the outbox operation. finish_with_goal reloads the goal's entry
 * and commits last, so any failure before that point returns with the transaction uncommitted.
 */
#include "commands/plan_steps.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/safe_integer.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "journal/entry_writes.hpp"
#include "journal/journal_frame.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

// The keys RecordReader::open accepts for a new step; read_new_plan_step reads them in this same
// order.
constexpr std::array<std::string_view, 5> kNewPlanStepFields = {"goalId", "title", "dueAt", "position",
                                                                "expectedRevision"};
// expectedRevision is not a patch key: update_plan_step takes it as its own third argument.
constexpr std::array<std::string_view, 4> kPlanStepPatchFields = {"title", "doneAt", "dueAt", "position"};

// A patch field that may be left out but not cleared: null fails with the reader's own invalid-type message
// for the wanted type, which `null_refusal` produces.
template <class T, class NullRefusal>
Result<std::optional<T>> non_null(Result<Patch<T>> read, NullRefusal null_refusal) {
  // A read failure passes through unchanged.
  if (!read) return fail(std::move(read.error()));
  // The refusal function is run on a null Json only to borrow its invalid-type error. For example,
  // json_as_text on null gives the same message a number in place of a title would.
  if (read->is_null()) return fail(null_refusal(Json()).error());
  // Absent maps to an empty optional, which the update treats as "keep the stored value".
  if (read->is_absent()) return std::optional<T>{};
  return std::optional<T>(std::move(read->value));
}

// read_position lets infinity and NaN through. Refusing them here, inside the transaction after
// the goal and title checks, keeps the documented error order.
Status check_position(double position) {
  if (!std::isfinite(position)) return fail(invalid_input("position must be a finite number"));
  return {};
}

// The title as stored: White_Space trimmed, and not empty.
Result<std::string> step_title(std::string_view title) {
  // For example, "  Buy milk \n" is stored as "Buy milk", and "   " fails.
  const std::string_view trimmed = trim_white_space(title);
  if (trimmed.empty()) return fail(invalid_input("empty step title"));
  return std::string(trimmed);
}

// Reads the optional expectedRevision argument: absent or null is no check.
Result<std::optional<std::int64_t>> expected_revision_arg(const Json& value) {
  // Unlike the expectedRevision inside a NewPlanStep, a failure here keeps safe_integer_arg's
  // message with no "json: " prefix.
  if (value.is_null()) return std::optional<std::int64_t>{};
  auto revision = safe_integer_arg(value);
  if (!revision) return fail(std::move(revision.error()));
  return std::optional<std::int64_t>(*revision);
}

// Answers the goal's entry and commits.
Result<Entry> finish_with_goal(sql::Connection& conn, sql::Transaction& tx,
                               const std::filesystem::path& attachments_dir, std::string_view goal_id,
                               std::int64_t now) {
  // The entry is read inside the still-open transaction, so it shows the new step and the bumped
  // revision. If this read fails, nothing is committed.
  auto entry = load_entry(conn, attachments_dir, goal_id, now);
  if (!entry) return entry;
  if (auto committed = tx.commit(); !committed) return fail(committed.error());
  return entry;
}

}  // namespace

Result<double> read_position(const Json& value) { return json_as_number(value); }

Result<NewPlanStep> read_new_plan_step(const Json& value) {
  auto reader = RecordReader::open(value, "NewPlanStep", kNewPlanStepFields);
  if (!reader) return fail(std::move(reader.error()));
  NewPlanStep input;
  // read_field stores a field's failure in `error` and reading carries on. The position and
  // revision conversions run only while no error is held, and their own failures return at once.
  std::optional<AppError> error;
  read_field(reader->text("goalId"), input.goal_id, error);
  read_field(reader->text("title"), input.title, error);
  read_field(reader->opt_integer("dueAt"), input.due_at, error);
  std::optional<Json> position;
  read_field(reader->opt_value("position"), position, error);
  // The raw value goes through read_position, so any JSON number is accepted here; finiteness is
  // checked later by the transaction.
  if (!error && position) {
    auto read = read_position(*position);
    if (!read) return fail(std::move(read.error()));
    input.position = *read;
  }
  std::optional<Json> revision;
  read_field(reader->opt_value("expectedRevision"), revision, error);
  if (!error && revision) {
    auto safe = safe_integer_arg(*revision);
    // The "json: " prefix makes this read like the reader's own field errors.
    if (!safe) return fail(invalid_input("json: " + safe.error().text()));
    input.expected_revision = *safe;
  }
  if (error) return fail(std::move(*error));
  return input;
}

Result<PlanStepPatch> read_plan_step_patch(const Json& value) {
  auto reader = RecordReader::open(value, "PlanStepPatch", kPlanStepPatchFields);
  if (!reader) return fail(std::move(reader.error()));
  PlanStepPatch patch;
  std::optional<AppError> error;
  // Only title and position are wrapped in non_null. For doneAt and dueAt, null stays in the Patch
  // as "clear the time".
  read_field(non_null(reader->patch_text("title"), json_as_text), patch.title, error);
  read_field(reader->patch_integer("doneAt"), patch.done_at, error);
  read_field(reader->patch_integer("dueAt"), patch.due_at, error);
  // patch_number reads a value exactly as read_position does.
  read_field(non_null(reader->patch_number("position"), read_position), patch.position, error);
  if (error) return fail(std::move(*error));
  return patch;
}

Result<EntryRow> check_goal_revision(sql::Connection& conn, std::string_view goal_id,
                                     std::optional<std::int64_t> expected_revision) {
  auto goal = load_untrashed_entry(conn, goal_id);
  if (!goal) return goal;
  // The kind is checked before the revision, so a non-goal fails as INVALID_INPUT even when the
  // revision matches.
  if (goal->kind != "goal") return fail(invalid_input("plan steps belong to goals only"));
  // For example, expected 4 against a stored 5 fails with CONFLICT "goal revision is 5, expected
  // 4". With no expected revision, nothing is compared.
  if (expected_revision && *expected_revision != goal->revision) {
    return fail(AppError::conflict("goal revision is " + std::to_string(goal->revision) + ", expected " +
                                   std::to_string(*expected_revision)));
  }
  return goal;
}

Result<PlanStep> load_plan_step(sql::Connection& conn, std::string_view id,
                                std::optional<std::int64_t> expected_revision) {
  // PLAN_STEP_COLUMNS must list the columns in the order map_plan_step_row reads them.
  auto stmt = sql::query(conn, "SELECT " + std::string(PLAN_STEP_COLUMNS) + " FROM plan_steps WHERE id = ?1", id);
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return fail(AppError::not_found("step " + std::string(id)));
  auto step = map_plan_step_row(*stmt);
  if (!step) return step;
  // The goal is checked only after the step is found, so an unknown step reports NOT_FOUND "step
  // {id}" before any goal error. The goal row itself is dropped.
  if (auto goal = check_goal_revision(conn, step->entry_id, expected_revision); !goal) return fail(goal.error());
  return step;
}

Result<Entry> add_plan_step_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                               const NewPlanStep& input, const Clock& clock) {
  // IMMEDIATE takes SQLite's write lock at the start, so no other writer can change the goal or
  // its steps between the max(position) read and the insert.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));

  // The goal is checked before the title and the position, matching the documented error order.
  if (auto goal = check_goal_revision(conn, input.goal_id, input.expected_revision); !goal) {
    return fail(goal.error());
  }
  auto title = step_title(input.title);
  if (!title) return fail(std::move(title.error()));
  double position = 0;
  if (input.position) {
    if (auto finite = check_position(*input.position); !finite) return fail(finite.error());
    position = *input.position;
  } else {
    // With no steps, coalesce gives 0, so the first step gets position 1. With positions 1 and
    // 2.5, the new step gets 3.5.
    auto next = sql::query(conn, "SELECT coalesce(max(position), 0) + 1 FROM plan_steps WHERE entry_id = ?1",
                           input.goal_id);
    if (!next) return fail(std::move(next.error()));
    auto has_row = next->step();
    if (!has_row) return fail(std::move(has_row.error()));
    // An aggregate query always yields one row; this only guards the step result.
    if (!*has_row) return fail(AppError::database("query returned no rows"));
    auto value = next->get_real(0);
    if (!value) return fail(std::move(value.error()));
    position = *value;
  }

  // One instant serves created_at, updated_at, the revision bump and the entry load.
  const std::int64_t now = clock.now_unix_ms();
  const std::string id = new_uuid_v7_text(clock);
  auto inserted = sql::execute(conn,
                               "INSERT INTO plan_steps (id, entry_id, title, due_at, position, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                               id, input.goal_id, *title, input.due_at, position, now);
  if (!inserted) return fail(std::move(inserted.error()));
  if (auto bumped = bump_entry_revision(conn, input.goal_id, now); !bumped) return fail(bumped.error());
  // The row is reread so the outbox operation carries what was stored. No expected revision is
  // passed, because the goal was just bumped past the caller's value and would now conflict.
  auto step = load_plan_step(conn, id, std::nullopt);
  if (!step) return fail(std::move(step.error()));
  // false marks an upsert; delete passes true.
  if (auto queued = record_plan_step_op(conn, clock, *step, false); !queued) return fail(queued.error());
  return finish_with_goal(conn, *tx, attachments_dir, input.goal_id, now);
}

Result<Entry> update_plan_step_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                  std::string_view id, const PlanStepPatch& patch,
                                  std::optional<std::int64_t> expected_revision, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();

  // Loading and checking come before the empty test, so an empty patch still fails on a missing
  // step, a trashed goal or a stale revision.
  auto loaded = load_plan_step(conn, id, expected_revision);
  if (!loaded) return fail(std::move(loaded.error()));
  PlanStep step = std::move(*loaded);
  if (patch.empty()) {
    // Nothing to change: the goal as it stands, and no revision, updated_at or outbox operation.
    auto entry = load_entry(conn, attachments_dir, step.entry_id, now);
    // Nothing was written, so the transaction is rolled back instead of committed.
    tx->rollback();
    return entry;
  }

  if (patch.title) {
    auto title = step_title(*patch.title);
    if (!title) return fail(std::move(title.error()));
    step.title = std::move(*title);
  }
  // A Patch has three states: absent keeps the stored value, null clears it, and a value sets it.
  if (!patch.done_at.is_absent()) {
    step.done_at = patch.done_at.has_value() ? std::optional(patch.done_at.value) : std::nullopt;
  }
  if (!patch.due_at.is_absent()) {
    step.due_at = patch.due_at.has_value() ? std::optional(patch.due_at.value) : std::nullopt;
  }
  if (patch.position) {
    if (auto finite = check_position(*patch.position); !finite) return fail(finite.error());
    step.position = *patch.position;
  }
  // Strictly later than before, also for two updates within one millisecond.
  step.updated_at = std::max(now, step.updated_at + 1);

  // Every column is written from the merged step, so fields the patch left out are rewritten with
  // their stored values.
  auto updated = sql::execute(
      conn, "UPDATE plan_steps SET title = ?2, done_at = ?3, due_at = ?4, position = ?5, updated_at = ?6 WHERE id = ?1",
      step.id, step.title, step.done_at, step.due_at, step.position, step.updated_at);
  if (!updated) return fail(std::move(updated.error()));
  // The goal's revision is bumped with `now`, not with the possibly later step.updated_at.
  if (auto bumped = bump_entry_revision(conn, step.entry_id, now); !bumped) return fail(bumped.error());
  if (auto queued = record_plan_step_op(conn, clock, step, false); !queued) return fail(queued.error());
  return finish_with_goal(conn, *tx, attachments_dir, step.entry_id, now);
}

Result<Entry> delete_plan_step_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                  std::string_view id, std::optional<std::int64_t> expected_revision,
                                  const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();

  // The step is loaded before deletion so the outbox operation can carry its whole row.
  auto step = load_plan_step(conn, id, expected_revision);
  if (!step) return fail(std::move(step.error()));
  if (auto deleted = sql::execute(conn, "DELETE FROM plan_steps WHERE id = ?1", step->id); !deleted) {
    return fail(std::move(deleted.error()));
  }
  if (auto bumped = bump_entry_revision(conn, step->entry_id, now); !bumped) return fail(bumped.error());
  // true marks a deletion operation.
  if (auto queued = record_plan_step_op(conn, clock, *step, true); !queued) return fail(queued.error());
  return finish_with_goal(conn, *tx, attachments_dir, step->entry_id, now);
}

Answer add_plan_step_command(App& app, const Args& args) {
  auto input = read_new_plan_step(args[0]);
  if (!input) return reject_error(input.error());
  return entry_answer(run_journal_command(
      app, [&](JournalContext& ctx) { return add_plan_step_tx(ctx.conn, ctx.attachments_dir, *input, ctx.clock); }));
}

Answer update_plan_step_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  // expectedRevision is read before the patch, so a bad revision is reported ahead of a bad patch.
  auto expected = expected_revision_arg(args[2]);
  if (!expected) return reject_error(expected.error());
  // A patch that fails to read is rejected before the journal is opened.
  auto patch = read_plan_step_patch(args[1]);
  if (!patch) return reject_error(patch.error());
  return entry_answer(run_journal_command(app, [&](JournalContext& ctx) {
    return update_plan_step_tx(ctx.conn, ctx.attachments_dir, id, *patch, *expected, ctx.clock);
  }));
}

Answer delete_plan_step_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  auto expected = expected_revision_arg(args[1]);
  if (!expected) return reject_error(expected.error());
  return entry_answer(run_journal_command(app, [&](JournalContext& ctx) {
    return delete_plan_step_tx(ctx.conn, ctx.attachments_dir, id, *expected, ctx.clock);
  }));
}

}  // namespace tw
