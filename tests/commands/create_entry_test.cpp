// create_entry through the dispatcher: the defaults of every creatable kind, each refusal in its place in the
// check order, the replay of a client request id, parent links and the outbox operation.
#include "commands/create_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using test::error_json;

// Wraps each input object as the "input" argument of create_entry, the shape the dispatcher reads
// for this command.
class CreateEntry : public test::CommandFixture {
 protected:
  // Creates an entry from an input object (JSON text) and answers it.
  OrderedJson create(std::string_view input) { return ok("create_entry", R"({"input":)" + std::string(input) + "}"); }
  // Answers the error JSON text of a create_entry call, and fails the test if the call resolved
  // instead.
  std::string refuse(std::string_view input) {
    return failure("create_entry", R"({"input":)" + std::string(input) + "}");
  }
};

// Eleven kinds are created, one row each, then the journal kind is refused; the row count is
// checked before that refusal.
TEST_F(CreateEntry, EveryCreatableKindGetsItsDefaults) {
  struct Case {
    const char* input;
    const char* dimension;
    // A null pointer is turned into JSON null below, so kinds without a default status must answer
    // null rather than leave the key out.
    const char* status;  // nullptr: none
  };
  // The mood case carries mood 3 because a mood entry without a mood in 1..5 is refused; every
  // other case gives only its kind.
  const Case cases[] = {
      {R"({"kind":"experience"})", "past", nullptr}, {R"({"kind":"memory"})", "past", nullptr},
      {R"({"kind":"decision"})", "past", nullptr},   {R"({"kind":"reflection"})", "past", nullptr},
      {R"({"kind":"review"})", "past", nullptr},     {R"({"kind":"mood","mood":3})", "present", nullptr},
      {R"({"kind":"thought"})", "present", nullptr}, {R"({"kind":"moment"})", "present", nullptr},
      {R"({"kind":"dream"})", "future", "active"},   {R"({"kind":"goal"})", "future", "active"},
      {R"({"kind":"letter"})", "future", "draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const OrderedJson entry = create(c.input);
    EXPECT_EQ(entry["dimension"], c.dimension);
    EXPECT_EQ(entry["revision"], 1);
    EXPECT_EQ(entry["title"], "");
    EXPECT_EQ(entry["body"], "");
    EXPECT_EQ(entry["bodyFormat"], "plain");
    // A letter without an unlock time sits at its creation minute, like every other kind without occurredAt.
    EXPECT_EQ(entry["occurredAt"], kStart);
    EXPECT_EQ(entry["occurredPrecision"], "minute");
    // Matches the null-pointer rule of the Case field: a missing status must compare equal to an
    // empty OrderedJson.
    EXPECT_EQ(entry["status"], c.status == nullptr ? OrderedJson() : OrderedJson(c.status));
    EXPECT_EQ(entry["starred"], false);
    EXPECT_EQ(entry["meta"], OrderedJson::object());
    EXPECT_EQ(entry["tags"], OrderedJson::array());
    EXPECT_TRUE(entry["localDate"].is_null());
    EXPECT_EQ(entry["createdAt"], kStart);
    EXPECT_EQ(entry["updatedAt"], kStart);
    EXPECT_TRUE(entry["deletedAt"].is_null());
    const std::string id = entry["id"].get<std::string>();
    // Checks stored columns that the answer leaves out (opened_at, client_request_id, body_text)
    // and that an absent meta is stored as the text '{}'.
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = '" + id +
                    "' AND local_date IS NULL AND opened_at IS "
                    "NULL AND client_request_id IS NULL AND meta = '{}' AND body_text = ''"),
              1);
  }
  // Eleven rows, one per case, also shows that no kind wrote any extra row.
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 11);
  // The twelfth kind comes only from get_or_create_journal.
  EXPECT_EQ(refuse(R"({"kind":"journal"})"), error_json("INVALID_INPUT", "use getOrCreateJournal for journal pages"));
}

