// The plan-step commands through the dispatcher: positions and order, titles, done and undone, the goal's
// revision and updated_at, each refusal with nothing left behind, and the outbox rows of a synchronised goal.
#include "commands/plan_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "commands/command_fixture.hpp"
#include "journal/journal_frame.hpp"

namespace tw {
namespace {

using test::error_json;

// The fixture drives the plan-step commands through the dispatcher and reads revisions and outbox
// counts straight from the database.
class PlanSteps : public test::CommandFixture {
 protected:
  // Creates an entry with only a kind and returns its id.
  std::string create(std::string_view kind) {
    const OrderedJson entry = ok("create_entry", R"({"input":{"kind":")" + std::string(kind) + R"("}})");
    return entry["id"].get<std::string>();
  }

  // add_plan_step with the given members besides goalId (JSON object members, without braces).
  Answer add(const std::string& goal, std::string_view members) {
    // The goal id is pasted in unescaped.
    std::string input = R"({"goalId":")" + goal + "\"";
    // Empty members leave only goalId. The refusal cases use this for the missing-title error.
    if (!members.empty()) input += "," + std::string(members);
    // The last brace closes the outer argument object; the input object was closed by the brace
    // added with it.
    return call("add_plan_step", R"({"input":)" + input + "}}");
  }
  // Expects success and parses the returned goal, with its steps.
  OrderedJson added(const std::string& goal, std::string_view members) {
    const Answer answer = add(goal, members);
    EXPECT_TRUE(answer.resolved) << members << " -> " << answer.json;
    return *parse_ordered_json(answer.json);
  }

  std::int64_t revision(const std::string& id) {
    return count("SELECT revision FROM entries WHERE id = '" + id + "'");
  }
  std::int64_t outbox_rows() { return count("SELECT count(*) FROM cloud_outbox"); }

