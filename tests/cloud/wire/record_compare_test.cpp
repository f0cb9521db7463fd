// Comparing records with queued local changes and with each other: JSON value equality (1 is not 1.0, member
// order ignored, a missing member is null), tags and plan steps in any order, shell mode of the first import.
#include "cloud/wire/record_compare.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/wire/record_writing.hpp"

namespace tw::wire {
namespace {

// The time passed to parse_record; the locked-letter cases set unlockAt one unit after it, so the
// letter is still locked at this time.
constexpr std::int64_t kNow = 1'800'000'000'000;
const std::string kId = "0190f3a0-0000-7000-8000-000000000001";
const std::string kStepA = "0190f3a0-0000-7000-8000-00000000005a";
const std::string kStepB = "0190f3a0-0000-7000-8000-00000000005b";

// Parses with kNow and expects an entry. On failure it records a failed expectation naming the
// error code and returns an empty Entry, so the case still runs to its end.
Entry read_entry(Json value) {
  auto record = parse_record(std::move(value), kNow);
  EXPECT_TRUE(record) << cloud_error_code_name(record.error().code);
  return record ? std::get<Entry>(std::move(*record)) : Entry{};
}

// A goal with two tags, two plan steps and a body.
Json goal_record() {
  // The cloud's record of the goal: revision 3 and updatedAt 20, step A at position 1 and not
  // done, and step B done at 5, at position 2.5.
  return Json::parse(R"({"recordType":"entry","id":")" + kId + R"(","kind":"goal","dimension":"future",
    "revision":3,"syncVersion":"0190f3a0-0000-7000-8000-0000000000ff","title":"Run","occurredAt":100,
    "occurredPrecision":"minute","status":"active","starred":false,"createdAt":10,"updatedAt":20,
    "sealedLocked":false,"payload":{"mode":"plaintext","body":"go","bodyFormat":"plain","meta":{"a":1,"b":[2]}},
    "tags":[{"displayName":"a"},{"displayName":"b","tagKey":"kb"}],
    "planSteps":[{"id":")" + kStepA + R"(","entryId":")" + kId + R"(","title":"one","doneAt":null,"position":1,
      "createdAt":1,"updatedAt":2},
      {"id":")" + kStepB + R"(","entryId":")" + kId + R"(","title":"two","doneAt":5,"position":2.5,
      "createdAt":1,"updatedAt":2}]})");
}

// The queued local change that the goal record shows: an entry snapshot as the journal queues it (local member
// set, meta members in another order, tags in the entry's order, steps without `dueAt` and `entryId`).
Json goal_action() {
  // Against the record it has revision 2 and updatedAt 19 instead of 3 and 20, tags as bare names,
  // step B with a later update time and step A with none, and meta members swapped. Outside shell
  // mode these still match; in shell mode the differing revision and update time make the first
  // shell case fail.
  return Json::parse(R"({"kind":"goal","revision":2,"title":"Run","occurredAt":100,"occurredPrecision":"minute",
    "endedAt":null,"localDate":null,"status":"active","starred":false,"parentId":null,
    "createdAt":10,"updatedAt":19,"deletedAt":null,
    "payload":{"meta":{"b":[2],"a":1},"bodyFormat":"plain","body":"go","mode":"plaintext"},
    "tags":["b","a"],
    "planSteps":[{"id":")" + kStepB + R"(","title":"two","doneAt":5,"position":2.5,"createdAt":1,"updatedAt":9},
                 {"id":")" + kStepA + R"(","title":"one","doneAt":null,"position":1.0,"createdAt":1}]})");
}

// Equality keeps the kind of number: 1 against 1.0 differs, while 1.0 against 1.00 agrees. -1
// never equals the largest unsigned 64-bit value, and 0 equals neither false nor null. Texts
// compare after escapes are decoded but without Unicode normalisation; arrays compare in order and
// by length; and an object member set to null differs from an absent one.
TEST(RecordCompare, JsonValueEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"0", "false", false},
      {"0", "null", false},
      {"\"1\"", "1", false},
      {"-1", "18446744073709551615", false},
      {"9223372036854775807", "9223372036854775807", true},
      {R"("é")", R"("\u00e9")", true},
      {R"("é")", R"("e\u0301")", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,null]", false},
      {R"({"a":1,"b":[1.5]})", R"({"b":[1.5],"a":1})", true},
      {R"({"a":1,"b":[1.5]})", R"({"b":[1.5],"a":1.0})", false},
      {R"({"a":null})", "{}", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1,"y":2}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Json a = Json::parse(c.a);
    const Json b = Json::parse(c.b);
    EXPECT_EQ(json_values_equal(a, b), c.equal);
    // Each pair is checked both ways, so the comparison must give the same answer whatever the
    // argument order.
    EXPECT_EQ(json_values_equal(b, a), c.equal);
  }
  // Built values hold signed integers, read ones unsigned: both are the same integers.
  EXPECT_TRUE(json_values_equal(Json(std::int64_t{7}), Json::parse("7")));
  EXPECT_FALSE(json_values_equal(Json(std::int64_t{7}), Json(7.0)));
  // Where one member is read, a missing one is null.
  EXPECT_TRUE(same_member(Json::parse(R"({"a":null})"), Json::object(), "a"));
  // A value that is not an object is read as lacking the member, so [1] and an empty object agree
  // on "a".
  EXPECT_TRUE(same_member(Json::parse("[1]"), Json::object(), "a"));
  EXPECT_FALSE(same_member(Json::parse(R"({"a":0})"), Json::object(), "a"));
}