TEST_F(CreateEntry, GivenFieldsAreStoredAndTagsNormalised) {
  // The tags trace the normalisation: " Work " is trimmed to "Work", the empty tag is dropped,
  // "work" and "WORK" fold into "Work", and the answer lists ["Beach","Work"].
  const OrderedJson entry =
      create(R"({"kind":"memory","title":"Sea","body":"<p>Salt &amp; wind</p>","bodyFormat":"html","occurredAt":1000,)"
             R"("occurredPrecision":"day","endedAt":2000,"starred":true,"meta":{"z":1,"a":{"y":2,"b":3}},)"
             R"("tags":[" Work ","","work","Beach","WORK"]})");
  EXPECT_EQ(entry["title"], "Sea");
  EXPECT_EQ(entry["occurredAt"], 1000);
  EXPECT_EQ(entry["occurredPrecision"], "day");
  EXPECT_EQ(entry["endedAt"], 2000);
  EXPECT_EQ(entry["starred"], true);
  // Meta keys come back sorted at every depth: {"z":1,"a":{"y":2,"b":3}} becomes
  // {"a":{"b":3,"y":2},"z":1}, and the stored text below has the same order.
  EXPECT_EQ(json_text(entry["meta"]), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(entry["tags"], OrderedJson::parse(R"(["Beach","Work"])"));
  // For an html body the stored plain text has the tags removed and the entity decoded: "<p>Salt
  // &amp; wind</p>" is stored as "Salt & wind".
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE body_text = 'Salt & wind' AND meta = "
                  "'{\"a\":{\"b\":3,\"y\":2},\"z\":1}'"),
            1);

  // 40 characters pass, 41 fail.
  const std::string forty(40, 'x');
  // The forty-character tag is answered unchanged, which sets the upper bound of the tag length
  // check.
  EXPECT_EQ(create(R"({"kind":"thought","tags":[")" + forty + R"("]})")["tags"][0], forty);
  EXPECT_EQ(refuse(R"({"kind":"thought","tags":[")" + forty + R"(y"]})"),
            error_json("INVALID_INPUT", "tag too long: " + forty + "y"));
}

