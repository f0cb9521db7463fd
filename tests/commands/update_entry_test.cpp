// update_entry through the dispatcher: the revision rule, the reading of expectedRevision and of the patch's
// three states, the freeze of sealed letters, sealing a draft letter (with the web-view cache clearing and the
// outbox head rewrite), and the plan-step writer that the update path shares (journal/entry_writes).
#include "commands/update_entry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "commands/command_fixture.hpp"
#include "journal/entry_writes.hpp"
#include "support/fake_host.hpp"

namespace tw {
namespace {

using test::error_json;

// Fixture for update_entry tests. Its helpers build the dispatcher's JSON arguments by plain
// string splicing, so ids and patches are inserted unescaped. ok, failure, call, count and exec
// come from CommandFixture.
class UpdateEntry : public test::CommandFixture {
 protected:
  // Answers the id from create_entry's reply. The input is spliced in as raw JSON, so it must
  // already be an object's text.
  std::string create(std::string_view input) {
    return ok("create_entry", R"({"input":)" + std::string(input) + "}")["id"].get<std::string>();
  }
  // Builds {"id":"…","expectedRevision":…,"patch":…} with the revision and patch inserted
  // unquoted. This lets a test pass "3.5", "\"3\"", "null" or "true" to exercise how
  // expectedRevision is read.
  static std::string args(std::string_view id, std::string_view revision, std::string_view patch) {
    return R"({"id":")" + std::string(id) + R"(","expectedRevision":)" + std::string(revision) + R"(,"patch":)" +
           std::string(patch) + "}";
  }
  // Expects the update to succeed and answers the entry record it returns.
  OrderedJson update(std::string_view id, std::int64_t revision, std::string_view patch) {
    return ok("update_entry", args(id, std::to_string(revision), patch));
  }
  // Expects the update to be refused and answers the error JSON text, for comparison with
  // error_json.
  std::string refuse(std::string_view id, std::int64_t revision, std::string_view patch) {
    return failure("update_entry", args(id, std::to_string(revision), patch));
  }
  // Runs one single-value query under the connection lock. A failed lock or query is recorded as a
  // test failure and answers an empty string. An empty result answers "<null>", so callers can
  // compare against text.
  std::string text(std::string_view sql) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard) << guard.error().display();
    if (!guard) return {};
    auto value = sql::query_opt_text(guard->conn(), sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().display();
    return value && *value ? **value : std::string("<null>");
  }
  // The queued actions of an entry in queue order, joined by " | ".
  std::string outbox(std::string_view id) {
    // The subquery fixes the seq order before group_concat joins the actions. coalesce turns an
    // empty queue into "" instead of NULL.
    return text("SELECT coalesce(group_concat(action, ' | '), '') FROM (SELECT action FROM cloud_outbox WHERE "
                "local_id = '" + std::string(id) + "' ORDER BY seq)");
  }
  // A time ms after kStart as decimal text, ready to splice into a JSON patch.
  std::string future(std::int64_t ms) const { return std::to_string(kStart + ms); }
};

// Walks a table of patches against one entry whose revision starts at 1. It checks the answer, the
// stored revision and the newest outbox row after each success or refusal.
TEST_F(UpdateEntry, EverySuccessfulUpdateRaisesTheRevisionByExactlyOne) {
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string id = create(R"({"kind":"memory","title":"Sea","body":"salt"})");
  // The newest queued action with its local_revision appended, for example
  // {"opType":"entry_update"} @2.
  const std::string last_action =
      "SELECT action || ' @' || local_revision FROM cloud_outbox WHERE local_id = '" + id + "' ORDER BY seq DESC LIMIT 1";
  const std::string queued = "SELECT count(*) FROM cloud_outbox WHERE local_id = '" + id + "'";

  struct Case {
    const char* patch;
    const char* action;  // the queued operation; nullptr: refused
  };
  // The actions are compared as exact text. An empty patch or an unchanged title queues only the
  // opType, and tags are sent sorted, so ["b","a"] becomes ["a","b"]. An endedAt of 5 lies before
  // the entry's occurredAt and is refused.
  const Case cases[] = {
      {"{}", R"({"opType":"entry_update"})"},
      {R"({"starred":true})", R"({"opType":"entry_update","starred":true})"},
      {R"({"tags":["b","a"]})", R"({"opType":"entry_update","tags":["a","b"]})"},
      {R"({"tags":["a","b"]})", R"({"opType":"entry_update","tags":["a","b"]})"},  // same names: still sent
      {R"({"title":"Sea"})", R"({"opType":"entry_update"})"},                      // same value: still an update
      {R"({"endedAt":5})", nullptr},  // endedAt before occurredAt
  };
  std::int64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // Advancing before each case makes each successful updatedAt equal the new clock value.
    clock.advance(1000);
    const std::int64_t rows = count(queued);
    // A refused case must leave both the revision and the outbox row count as they were. revision
    // is not incremented, so the next case still sends the current value.
    if (c.action == nullptr) {
      EXPECT_EQ(refuse(id, revision, c.patch), error_json("INVALID_INPUT", "endedAt must be \u2265 occurredAt"));
      EXPECT_EQ(count("SELECT revision FROM entries WHERE id = '" + id + "'"), revision);
      EXPECT_EQ(count(queued), rows);
      continue;
    }
    const OrderedJson after = update(id, revision, c.patch);
    ++revision;
    EXPECT_EQ(after["revision"], revision);
    EXPECT_EQ(after["updatedAt"], clock.now_unix_ms());
    EXPECT_EQ(count(queued), rows + 1);
    EXPECT_EQ(text(last_action), std::string(c.action) + " @" + std::to_string(revision));
  }