// Each case edits fresh copies of the action and the record, then asks whether the parsed record
// shows the queued change, in normal or in shell mode.
TEST(RecordCompare, RecordMatchesQueuedAction) {
  using Edit = std::function<void(Json& action, Json& record)>;
  struct Case {
    const char* name;
    Edit edit;
    bool shell_mode;
    bool matches;
  };
  const auto none = [](Json&, Json&) {};
  // Worked outcomes: occurredAt 100.0 against 100 differs. An erased endedAt or parentId reads as
  // null and still matches, while a member the record lacks, such as mood 2, differs. Tags match
  // as a case-sensitive set of texts with non-texts skipped, and an integer step position 1
  // differs from the record's step read as 1.0. In shell mode, revision and update time must
  // agree, field changes still count, and a record with a body matches only when it is a locked
  // letter.
  const Case cases[] = {
      {"the change as the cloud shows it", none, false, true},
      {"another title", [](Json& a, Json&) { a["title"] = "Walk"; }, false, false},
      {"a time given as a double", [](Json& a, Json&) { a["occurredAt"] = 100.0; }, false, false},
      {"absent members read as null", [](Json& a, Json&) { a.erase("endedAt"); a.erase("parentId"); }, false, true},
      {"a member the record lacks", [](Json& a, Json&) { a["mood"] = 2; }, false, false},
      {"trashed on one side only", [](Json& a, Json&) { a["deletedAt"] = 40; }, false, false},
      {"other body", [](Json& a, Json&) { a["payload"]["body"] = "stop"; }, false, false},
      {"a meta member more", [](Json& a, Json&) { a["payload"]["meta"]["c"] = nullptr; }, false, false},
      {"meta number 1.0 for 1", [](Json& a, Json&) { a["payload"]["meta"]["a"] = 1.0; }, false, false},
      {"no payload", [](Json& a, Json&) { a.erase("payload"); }, false, false},
      {"tags as a set", [](Json& a, Json&) { a["tags"] = {"a", "b"}; }, false, true},
      {"one tag less", [](Json& a, Json&) { a["tags"] = {"b"}; }, false, false},
      {"a tag in other case", [](Json& a, Json&) { a["tags"] = {"B", "a"}; }, false, false},
      {"non-text tags are skipped", [](Json& a, Json&) { a["tags"] = {"b", 1, "a"}; }, false, true},
      {"no tags against two", [](Json& a, Json&) { a.erase("tags"); }, false, false},
      {"a step position 1 against 1.0", [](Json& a, Json&) { a["planSteps"][1]["position"] = 1; }, false, false},
      {"a step done elsewhere", [](Json& a, Json&) { a["planSteps"][1]["doneAt"] = 6; }, false, false},
      {"one step less", [](Json& a, Json&) { a["planSteps"].erase(0); }, false, false},
      {"the same step twice", [](Json& a, Json&) { a["planSteps"][0] = a["planSteps"][1]; }, false, true},
      {"no steps against two", [](Json& a, Json&) { a.erase("planSteps"); }, false, false},
      {"no steps against none",
       [](Json& a, Json& r) {
         a.erase("planSteps");
         r["planSteps"] = Json::array();
       },
       false, true},
      {"a locked letter never shows a change",
       [](Json& a, Json& r) {
         for (Json* v : {&a, &r}) {
           (*v)["kind"] = "letter";
           (*v)["status"] = "sealed";
           (*v)["unlockAt"] = kNow + 1;
         }
         r["planSteps"] = Json::array();
       },
       false, false},
      // Shell mode: fields and the three tokens count; the record must carry no body unless it is locked.
      {"shell: tokens differ", none, true, false},
      {"shell: tokens agree, record has a body",
       [](Json& a, Json&) {
         a["revision"] = 3;
         a["updatedAt"] = 20;
       },
       true, false},
      {"shell: tokens agree, record has no body",
       [](Json& a, Json& r) {
         a["revision"] = 3;
         a["updatedAt"] = 20;
         a["tags"] = Json::array();
         r["payload"] = {{"mode", "plaintext"}, {"body", ""}, {"bodyFormat", "plain"}, {"meta", Json::object()}};
       },
       true, true},
      {"shell: a locked letter whose tokens agree",
       [](Json& a, Json& r) {
         for (Json* v : {&a, &r}) {
           (*v)["kind"] = "letter";
           (*v)["status"] = "sealed";
           (*v)["unlockAt"] = kNow + 1;
         }
         r["planSteps"] = Json::array();
         a["revision"] = 3;
         a["updatedAt"] = 20;
       },
       true, true},
      {"shell: fields still count",
       [](Json& a, Json&) {
         a["revision"] = 3;
         a["updatedAt"] = 20;
         a["starred"] = true;
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json action = goal_action();
    Json record = goal_record();
    // The record is edited before it is parsed, so its changes go through parse_record the way
    // cloud data does.
    c.edit(action, record);
    const Entry entry = read_entry(std::move(record));
    EXPECT_EQ(record_matches_action(action, entry, c.shell_mode), c.matches);
  }
}

// Plan steps are compared with their owner and update time ignored, but every other member, dueAt
// included, must agree; an empty list matches a value that has no steps.
TEST(RecordCompare, PlanStepsTextsAndAttachments) {
  // Built by reading the goal record and writing the entry back out, so the steps compared are the
  // ones parse_record kept.
  const Json value = entry_to_value(read_entry(goal_record()));
  const std::vector<Json> steps = goal_action()["planSteps"].get<std::vector<Json>>();
  EXPECT_TRUE(same_plan_steps(steps, value));
  EXPECT_TRUE(same_plan_steps({}, Json::object()));
  EXPECT_FALSE(same_plan_steps(steps, Json::object()));
  std::vector<Json> moved = steps;
  moved[0]["entryId"] = "elsewhere";  // neither the owner nor the update time counts
  moved[0]["updatedAt"] = 99;
  EXPECT_TRUE(same_plan_steps(moved, value));
  moved[0]["dueAt"] = 3;
  EXPECT_FALSE(same_plan_steps(moved, value));

  const std::vector<std::string> ab{"a", "b"};
  const std::vector<std::string> ax{"a", "x"};
  // With a third argument of 1, "a","b" and "a","x" count as the same; with 2 they do not, and a
  // one-item list does not match at 2.
  EXPECT_TRUE(same_texts(ab, ax, 1));
  EXPECT_FALSE(same_texts(ab, ax, 2));
  EXPECT_FALSE(same_texts(ab, std::vector<std::string>{"a"}, 2));
  EXPECT_TRUE(same_texts({}, {}, 0));
  const Json mixed = Json::parse(R"(["a",1,null,"b",{"c":"d"}])");
  // Only text items are kept, in their order; a null pointer or a non-array gives an empty list.
  EXPECT_EQ(collect_text_values(&mixed), ab);
  EXPECT_TRUE(collect_text_values(nullptr).empty());
  const Json not_array = "a";
  EXPECT_TRUE(collect_text_values(&not_array).empty());

  // width, height and clientRequestId are left out here, so setting width to 0 or the request id
  // to "" gives a value that differs from the one read.
  const Remote remote = *read_remote_attachment(Json::parse(R"({"id":"a1","entryId":")" + kId + R"(",
    "blobId":"0190f3a0-0000-7000-8000-0000000000b1","objectKey":"u/a","sha256":"ab","codec":"plain",
    "blobState":"available","kind":"image","originalName":"a.png","mime":"image/png","sizeBytes":12,
    "caption":"","position":3,"createdAt":5})"));
  using Change = std::function<void(Remote&)>;
  // Each change alters one field; blob_id[15] ^= 1 flips the lowest bit of the id's last byte.
  const std::pair<const char*, Change> changes[] = {
      {"blob", [](Remote& r) { r.blob_id[15] ^= 1; }},
      {"object key", [](Remote& r) { r.object_key = "u/b"; }},
      {"state", [](Remote& r) { r.blob_state = "pending"; }},
      {"position", [](Remote& r) { r.position = 3.5; }},
      {"width", [](Remote& r) { r.width = 0; }},
      {"client request id", [](Remote& r) { r.client_request_id = ""; }},
  };
  // An empty list never matches.
  EXPECT_FALSE(same_remote({}, remote));
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Remote other = remote;
    change(other);
    EXPECT_FALSE(same_remote(std::vector<Remote>{other}, remote));
    // A list matches once any element equals the attachment, whatever else it holds.
    EXPECT_TRUE(same_remote(std::vector<Remote>{other, remote}, remote));
  }
}

}  // namespace
}  // namespace tw::wire