// Most cases carry two faults on purpose; the expected message names the one checked first, which
// pins down the order of the checks.
TEST_F(CreateEntry, RefusalsComeInTheirOrderAndWriteNothing) {
  // Seed an entry with a known request id, a trashed dream, a dream, a letter still sealed and a draft letter.
  const std::string kept = create(R"({"kind":"thought","clientRequestId":"kept-request-1"})")["id"];
  const std::string trashed = create(R"({"kind":"dream"})")["id"];
  // The second dream is trashed straight in SQL, so it can serve as a parent in the trash.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
  const std::string dream = create(R"({"kind":"dream"})")["id"];
  // The kept thought doubles as a parent of the wrong kind for a goal.
  const std::string thought = kept;
  // Its unlock time is one minute past the clock, so it stays sealed for every case below.
  const std::string sealed =
      create(R"({"kind":"letter","status":"sealed","unlockAt":)" + std::to_string(kStart + 60'000) + "}")["id"];
  // Both counts are taken after seeding and before the refusals, so any write by a refused call
  // shows up as a difference.
  const std::int64_t before = count("SELECT count(*) FROM entries");
  const std::int64_t outbox_before = count("SELECT count(*) FROM cloud_outbox");

  // now, past and future sit at kStart and one millisecond either side; an unlockAt equal to now
  // is refused, just like one in the past.
  const std::string now = std::to_string(kStart);
  const std::string past = std::to_string(kStart - 1);
  const std::string future = std::to_string(kStart + 1);
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"title":"x"})", error_json("INVALID_INPUT", "json: missing field `kind`")},
      {R"({"kind":"thought","colour":"red"})",
       error_json("INVALID_INPUT",
                  "json: unknown field `colour`, expected one of `kind`, `title`, `body`, `bodyFormat`, "
                  "`occurredAt`, `occurredPrecision`, `endedAt`, `mood`, `status`, `unlockAt`, `starred`, "
                  "`parentId`, `meta`, `tags`, `clientRequestId`")},
      {R"({"kind":"thought","occurredAt":3.0})",
       error_json("INVALID_INPUT", "json: invalid type: floating point `3.0`, expected i64")},
      {R"({"kind":"thought","meta":[]})", error_json("INVALID_INPUT", "json: invalid type: sequence, expected a map")},
      {R"(["thought"])",
       error_json("INVALID_INPUT", "json: invalid length 1, expected struct CreateEntryInput with 15 elements")},
      // The journal kind is refused before the request id is even looked at.
      {R"({"kind":"journal","clientRequestId":"kept-request-1"})",
       error_json("INVALID_INPUT", "use getOrCreateJournal for journal pages")},
      {R"({"kind":"holiday","clientRequestId":"short"})", error_json("INVALID_INPUT", "unknown kind: holiday")},
      {R"({"kind":"letter","clientRequestId":"short7c","occurredAt":1})",
       error_json("INVALID_INPUT", "clientRequestId must be 8–128 chars")},
      {R"({"kind":"thought","clientRequestId":")" + std::string(129, 'r') + R"("})",
       error_json("INVALID_INPUT", "clientRequestId must be 8–128 chars")},
      {R"({"kind":"letter","occurredAt":1,"bodyFormat":"rtf"})",
       error_json("INVALID_INPUT", "a letter's occurredAt is derived from unlockAt")},
      {R"({"kind":"letter","occurredPrecision":"day"})",
       error_json("INVALID_INPUT", "a letter's occurredAt is derived from unlockAt")},
      {R"({"kind":"thought","bodyFormat":"rtf","occurredPrecision":"week"})",
       error_json("INVALID_INPUT", "bad bodyFormat: rtf")},
      {R"({"kind":"thought","bodyFormat":"prosemirror","body":"{not json","occurredPrecision":"week"})",
       error_json("INVALID_INPUT", "prosemirror body is not valid JSON")},
      {R"({"kind":"thought","occurredPrecision":"week","mood":3})",
       error_json("INVALID_INPUT", "bad occurredPrecision: week")},
      {R"({"kind":"mood"})", error_json("INVALID_INPUT", "a mood entry needs mood 1..5")},
      {R"({"kind":"mood","mood":6})", error_json("INVALID_INPUT", "a mood entry needs mood 1..5")},
      {R"({"kind":"thought","mood":2})",
       error_json("INVALID_INPUT", "thought can't have mood (record a separate mood entry)")},
      {R"({"kind":"thought","status":"active"})", error_json("INVALID_INPUT", "thought has no status")},
      {R"({"kind":"goal","status":"Active"})",
       error_json("INVALID_INPUT", "status Some(\"Active\") not allowed for goal")},
      {R"({"kind":"thought","unlockAt":1})", error_json("INVALID_INPUT", "unlockAt is only for letters")},
      {R"({"kind":"letter","status":"sealed"})", error_json("INVALID_INPUT", "a sealed letter needs unlockAt")},
      {R"({"kind":"thought","endedAt":1})", error_json("INVALID_INPUT", "thought can't have endedAt")},
      {R"({"kind":"memory","occurredAt":10,"endedAt":9})",
       error_json("INVALID_INPUT", "endedAt must be \u2265 occurredAt")},
      {R"({"kind":"thought","parentId":")" + dream + R"("})",
       error_json("INVALID_INPUT", "thought can't have a parent")},
      {R"({"kind":"goal","parentId":"no-such-entry"})", error_json("NOT_FOUND", "parent no-such-entry")},
      {R"({"kind":"goal","parentId":")" + thought + R"("})",
       error_json("INVALID_INPUT", "a goal can only belong to a dream")},
      {R"({"kind":"goal","parentId":")" + trashed + R"("})", error_json("INVALID_INPUT", "parent is in the trash")},
      {R"({"kind":"reflection","parentId":")" + sealed + R"("})",
       error_json("INVALID_INPUT", "you can only reply to a letter after it has been unsealed")},
      {R"({"kind":"letter","status":"sealed","unlockAt":)" + now + R"(,"tags":[")" + std::string(41, 't') + R"("]})",
       error_json("INVALID_INPUT", "unlockAt must be in the future when sealing")},
      {R"({"kind":"letter","status":"sealed","unlockAt":)" + past + "}",
       error_json("INVALID_INPUT", "unlockAt must be in the future when sealing")},
  };
  // Each refusal is compared as exact JSON text, message wording included.
  for (const auto& c : cases) EXPECT_EQ(refuse(c.input), c.error) << c.input;

  EXPECT_EQ(count("SELECT count(*) FROM entries"), before);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), outbox_before);
  // The seeded entries had no tags, so any tag row here could only come from a refused call.
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);

  // One millisecond in the future seals.
  const OrderedJson letter = create(R"({"kind":"letter","status":"sealed","unlockAt":)" + future + "}");
  EXPECT_EQ(letter["status"], "sealed");
  // Shows that a letter's occurredAt is taken from unlockAt, not from the clock.
  EXPECT_EQ(letter["occurredAt"], kStart + 1);
  EXPECT_EQ(letter["occurredPrecision"], "day");
}