  // The empty patch changes nothing but the revision and updatedAt.
  clock.advance(1000);
  // Reads the entry before an empty patch and compares it with the update's answer. Once revision
  // and updatedAt are dropped from both, the JSON texts must match exactly.
  OrderedJson before = ok("get_entry", R"({"id":")" + id + R"("})");
  OrderedJson after = update(id, revision, "{}");
  for (auto* record : {&before, &after}) {
    record->erase("revision");
    record->erase("updatedAt");
  }
  EXPECT_EQ(json_text(after), json_text(before));
}

TEST_F(UpdateEntry, MovedRevisionsAndMissingEntries) {
  const std::string id = create(R"({"kind":"thought"})");
  // Three empty updates take the revision from 1 to 4. A stale value (3) and a value ahead of it
  // (5) are both refused, and the message names the actual and the expected revision.
  for (int i = 1; i <= 3; ++i) update(id, i, "{}");
  EXPECT_EQ(refuse(id, 3, R"({"title":"late"})"), error_json("CONFLICT", "revision is 4, expected 3"));
  EXPECT_EQ(refuse(id, 5, R"({"title":"early"})"), error_json("CONFLICT", "revision is 4, expected 5"));
  EXPECT_EQ(update(id, 4, R"({"title":"now"})")["revision"], 5);

  // updated_at never goes back: a stored value ahead of the clock grows by one.
  exec("UPDATE entries SET updated_at = " + future(60'000) + " WHERE id = '" + id + "'");
  // updated_at was set 60 000 ms ahead of the clock. The answer is that stored value plus one
  // (kStart + 60 001), not the clock's time.
  EXPECT_EQ(update(id, 5, "{}")["updatedAt"], kStart + 60'001);

  EXPECT_EQ(refuse("no-such-entry", 1, "{}"), error_json("NOT_FOUND", "entry no-such-entry"));
  // deleted_at is written directly. With the correct revision 6 (1 + 3 + 1 + 1) the update is
  // still refused as TRASHED.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + id + "'");
  EXPECT_EQ(refuse(id, 6, "{}"), error_json("TRASHED", "entry " + id + " is in the trash"));
}

TEST_F(UpdateEntry, ExpectedRevisionMustBeASafeInteger) {
  // Two updates bring the revision to 3, the value the cases below try to express.
  const std::string id = create(R"({"kind":"thought"})");
  update(id, 1, "{}");
  update(id, 2, "{}");
  const std::string refused = error_json("INVALID_INPUT", "expectedRevision must be a safe integer");
  struct Case {
    const char* revision;  // nullptr: the key is missing
    bool proceeds;
  };
  // Only "3.0" proceeds, read as the integer 3. 9007199254740992 is 2^53, one past the safe range.
  // Fractions, strings, null, booleans, 1e300 and a missing key are all refused with the same
  // message.
  const Case cases[] = {
      {"3.5", false}, {R"("3")", false}, {"null", false}, {"9007199254740992", false}, {"1e300", false},
      {"true", false}, {nullptr, false}, {"3.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision == nullptr ? "missing" : c.revision);
    // An unreadable patch is reported after the revision, so the revision's check comes first.
    const std::string call = c.revision == nullptr
                                 ? R"({"id":")" + id + R"(","patch":{"kind":"x"}})"
                                 : args(id, c.revision, c.proceeds ? "{}" : R"({"kind":"x"})");
    if (c.proceeds) {
      // The accepted 3.0 matches revision 3, and the update raises it to 4.
      EXPECT_EQ(ok("update_entry", call)["revision"], 4);
    } else {
      EXPECT_EQ(failure("update_entry", call), refused);
    }
  }
  // The largest safe integer is read (and is simply a moved revision here).
  EXPECT_EQ(failure("update_entry", args(id, "9007199254740991", "{}")),
            error_json("CONFLICT", "revision is 4, expected 9007199254740991"));
  // The negative bound is read as well, so the request reaches the revision comparison and fails
  // there as a conflict.
  EXPECT_EQ(failure("update_entry", args(id, "-9007199254740991", "{}")),
            error_json("CONFLICT", "revision is 4, expected -9007199254740991"));
}

// Each listed key set to null is refused by name, and the revision stays 1 afterwards. endedAt is
// absent from the list because null clears it.
TEST_F(UpdateEntry, PatchFieldsSetClearOrRefuseNull) {
  const std::string id =
      create(R"({"kind":"experience","title":"Hike","occurredAt":1000,"endedAt":2000,"meta":{"k":1},"tags":["x"]})");
  for (const char* key : {"title", "body", "bodyFormat", "occurredAt", "occurredPrecision", "mood", "status",
                          "starred", "meta", "tags"}) {
    EXPECT_EQ(refuse(id, 1, std::string(R"({")") + key + R"(":null})"),
              error_json("INVALID_INPUT", std::string(key) + " can't be null"));
  }
  EXPECT_EQ(count("SELECT revision FROM entries WHERE id = '" + id + "'"), 1);

  // endedAt null clears; absent keys keep their values.
  OrderedJson entry = update(id, 1, R"({"endedAt":null})");
  EXPECT_TRUE(entry["endedAt"].is_null());
  EXPECT_EQ(entry["title"], "Hike");
  EXPECT_EQ(entry["occurredAt"], 1000);
  EXPECT_EQ(entry["meta"], OrderedJson::parse(R"({"k":1})"));
  EXPECT_EQ(entry["tags"], OrderedJson::parse(R"(["x"])"));

  // meta and tags are replaced whole; an empty tag list removes every tag and the unused tag goes.
  entry = update(id, 2, R"({"meta":{"b":1,"a":{"d":2,"c":3}},"tags":[]})");
  // meta comes back and is stored with its keys in sorted order at every depth, whatever order the
  // patch used.
  EXPECT_EQ(json_text(entry["meta"]), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(entry["tags"], OrderedJson::array());
  // x was the entry's only tag. Once the empty list removes it, no entry uses it, and the tags
  // table is empty.
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(text("SELECT meta FROM entries WHERE id = '" + id + "'"), R"({"a":{"c":3,"d":2},"b":1})");

  // A tag that is too long rolls the whole update back.
  EXPECT_EQ(refuse(id, 3, R"({"title":"New","tags":[")" + std::string(41, 't') + R"("]})"),
            error_json("INVALID_INPUT", "tag too long: " + std::string(41, 't')));
  // The title is still Hike, so the title change in the same patch was rolled back along with the
  // refused tag.
  EXPECT_EQ(text("SELECT title FROM entries WHERE id = '" + id + "'"), "Hike");

  // Changing only the body format recomputes the search text from the stored body.
  const std::string memory = create(R"({"kind":"memory","body":"<p>Salt &amp; wind</p>"})");
  // Created with the default body format, the search text is the raw body. Switching to html
  // strips the tags and decodes &amp; without resending the body.
  EXPECT_EQ(text("SELECT body_text FROM entries WHERE id = '" + memory + "'"), "<p>Salt &amp; wind</p>");
  update(memory, 1, R"({"bodyFormat":"html"})");
  EXPECT_EQ(text("SELECT body_text FROM entries WHERE id = '" + memory + "'"), "Salt & wind");
  // Both refusals use revision 2, the value after the one successful bodyFormat update.
  EXPECT_EQ(refuse(memory, 2, R"({"bodyFormat":"rtf"})"), error_json("INVALID_INPUT", "bad bodyFormat: rtf"));
  EXPECT_EQ(refuse(memory, 2, R"({"bodyFormat":"prosemirror"})"),
            error_json("INVALID_INPUT", "prosemirror body is not valid JSON"));
}

TEST_F(UpdateEntry, DerivedOccurrenceAndParents) {
  const std::string page =
      ok("get_or_create_journal", R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})")["id"];
  const std::string letter = create(R"({"kind":"letter"})");
  // A journal page and a letter both refuse direct occurrence fields, the page for occurredAt and
  // the letter for occurredPrecision.
  EXPECT_EQ(refuse(page, 1, R"({"occurredAt":5})"), error_json("INVALID_INPUT", "journal's occurredAt is derived"));
  EXPECT_EQ(refuse(letter, 1, R"({"occurredPrecision":"day"})"),
            error_json("INVALID_INPUT", "letter's occurredAt is derived"));

  // A draft letter follows its unlock time on the timeline, and its creation time once the unlock time goes.
  OrderedJson entry = update(letter, 1, R"({"unlockAt":)" + future(86'400'000) + "}");
  // With unlockAt one day ahead, the draft's occurredAt equals unlockAt at day precision. Clearing
  // unlockAt after the clock moved by 5000 ms still answers kStart, the creation time, at minute
  // precision.
  EXPECT_EQ(entry["occurredAt"], kStart + 86'400'000);
  EXPECT_EQ(entry["occurredPrecision"], "day");
  clock.advance(5000);
  entry = update(letter, 2, R"({"unlockAt":null})");
  EXPECT_EQ(entry["occurredAt"], kStart);
  EXPECT_EQ(entry["occurredPrecision"], "minute");

  // A mood whose journal page is in the trash cannot change until it leaves the page or the page comes back.
  const std::string mood = create(R"({"kind":"mood","mood":3,"parentId":")" + page + R"("})");
  ok("delete_entry", R"({"id":")" + page + R"("})");
  // While the page is trashed the mood's update is refused and its revision stays 1. That is why
  // revision 1 succeeds once the page is restored.
  EXPECT_EQ(refuse(mood, 1, R"({"mood":4})"), error_json("INVALID_INPUT", "parent is in the trash"));
  ok("restore_entry", R"({"id":")" + page + R"("})");
  EXPECT_EQ(update(mood, 1, R"({"mood":4})")["mood"], 4);
  ok("delete_entry", R"({"id":")" + page + R"("})");
  // Clearing parentId in the same patch lets the mood change even though its page is trashed
  // again.
  entry = update(mood, 2, R"({"parentId":null,"mood":5})");
  EXPECT_TRUE(entry["parentId"].is_null());
  EXPECT_EQ(entry["mood"], 5);
}

TEST_F(UpdateEntry, SealingADraftLetterClearsTheWebViewCacheBeforeAnswering) {
  // FakeHost with the single window "main". Its eviction handler sends nullopt through the sender
  // and reports success. requested is expected to list each window the sealing path asked to
  // clear.
  auto host = std::make_shared<test::FakeHost>();
  host->windows = {"main"};
  host->on_eviction = [](std::string_view, const EvictionSender& sender) -> std::expected<void, std::string> {
    sender.send(std::nullopt);
    return {};
  };
  app.set_host(host);

  const std::string letter = create(R"({"kind":"letter","title":"To me","body":"hello","tags":["t"]})");
  const std::string now = std::to_string(kStart);
  struct Refusal {
    std::string patch;
    std::string error;
  };
  // Refused sealing attempts: no unlockAt, unlockAt equal to now, unlockAt one ms in the past, and
  // the status opened.
  const Refusal refusals[] = {
      {R"({"status":"sealed"})", error_json("INVALID_INPUT", "a sealed letter needs unlockAt")},
      {R"({"status":"sealed","unlockAt":)" + now + "}",
       error_json("INVALID_INPUT", "unlockAt must be in the future when sealing")},
      {R"({"status":"sealed","unlockAt":)" + std::to_string(kStart - 1) + "}",
       error_json("INVALID_INPUT", "unlockAt must be in the future when sealing")},
      {R"({"status":"opened","unlockAt":)" + future(1) + "}",
       error_json("INVALID_INPUT", "status Some(\"opened\") not allowed for letter")},
  };
  // Every refusal uses revision 1 and leaves it unchanged, so the plain title edit that follows
  // still succeeds at 1.
  for (const auto& r : refusals) EXPECT_EQ(refuse(letter, 1, r.patch), r.error) << r.patch;
  update(letter, 1, R"({"title":"To future me"})");
  EXPECT_TRUE(host->requested.empty());  // only a sealing update clears the cache

  // unlockAt is kStart + 1, one ms ahead of the clock. occurredAt follows it at day precision, the
  // body is masked while locked, and the cache is cleared exactly once.
  const OrderedJson sealed = update(letter, 2, R"({"status":"sealed","unlockAt":)" + future(1) + "}");
  EXPECT_EQ(host->requested, std::vector<std::string>{"main"});
  EXPECT_EQ(sealed["status"], "sealed");
  EXPECT_EQ(sealed["sealed"], true);
  EXPECT_EQ(sealed["occurredAt"], kStart + 1);
  EXPECT_EQ(sealed["occurredPrecision"], "day");
  EXPECT_EQ(sealed["body"], "");  // masked while locked

  // Sealed: only the star, and the tags once it is no longer locked.
  EXPECT_EQ(update(letter, 3, R"({"starred":true})")["starred"], true);
  // Checked at revision 4, after the starred update. Nulls for title and meta count as changes,
  // and the starred field beside them does not affect the message. Tags have their own message
  // while the letter is locked. With body and tags together, the body is what is reported.
  const Refusal frozen[] = {
      {R"({"title":"x","meta":{}})", error_json("SEALED", "a sealed letter can't change: title, meta")},
      {R"({"meta":null,"title":null,"starred":false})", error_json("SEALED", "a sealed letter can't change: title, meta")},
      {R"({"status":"draft"})", error_json("SEALED", "a sealed letter can't change: status")},
      {R"({"status":"sealed","unlockAt":1})", error_json("SEALED", "a sealed letter can't change: status, unlockAt")},
      {R"({"tags":["a"]})", error_json("SEALED", "tags can't change until the letter is unsealed")},
      {R"({"body":"x","tags":["a"]})", error_json("SEALED", "a sealed letter can't change: body")},
  };
  for (const auto& r : frozen) EXPECT_EQ(refuse(letter, 4, r.patch), r.error) << r.patch;
  // None of the frozen refusals asks for another eviction.
  EXPECT_EQ(host->requested.size(), 1u);

  // One more ms reaches unlockAt, so the letter is no longer locked. The tags may now change and
  // the body is shown again, but the title stays frozen.
  clock.advance(1);
  const OrderedJson opened = update(letter, 4, R"({"tags":["a"]})");
  EXPECT_EQ(opened["tags"], OrderedJson::parse(R"(["a"])"));
  EXPECT_EQ(opened["body"], "hello");
  EXPECT_EQ(opened["revision"], 5);
  EXPECT_EQ(refuse(letter, 5, R"({"title":"x"})"), error_json("SEALED", "a sealed letter can't change: title"));
}

TEST_F(UpdateEntry, SealingATrackedDraftLetterRewritesItsUnsentHead) {
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string unlock = future(86'400'000);

  // Created and edited while the journal syncs: the creation and the edit are queued as draft content.
  const std::string letter = create(R"({"kind":"letter","body":"draft one","tags":["t"]})");
  // The edit takes the revision from 1 to 2. Together with the creation it leaves two outbox rows
  // marked draft_content.
  update(letter, 1, R"({"body":"draft two"})");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + letter + "' AND draft_content = 1"), 2);
  const std::string head_op = text("SELECT op_id FROM cloud_outbox WHERE local_id = '" + letter + "' ORDER BY seq LIMIT 1");

  // Sealing at revision 2 collapses the queue to one row that keeps the head's op_id. That row is
  // rewritten as a sealed entry_create with the latest body and tags, draft_content 0 and
  // local_revision 3.
  update(letter, 2, R"({"status":"sealed","unlockAt":)" + unlock + "}");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + letter + "'"), 1);
  EXPECT_EQ(text("SELECT op_id FROM cloud_outbox WHERE local_id = '" + letter + "'"), head_op);
  EXPECT_EQ(text("SELECT json_extract(action, '$.opType') || ' ' || json_extract(action, '$.status') || ' ' || "
                 "json_extract(action, '$.payload.body') || ' ' || json_extract(action, '$.tags') || ' ' || "
                 "draft_content || ' ' || local_revision FROM cloud_outbox WHERE local_id = '" + letter + "'"),
            R"(entry_create sealed draft two ["t"] 0 3)");

  // Once the head has left the device, sealing queues a full update after it instead.
  const std::string sent = create(R"({"kind":"letter","body":"secret"})");
  // Giving the head a request makes the sealing path treat it as sent. The create row stays
  // draft_content 1, and an entry_update with draft_content 0 follows it.
  exec("UPDATE cloud_outbox SET request = '{}' WHERE local_id = '" + sent + "'");
  update(sent, 1, R"({"status":"sealed","unlockAt":)" + unlock + "}");
  EXPECT_EQ(text("SELECT group_concat(json_extract(action, '$.opType') || ':' || draft_content, ' ') FROM (SELECT * "
                 "FROM cloud_outbox WHERE local_id = '" + sent + "' ORDER BY seq)"),
            "entry_create:1 entry_update:0");
  // The trailing update carries the full body and the letter's tags, here an empty list.
  EXPECT_EQ(text("SELECT json_extract(action, '$.payload.body') || ' ' || json_extract(action, '$.tags') FROM "
                 "cloud_outbox WHERE local_id = '" + sent + "' AND json_extract(action, '$.opType') = 'entry_update'"),
            "secret []");

  // A failed sealing leaves the queue as it was.
  const std::string other = create(R"({"kind":"letter","body":"x"})");
  // Snapshots the whole outbox text first. The refused sealing, with unlockAt equal to now, must
  // leave that text identical.
  const std::string queued = outbox(other);
  EXPECT_EQ(refuse(other, 1, R"({"status":"sealed","unlockAt":)" + std::to_string(kStart) + "}"),
            error_json("INVALID_INPUT", "unlockAt must be in the future when sealing"));
  EXPECT_EQ(outbox(other), queued);
}

TEST_F(UpdateEntry, UpsertPlanStepStaysWithItsGoal) {
  const std::string dream = create(R"({"kind":"dream"})");
  const std::string goal = create(R"({"kind":"goal","parentId":")" + dream + R"("})");
  const std::string other = create(R"({"kind":"goal"})");
  // The lock guard stays held for the rest of the test. upsert_plan_step and bump_entry_revision
  // are called directly on its connection.
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard) << guard.error().display();
  sql::Connection& conn = guard->conn();

  PlanStep step{"0190f0e0-0000-7000-8000-000000000001", goal, "Buy a boat", std::nullopt, kStart + 5, 1.0,
                kStart, kStart + 10};
  // Each upsert of the step raises its goal's revision: 1 after creation, then 2, then 3.
  ASSERT_TRUE(upsert_plan_step(conn, clock, step));
  step.title = "Buy a small boat";
  ASSERT_TRUE(upsert_plan_step(conn, clock, step));
  auto revision = sql::query_int(conn, "SELECT revision FROM entries WHERE id = ?1", goal);
  EXPECT_EQ(revision.value_or(-1), 3);

  PlanStep stolen = step;
  stolen.entry_id = other;
  stolen.title = "Sell the boat";
  // The same step id under a different entry_id is refused as a conflict. The stored title stays
  // the same and the other goal's revision stays 1.
  const auto refused = upsert_plan_step(conn, clock, stolen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::conflict("step belongs to another goal"));
  EXPECT_EQ(sql::query_opt_text(conn, "SELECT title FROM plan_steps").value(), "Buy a small boat");
  EXPECT_EQ(sql::query_int(conn, "SELECT revision FROM entries WHERE id = ?1", other).value_or(-1), 1);

  // A trashed entry is not bumped, and that is no error.
  ASSERT_TRUE(sql::execute(conn, "UPDATE entries SET deleted_at = 1 WHERE id = ?1", other));
  // bump_entry_revision succeeds for a trashed entry and for an unknown id alike, and leaves the
  // trashed entry's revision at 1.
  ASSERT_TRUE(bump_entry_revision(conn, other, kStart));
  ASSERT_TRUE(bump_entry_revision(conn, "no-such-entry", kStart));
  EXPECT_EQ(sql::query_int(conn, "SELECT revision FROM entries WHERE id = ?1", other).value_or(-1), 1);
}

}  // namespace
}  // namespace tw