  // Returns titles in the order of the reply's steps, which follows position.
  static std::vector<std::string> titles(const OrderedJson& entry) {
    std::vector<std::string> out;
    for (const auto& step : entry["steps"]) out.push_back(step["title"].get<std::string>());
    return out;
  }
};

TEST_F(PlanSteps, AddGoesToTheEndAsAFloatAndGrowsTheGoal) {
  const std::string goal = create("goal");
  // A new goal starts at revision 1. Each accepted step change raises it by one.
  EXPECT_EQ(revision(goal), 1);

  clock.advance(10);
  // The title has two leading spaces, a trailing space and U+3000. It is stored as "Run 5 km", so
  // trimming covers Unicode whitespace.
  const Answer first = add(goal, R"("title":"  Run 5 km )" "\u3000" R"(")");
  ASSERT_TRUE(first.resolved) << first.json;
  // The reply carries the position as a float, as the front end expects.
  EXPECT_NE(first.json.find(R"("position":1.0)"), std::string::npos) << first.json;
  OrderedJson entry = *parse_ordered_json(first.json);
  // The first step gets position 1.0, and the goal moves to revision 2 at the new clock time.
  EXPECT_EQ(entry["revision"], 2);
  EXPECT_EQ(entry["updatedAt"], kStart + 10);
  ASSERT_EQ(entry["steps"].size(), 1u);
  const OrderedJson& step = entry["steps"][0];
  EXPECT_EQ(step["entryId"], goal);
  EXPECT_EQ(step["title"], "Run 5 km");
  EXPECT_TRUE(step["doneAt"].is_null());
  EXPECT_TRUE(step["dueAt"].is_null());
  EXPECT_EQ(step["createdAt"], kStart + 10);
  EXPECT_EQ(step["updatedAt"], kStart + 10);
  // progress counts done steps against all steps.
  EXPECT_EQ(entry["progress"], OrderedJson::parse(R"({"done":0,"total":1})"));

  // An explicit position is kept as given, even between whole numbers.
  entry = added(goal, R"("title":"B","position":2.5,"dueAt":99)");
  EXPECT_EQ(entry["steps"][1]["dueAt"], 99);
  entry = added(goal, R"("title":"C")");  // one above the largest: 3.5
  entry = added(goal, R"("title":"D","position":null)");  // null is absent: 4.5
  // Within one millisecond the goal's updated_at still moves forward.
  entry = added(goal, R"("title":"First","position":-1)");
  // Steps are ordered by position, not by when they were added.
  EXPECT_EQ(titles(entry), (std::vector<std::string>{"First", "Run 5 km", "B", "C", "D"}));
  std::vector<double> positions;
  for (const auto& s : entry["steps"]) positions.push_back(s["position"].get<double>());
  EXPECT_EQ(positions, (std::vector<double>{-1.0, 1.0, 2.5, 3.5, 4.5}));
  // Five adds take the goal from revision 1 to 6.
  EXPECT_EQ(entry["revision"], 6);
  // The clock stayed at kStart + 10 for all five adds. updatedAt moved 10, 11, 12, 13, 14.
  EXPECT_EQ(entry["updatedAt"], kStart + 14);
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps WHERE entry_id = '" + goal + "'"), 5);
  // Not synchronised: nothing queued.
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(PlanSteps, AddRefusalsLeaveNothingBehind) {
  const std::string goal = create("goal");
  const std::string dream = create("dream");
  const std::string trashed = create("goal");
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
  // The goal is forced to revision 4, so the expectedRevision cases have a known value to differ
  // from.
  exec("UPDATE entries SET revision = 4 WHERE id = '" + goal + "'");

  struct Case {
    std::string goal;
    std::string members;
    std::string error;
  };
  // The kind, existence and trash of the goal are checked before expectedRevision, and
  // expectedRevision before the title. 9007199254740992 is 2^53, one past the largest safe
  // integer. dueAt must be an integer, position a number, and the five members listed are the only
  // ones taken.
  const Case cases[] = {
      // The goal is checked before the title.
      {dream, R"("title":" ")", error_json("INVALID_INPUT", "plan steps belong to goals only")},
      {"nope", R"("title":"x")", error_json("NOT_FOUND", "entry nope")},
      {trashed, R"("title":"x")", error_json("TRASHED", "entry " + trashed + " is in the trash")},
      {goal, R"("title":"x","expectedRevision":3)", error_json("CONFLICT", "goal revision is 4, expected 3")},
      {goal, "\"title\":\" \\t\\u3000\"", error_json("INVALID_INPUT", "empty step title")},
      // Unreadable inputs are refused before any lock.
      {goal, R"("title":"x","expectedRevision":4.5)",
       error_json("INVALID_INPUT", "json: expectedRevision must be a safe integer")},
      {goal, R"("title":"x","expectedRevision":9007199254740992)",
       error_json("INVALID_INPUT", "json: expectedRevision must be a safe integer")},
      {goal, "", error_json("INVALID_INPUT", "json: missing field `title`")},
      {goal, R"("title":"x","dueAt":1.5)",
       error_json("INVALID_INPUT", "json: invalid type: floating point `1.5`, expected i64")},
      {goal, R"("title":"x","position":"1")",
       error_json("INVALID_INPUT", R"(json: invalid type: string "1", expected f64)")},
      {goal, R"("title":"x","done":true)",
       error_json("INVALID_INPUT",
                  "json: unknown field `done`, expected one of `goalId`, `title`, `dueAt`, `position`, "
                  "`expectedRevision`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const Answer answer = add(c.goal, c.members);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, c.error);
  }
  // No refusal inserted a step.
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps"), 0);
  // No refusal raised the revision.
  EXPECT_EQ(revision(goal), 4);

  // A safe integer written as a float counts; the reply shows the raised revision.
  EXPECT_EQ(added(goal, R"("title":"x","expectedRevision":4.0)")["revision"], 5);
}

TEST_F(PlanSteps, UpdateDoneUndoneAndEveryField) {
  const std::string goal = create("goal");
  // The clock has not moved, so step A is created at kStart. The two adds leave the goal at
  // revision 3.
  const OrderedJson start = added(goal, R"("title":"A","dueAt":500)");
  added(goal, R"("title":"B")");
  const std::string id = start["steps"][0]["id"].get<std::string>();
  // extra is pasted after the patch, for example to add expectedRevision.
  auto update = [&](std::string_view patch, std::string_view extra = "") {
    return ok("update_plan_step",
              R"({"id":")" + id + R"(","patch":)" + std::string(patch) + std::string(extra) + "}");
  };
  // Finds the step by id, since its place in the list moves when its position changes.
  auto step_of = [&](const OrderedJson& entry) {
    for (const auto& s : entry["steps"]) {
      if (s["id"] == id) return s;
    }
    ADD_FAILURE() << "step missing";
    return OrderedJson();
  };

  clock.advance(5);
  // doneAt takes the caller's value, not the clock.
  OrderedJson entry = update(R"({"doneAt":1234})");
  EXPECT_EQ(step_of(entry)["doneAt"], 1234);
  EXPECT_EQ(step_of(entry)["dueAt"], 500);  // absent keeps
  EXPECT_EQ(entry["progress"], OrderedJson::parse(R"({"done":1,"total":2})"));
  // One update raises the goal from 3 to 4.
  EXPECT_EQ(entry["revision"], 4);
  EXPECT_EQ(entry["updatedAt"], kStart + 5);
  const std::int64_t first_update = step_of(entry)["updatedAt"].get<std::int64_t>();
  EXPECT_EQ(first_update, kStart + 5);

  // Same millisecond: the step's and the goal's updated_at still move on by one.
  entry = update(R"({"title":"  A2 ","position":7})");
  EXPECT_EQ(step_of(entry)["title"], "A2");
  EXPECT_EQ(step_of(entry)["doneAt"], 1234);  // left out: kept
  EXPECT_EQ(step_of(entry)["updatedAt"], first_update + 1);
  EXPECT_EQ(step_of(entry)["createdAt"], kStart);
  // B holds position 2.0, so moving A2 to 7 places it after B.
  EXPECT_EQ(titles(entry), (std::vector<std::string>{"B", "A2"}));
  EXPECT_EQ(entry["revision"], 5);
  EXPECT_EQ(entry["updatedAt"], kStart + 6);

  // Explicit nulls clear doneAt and dueAt. expectedRevision 5.0 is taken as the integer 5.
  entry = update(R"({"doneAt":null,"dueAt":null})", R"(,"expectedRevision":5.0)");
  EXPECT_TRUE(step_of(entry)["doneAt"].is_null());
  EXPECT_TRUE(step_of(entry)["dueAt"].is_null());
  // After clearing doneAt, no step counts as done.
  EXPECT_EQ(entry["progress"], OrderedJson::parse(R"({"done":0,"total":2})"));
  EXPECT_EQ(entry["revision"], 6);

  // An empty patch answers the goal unchanged.
  const std::int64_t updated_at = count("SELECT updated_at FROM entries WHERE id = '" + goal + "'");
  // A null expectedRevision skips the check. The empty patch leaves revision and updatedAt as they
  // were.
  entry = update("{}", R"(,"expectedRevision":null)");
  EXPECT_EQ(entry["revision"], 6);
  EXPECT_EQ(entry["updatedAt"], updated_at);
}

TEST_F(PlanSteps, UpdateAndDeleteRefusals) {
  const std::string goal = create("goal");
  const std::string id = added(goal, R"("title":"A")")["steps"][0]["id"].get<std::string>();  // revision 2
  const std::string step = R"("id":")" + id + "\"";

  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // Unknown step ids give NOT_FOUND for both commands. The revision is checked for delete and for
  // an empty patch. expectedRevision is read before the patch, so its error wins over the unknown
  // "bad" member, and its message has no "json:" prefix. In a patch, title and position cannot be
  // null. A missing patch is refused by the dispatcher with a plain string, not an error object.
  const Case cases[] = {
      {"update_plan_step", R"({"id":"nope","patch":{}})", error_json("NOT_FOUND", "step nope")},
      {"delete_plan_step", R"({"id":"nope"})", error_json("NOT_FOUND", "step nope")},
      // The revision is checked also for an empty patch.
      {"update_plan_step", "{" + step + R"(,"patch":{},"expectedRevision":1})",
       error_json("CONFLICT", "goal revision is 2, expected 1")},
      {"delete_plan_step", "{" + step + R"(,"expectedRevision":3})",
       error_json("CONFLICT", "goal revision is 2, expected 3")},
      {"update_plan_step", "{" + step + R"(,"patch":{"title":"\t"}})", error_json("INVALID_INPUT", "empty step title")},
      // Read before any lock: the revision argument first, then the patch.
      {"update_plan_step", "{" + step + R"(,"patch":{"bad":1},"expectedRevision":2.5})",
       error_json("INVALID_INPUT", "expectedRevision must be a safe integer")},
      {"delete_plan_step", "{" + step + R"(,"expectedRevision":"2"})",
       error_json("INVALID_INPUT", "expectedRevision must be a safe integer")},
      {"update_plan_step", "{" + step + R"(,"patch":{"position":null}})",
       error_json("INVALID_INPUT", "json: invalid type: null, expected f64")},
      {"update_plan_step", "{" + step + R"(,"patch":{"title":null}})",
       error_json("INVALID_INPUT", "json: invalid type: null, expected a string")},
      {"update_plan_step", "{" + step + R"(,"patch":{"doneAt":true}})",
       error_json("INVALID_INPUT", "json: invalid type: boolean `true`, expected i64")},
      {"update_plan_step", "{" + step + "}", "\"invalid args `patch` for command `update_plan_step`: command "
                                             "update_plan_step missing required key patch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(failure(c.command, c.args), c.error);
  }
  // None of the refusals changed the goal or the step.
  EXPECT_EQ(revision(goal), 2);
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps WHERE title = 'A' AND position = 1.0"), 1);

  // A trashed goal's steps can no longer be changed.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + goal + "'");
  // Deleting a step of a trashed goal is refused, and the message names the goal, not the step.
  EXPECT_EQ(failure("delete_plan_step", "{" + step + "}"),
            error_json("TRASHED", "entry " + goal + " is in the trash"));
}

TEST_F(PlanSteps, DeletingTheLastStepLeavesAnEmptyList) {
  const std::string goal = create("goal");
  const std::string id = added(goal, R"("title":"A")")["steps"][0]["id"].get<std::string>();
  clock.advance(3);
  // The delete passes expectedRevision 2, which matches the goal after one add.
  const OrderedJson entry = ok("delete_plan_step", R"({"id":")" + id + R"(","expectedRevision":2})");
  EXPECT_EQ(entry["steps"], OrderedJson::array());
  // With no steps, progress is null rather than zero of zero.
  EXPECT_TRUE(entry["progress"].is_null());
  EXPECT_EQ(entry["revision"], 3);
  EXPECT_EQ(entry["updatedAt"], kStart + 3);
  // Once deleted, the step is not found.
  EXPECT_EQ(failure("delete_plan_step", R"({"id":")" + id + "\"}"), error_json("NOT_FOUND", "step " + id));
}

TEST_F(PlanSteps, SynchronisedGoalQueuesStepOperations) {
  // Syncing is turned on before the goal exists, so the goal's creation is queued too.
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string goal = create("goal");
  const std::int64_t after_create = outbox_rows();

  clock.advance(1);
  const OrderedJson entry = added(goal, R"("title":"A","dueAt":7)");
  const std::string id = entry["steps"][0]["id"].get<std::string>();
  ok("update_plan_step", R"({"id":")" + id + R"(","patch":{"doneAt":8}})");
  ok("update_plan_step", R"({"id":")" + id + R"(","patch":{}})");  // nothing queued
  ok("delete_plan_step", R"({"id":")" + id + "\"}");
  // The add, the doneAt update and the delete each queue one row. The empty update queues none.
  EXPECT_EQ(outbox_rows(), after_create + 3);

  // The fixture locks the database connection to read the queued actions in seq order.
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  // The first row, the goal's creation, is skipped.
  auto stmt = guard->conn().prepare(
      "SELECT local_id, kind, local_revision, action FROM cloud_outbox WHERE seq > (SELECT min(seq) FROM "
      "cloud_outbox) ORDER BY seq");
  ASSERT_TRUE(stmt);
  // The step was added after the clock moved one, so createdAt is kStart + 1.
  const std::string created = std::to_string(kStart + 1);
  // Each row carries the goal's revision after that change: 2, 3 and 4. An upsert carries the
  // whole step, with keys in alphabetical order and the position as a float. A delete carries only
  // the step id.
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {2, R"({"createdAt":)" + created + R"(,"doneAt":null,"dueAt":7,"opType":"plan_step_upsert","position":1.0,)"
              R"("stepId":")" + id + R"(","title":"A"})"},
      {3, R"({"createdAt":)" + created + R"(,"doneAt":8,"dueAt":7,"opType":"plan_step_upsert","position":1.0,)"
              R"("stepId":")" + id + R"(","title":"A"})"},
      {4, R"({"opType":"plan_step_delete","stepId":")" + id + R"("})"},
  };
  for (const auto& [local_revision, action] : expected) {
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(stmt->text(0), goal);
    EXPECT_EQ(stmt->text(1), "goal");
    EXPECT_EQ(stmt->int64(2), local_revision);
    EXPECT_EQ(stmt->text(3), action);
  }
}

// JSON text cannot carry an infinity or NaN, so non-finite positions come only from callers in the program.
TEST_F(PlanSteps, NonFinitePositionsAreRefusedAfterTheTitle) {
  const std::string goal = create("goal");
  const std::string id = added(goal, R"("title":"A")")["steps"][0]["id"].get<std::string>();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The *_tx functions are called directly inside a journal command, since JSON cannot carry these
  // positions.
  auto outcome = run_journal_command(db(), clock, [&](JournalContext& ctx) -> Result<std::vector<std::string>> {
    std::vector<std::string> errors;
    auto add = [&](std::string title, double position) {
      // NewPlanStep is filled in field order: goal id, title, dueAt, position, expectedRevision.
      auto r = add_plan_step_tx(ctx.conn, ctx.attachments_dir, NewPlanStep{goal, std::move(title), {}, position, {}},
                                ctx.clock);
      errors.push_back(r ? "ok" : r.error().display());
    };
    auto update = [&](std::optional<std::string> title, double position) {
      PlanStepPatch patch;
      patch.title = std::move(title);
      patch.position = position;
      // No expected revision is passed, so only the title and position checks can refuse.
      auto r = update_plan_step_tx(ctx.conn, ctx.attachments_dir, id, patch, std::nullopt, ctx.clock);
      errors.push_back(r ? "ok" : r.error().display());
    };
    // A blank title with an infinite position reports the title, so the title is checked first.
    add(" ", inf);
    add("x", inf);
    add("x", -inf);
    add("x", nan);
    update(" ", nan);
    // With the title left out, only the position is checked.
    update(std::nullopt, inf);
    return errors;
  });
  ASSERT_TRUE(outcome) << outcome.error().display();
  const std::string finite = "position must be a finite number";
  EXPECT_EQ(*outcome, (std::vector<std::string>{"empty step title", finite, finite, finite, "empty step title", finite}));
  // Only the original step remains and the revision is still 2, so no refused call changed
  // anything.
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps"), 1);
  EXPECT_EQ(revision(goal), 2);
}

TEST(PlanStepReaders, PositionsAreAnyJsonNumberAsAFloat) {
  // Any JSON number, integer or float, is read as a double.
  EXPECT_EQ(*read_position(Json(3)), 3.0);
  // UINT64_MAX has no exact double and rounds to 2^64.
  EXPECT_EQ(*read_position(Json(std::uint64_t{18446744073709551615u})), 18446744073709551616.0);
  EXPECT_EQ(*read_position(Json(-0.25)), -0.25);
  EXPECT_FALSE(read_position(Json()).has_value());
  // The reader lets infinity through. The refusal happens later, in the tx functions.
  EXPECT_TRUE(std::isinf(*read_position(Json(std::numeric_limits<double>::infinity()))));

  // An array of the values in field order is read too.
  auto input = read_new_plan_step(*parse_json(R"(["g","t",null,2,null])"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->goal_id, "g");
  EXPECT_EQ(input->position, 2.0);
  // An explicit null dueAt is kept apart from an absent member.
  auto patch = read_plan_step_patch(*parse_json(R"({"dueAt":null})"));
  ASSERT_TRUE(patch);
  EXPECT_TRUE(patch->due_at.is_null());
  EXPECT_TRUE(patch->done_at.is_absent());
  // A patch holding only a null member still counts as non-empty.
  EXPECT_FALSE(patch->empty());
}

}  // namespace
}  // namespace tw