// Covers the allowed links: a goal under a dream, a mood under a journal page, and a reply under a
// letter once it is unsealed.
TEST_F(CreateEntry, ParentLinksThatTheRulesAllow) {
  const std::string dream = create(R"({"kind":"dream","title":"Sail"})")["id"];
  const OrderedJson goal = create(R"({"kind":"goal","parentId":")" + dream + R"("})");
  EXPECT_EQ(goal["parentId"], dream);
  // The dream read back through get_entry lists the goal as its only child.
  const OrderedJson parent = ok("get_entry", R"({"id":")" + dream + R"("})");
  ASSERT_EQ(parent["children"].size(), 1u);
  EXPECT_EQ(parent["children"][0]["id"], goal["id"]);

  // The journal page can only be made through get_or_create_journal, since create_entry refuses
  // the journal kind.
  const std::string page =
      ok("get_or_create_journal", R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})")["id"];
  EXPECT_EQ(create(R"({"kind":"mood","mood":4,"parentId":")" + page + R"("})")["parentId"], page);

  // A reply to a letter needs the letter unsealed: sealed, and its unlock time passed.
  const std::string letter =
      create(R"({"kind":"letter","status":"sealed","unlockAt":)" + std::to_string(kStart + 1000) + "}")["id"];
  // The same request text is sent twice, before and after the unlock time.
  const std::string reply = R"({"kind":"reflection","parentId":")" + letter + R"("})";
  EXPECT_EQ(refuse(reply), error_json("INVALID_INPUT", "you can only reply to a letter after it has been unsealed"));
  // Moving the clock 1000 ms brings it to exactly unlockAt, and the reply is then accepted, so
  // reaching the unlock time is enough.
  clock.advance(1000);
  EXPECT_EQ(create(reply)["parentId"], letter);
}

TEST_F(CreateEntry, TheSameRequestIdReplaysTheStoredEntry) {
  // Eight characters of two bytes each: characters are counted, not bytes.
  const OrderedJson first = create(R"({"kind":"thought","title":"first","clientRequestId":"éééééééé"})");
  // The clock moves and the row is edited and trashed in SQL, so a replay that rebuilt the entry
  // from the new input would show different values.
  clock.advance(5000);
  exec("UPDATE entries SET title = 'edited', deleted_at = " + std::to_string(kStart + 1) + " WHERE id = '" +
       first["id"].get<std::string>() + "'");
  // Every other field differs, and the entry was edited and trashed meanwhile: the stored entry comes back.
  const OrderedJson again = create(R"({"kind":"goal","title":"second","starred":true,"clientRequestId":"éééééééé"})");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["kind"], "thought");
  EXPECT_EQ(again["title"], "edited");
  EXPECT_EQ(again["deletedAt"], kStart + 1);
  // The replay added no row.
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);

  // Two calls started together: one row, both answers name it.
  std::promise<Answer> a;
  std::promise<Answer> b;
  auto a_answer = a.get_future();
  auto b_answer = b.get_future();
  const char* args = R"({"input":{"kind":"moment","clientRequestId":"together-0001"}})";
  dispatch_command(app, "create_entry", CallArgs{*parse_json(args), false},
                   Responder([&](Answer answer) { a.set_value(std::move(answer)); }));
  dispatch_command(app, "create_entry", CallArgs{*parse_json(args), false},
                   Responder([&](Answer answer) { b.set_value(std::move(answer)); }));
  const Answer first_answer = a_answer.get();
  const Answer second_answer = b_answer.get();
  // Both must resolve: the second call has to find the first row instead of failing on the shared
  // request id.
  ASSERT_TRUE(first_answer.resolved && second_answer.resolved) << first_answer.json << second_answer.json;
  EXPECT_EQ(OrderedJson::parse(first_answer.json)["id"], OrderedJson::parse(second_answer.json)["id"]);
  // Exactly one row holds this request id after both calls.
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE client_request_id = 'together-0001'"), 1);
}

// The first thought is created before push_ready is set and must leave no outbox row.
TEST_F(CreateEntry, OutboxOperationOnlyOnceTheJournalSyncs) {
  create(R"({"kind":"thought"})");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
  // Setting push_ready in cloud_checkpoint directly is what marks the journal as syncing here.
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string id = create(R"({"kind":"thought","title":"synced","tags":["a"]})")["id"];
  // The stored action is JSON; SQLite's ->> operator reads its opType and title.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + id +
                  "' AND action ->> '$.opType' = 'entry_create' AND action ->> '$.title' = 'synced'"),
            1);
  // Only the entry created after push_ready has an outbox row.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 1);
  // A replay writes nothing more.
  create(R"({"kind":"thought","clientRequestId":"replay-0001"})");
  // Two outbox rows in total: the synced thought and the first replay-0001 create; the second call
  // replays and writes none.
  create(R"({"kind":"thought","clientRequestId":"replay-0001"})");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 2);
}

}  // namespace
}  // namespace tw
