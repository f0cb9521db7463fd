/*
 * Exercises parse_record, which reads one sync-service JSON record into an Entry or a Tombstone
 * against the clock value kNow, or refuses it with a CloudError. The builders attachment, step,
 * entry_of and sealed_letter produce valid records. Most cases change one member of such a record,
 * so a refusal traces back to a single rule. Further tests cover the nesting limit, how tags are
 * normalised, how still-sealed letters lose their content, withhold_sealed_letter's in-place edit
 * of raw JSON, and parse_remote_attachment's strict reading of stored attachment text. Errors are
 * compared as whole cloud_error values, which pins both the code and the message.
 */
#include "cloud/wire/wire_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/wire/remote_attachment.hpp"

namespace tw::wire {

// Lets gtest print a Tag in failure output as name/key, showing "(no key)" when tag_key is empty.
// It has to sit in tw::wire so that argument-dependent lookup finds it.
void PrintTo(const Tag& tag, std::ostream* out) { *out << tag.display_name << "/" << tag.tag_key.value_or("(no key)"); }

namespace {

using enum CloudErrorCode;
using Mutation = std::function<void(Json&)>;

// The one clock value every parse in this file uses. Sealed-letter cases place unlockAt relative
// to it: kNow + 1 is still sealed and kNow is open.
constexpr std::int64_t kNow = 1'800'000'000'000;
// Ids are canonical lower-case UUIDs. kId and kOther differ so that cases can point parentId,
// entryId or a step at a foreign entry.
const std::string kId = "0190f3a0-0000-7000-8000-000000000001";
const std::string kOther = "0190f3a0-0000-7000-8000-000000000002";
const std::string kVersion = "0190f3a0-0000-7000-8000-0000000000ff";
const std::string kStep = "0190f3a0-0000-7000-8000-00000000005a";
const std::string kAttachment = "0190f3a0-0000-7000-8000-0000000000a1";

// Builds one attachment of entry_id. Its blobId is given upper-case and in braces, yet the reader
// accepts it and normalises it. Entry ids in that form are refused. height null exercises an
// optional member, and the integer position 3 reads back as 3.0.
Json attachment(const std::string& id = kAttachment, const std::string& entry_id = kId) {
  return Json::parse(R"({"id":")" + id + R"(","entryId":")" + entry_id + R"(",
    "blobId":"{0190F3A0-0000-7000-8000-0000000000B1}","objectKey":"user/x/attachments/y","sha256":"ab",
    "codec":"plain","blobState":"available","kind":"image","originalName":"a.png","mime":"image/png",
    "sizeBytes":12,"width":3,"height":null,"caption":"","position":3,"createdAt":5})");
}

// Builds one plan step, by default belonging to entry_of's entry. Its doneAt is null and the
// integer position 1 reads back as 1.0.
Json step(const std::string& id = kStep, const std::string& entry_id = kId) {
  return Json::parse(R"({"id":")" + id + R"(","entryId":")" + entry_id +
                     R"(","title":"t","doneAt":null,"position":1,"createdAt":1,"updatedAt":2})");
}

// A valid entry of `kind`: the members that kind needs and none it may not carry.
Json entry_of(const std::string& kind) {
  Json entry = {
      {"recordType", "entry"},   {"id", kId},
      {"kind", kind},            {"dimension", "past"},
      {"revision", 1},           {"syncVersion", kVersion},
      {"title", "T"},            {"occurredAt", 100},
      {"occurredPrecision", "day"}, {"starred", false},
      {"createdAt", 10},         {"updatedAt", 10},
      {"sealedLocked", false},   {"tags", Json::array()},
      {"planSteps", Json::array()},
      {"payload", {{"mode", "plaintext"}, {"body", "<p>Hi</p><p>there</p>"}, {"bodyFormat", "html"},
                   {"meta", {{"b", 1}, {"a", {1, "x"}}}}}},
  };
  if (kind == "journal") entry["localDate"] = "2026-03-01";
  if (kind == "mood") entry["mood"] = 3;
  // goal and dream need a status. A letter gets draft so that it is not sealed and needs no
  // unlockAt.
  if (kind == "goal" || kind == "dream") entry["status"] = "active";
  if (kind == "letter") entry["status"] = "draft";
  return entry;
}

// Builds a sealed letter with one tag and one attachment, so withholding has content to strip.
// sealedLocked stays false here; whether the letter is still locked depends only on unlock_at
// against kNow.
Json sealed_letter(std::int64_t unlock_at) {
  Json letter = entry_of("letter");
  letter["status"] = "sealed";
  letter["unlockAt"] = unlock_at;
  letter["tags"] = {{{"displayName", "secret"}}};
  letter["attachments"] = {attachment()};
  return letter;
}

// Parses at kNow and records a non-fatal failure naming the error code. The streamed message is
// only evaluated on failure, so error() is never read from a success. A refused or non-Entry
// result returns a default Entry, so the caller's own checks fail instead of crashing.
Entry read_entry_ok(Json value) {
  auto record = parse_record(std::move(value), kNow);
  EXPECT_TRUE(record) << cloud_error_code_name(record.error().code);
  if (!record || !std::holds_alternative<Entry>(*record)) return {};
  return std::get<Entry>(std::move(*record));
}

// Member order does not matter: recordType comes last here, and the unknown futureMember is
// ignored rather than refused.
TEST(WireRecords, ReadsAnEntryWithTheTagAnywhereAndUnknownMembersIgnored) {
  // recordType last, an unknown member, step position as an integer.
  auto value = parse_json(R"({"id":")" + kId + R"(","kind":"goal","dimension":"future","revision":7,
    "syncVersion":")" + kVersion + R"(","title":"Run","occurredAt":100,"occurredPrecision":"minute",
    "endedAt":100,"status":"done","starred":true,"parentId":")" + kOther + R"(",
    "clientRequestId":"12345678","createdAt":1,"updatedAt":2,"deletedAt":null,"sealedLocked":false,
    "payload":{"mode":"plaintext","body":"<p>a</p><p>b</p>","bodyFormat":"html","meta":{"z":null,"a":1}},
    "tags":[{"displayName":" Work ","tagKey":"k-work"},{"displayName":"home","tagKey":"k-home"}],
    "planSteps":[)" + json_text(step()) + R"(],"attachments":[)" + json_text(attachment()) + R"(],
    "futureMember":{"x":1},"recordType":"entry"})");
  ASSERT_TRUE(value);
  const Entry entry = read_entry_ok(std::move(*value));
  EXPECT_EQ(entry.id, kId);
  EXPECT_EQ(entry.revision, 7);
  EXPECT_EQ(entry.ended_at, 100);
  EXPECT_EQ(entry.status, "done");
  EXPECT_TRUE(entry.starred);
  EXPECT_EQ(entry.parent_id, kOther);
  EXPECT_FALSE(entry.deleted_at);
  // search_text comes from the HTML body with markup removed and each paragraph on its own line:
  // "<p>a</p><p>b</p>" gives "a\nb".
  EXPECT_EQ(entry.search_text, "a\nb");
  ASSERT_TRUE(entry.payload);
  // JSON equality ignores member order, so this checks that meta keeps both members, including the
  // null one, and nothing else.
  EXPECT_EQ(std::get<Plaintext>(*entry.payload).meta, Json::parse(R"({"a":1,"z":null})"));
  // Tags come back trimmed (" Work " becomes "Work") and ordered with "Work" ahead of "home", each
  // keeping its key.
  EXPECT_EQ(entry.tags, (std::vector<Tag>{{"Work", "k-work"}, {"home", "k-home"}}));
  ASSERT_EQ(entry.plan_steps.size(), 1u);
  EXPECT_EQ(entry.plan_steps[0].position, 1.0);
  EXPECT_FALSE(entry.plan_steps[0].done_at);
  ASSERT_EQ(entry.attachments.size(), 1u);
  // The braced upper-case blobId equals the parsed lower-case UUID, so the two spellings normalise
  // to one value.
  EXPECT_EQ(entry.attachments[0].blob_id, parse_uuid("0190f3a0-0000-7000-8000-0000000000b1"));
  EXPECT_EQ(entry.attachments[0].width, 3);
  EXPECT_FALSE(entry.attachments[0].height);
  EXPECT_EQ(entry.attachments[0].position, 3.0);
  EXPECT_TRUE(entry.carries_attachments);
}

// Each case starts from entry_of(kind), applies its change and expects either a read Entry or
// exactly one error value.
TEST(WireRecords, EntryRulesAndMemberTypes) {
  struct Case {
    const char* name;
    std::string kind;
    Mutation change;
    // Empty means the record must read as an Entry.
    std::optional<CloudErrorCode> error;  // none: the record reads
  };
  // These helpers build Mutations: set overwrites a member, drop erases it, and both applies a and
  // then b to the same record.
  const auto set = [](const char* key, Json value) { return [=](Json& v) { v[key] = value; }; };
  const auto drop = [](const char* key) { return [=](Json& v) { v.erase(key); }; };
  const auto both = [](Mutation a, Mutation b) { return [=](Json& v) { a(v), b(v); }; };
  // Tag names may have 40 characters after trimming: " " + forty + " " is accepted and forty + "y"
  // is refused.
  const std::string forty(40, 'x');
  // Notable rows: integers must be JSON integers (1.0 and "1" fail), and clientRequestId length
  // counts characters, so eight CJK characters pass while seven ASCII characters fail. An e2ee
  // payload yields E2eeRequired only after the member rules pass. A broken time order or a missing
  // sealedLocked still gives CloudReplyUnreadable, but a step of another entry does not stop
  // E2eeRequired.
  const Case cases[] = {
      {"every kind's minimal entry", "memory", [](Json&) {}, {}},
      {"a journal entry", "journal", [](Json&) {}, {}},
      {"a mood entry", "mood", [](Json&) {}, {}},
      {"a letter", "letter", [](Json&) {}, {}},
      // The tag.
      {"unknown recordType", "memory", set("recordType", "draft"), CloudReplyUnreadable},
      {"missing recordType", "memory", drop("recordType"), CloudReplyUnreadable},
      {"recordType not a text", "memory", set("recordType", 1), CloudReplyUnreadable},
      {"recordType null", "memory", set("recordType", nullptr), CloudReplyUnreadable},
      // Types: no conversions, integers within 64 bits, null only for optional members.
      {"revision 0", "memory", set("revision", 0), CloudReplyUnreadable},
      {"revision 1.0", "memory", set("revision", 1.0), CloudReplyUnreadable},
      {"revision as text", "memory", set("revision", "1"), CloudReplyUnreadable},
      {"revision above 2^63-1", "memory", set("revision", 9223372036854775808ull), CloudReplyUnreadable},
      {"starred as 0", "memory", set("starred", 0), CloudReplyUnreadable},
      {"a required text null", "memory", set("title", nullptr), CloudReplyUnreadable},
      {"a required text missing", "memory", drop("dimension"), CloudReplyUnreadable},
      {"an optional member null", "memory", set("deletedAt", nullptr), {}},
      {"deletedAt as text", "memory", set("deletedAt", "5"), CloudReplyUnreadable},
      {"tags missing", "memory", drop("tags"), CloudReplyUnreadable},
      {"tags null", "memory", set("tags", nullptr), CloudReplyUnreadable},
      {"attachments missing reads as none", "memory", drop("attachments"), {}},
      {"attachments null", "memory", set("attachments", nullptr), CloudReplyUnreadable},
      {"a tag that is not an object", "memory", set("tags", Json::array({"x"})), CloudReplyUnreadable},
      // Ids: canonical UUIDs only.
      {"upper-case id", "memory", set("id", "0190F3A0-0000-7000-8000-000000000001"), CloudReplyUnreadable},
      {"id without hyphens", "memory", set("id", "0190f3a0000070008000000000000001"), CloudReplyUnreadable},
      {"nil id", "memory", set("id", "00000000-0000-0000-0000-000000000000"), CloudReplyUnreadable},
      {"id in braces", "memory", set("id", "{" + kId + "}"), CloudReplyUnreadable},
      {"syncVersion not canonical", "memory", set("syncVersion", "v1"), CloudReplyUnreadable},
      {"parentId is the id", "memory", set("parentId", kId), CloudReplyUnreadable},
      {"parentId upper-case", "memory", set("parentId", "0190F3A0-0000-7000-8000-000000000002"), CloudReplyUnreadable},
      // Times.
      {"updatedAt before createdAt", "memory", set("updatedAt", 9), CloudReplyUnreadable},
      {"endedAt before occurredAt", "memory", set("endedAt", 99), CloudReplyUnreadable},
      {"occurredPrecision week", "memory", set("occurredPrecision", "week"), CloudReplyUnreadable},
      // Per kind.
      {"journal without localDate", "journal", drop("localDate"), CloudReplyUnreadable},
      {"localDate on another kind", "memory", set("localDate", "2026-03-01"), CloudReplyUnreadable},
      {"localDate not a day", "journal", set("localDate", "2026-02-30"), CloudReplyUnreadable},
      {"localDate with a non-ASCII digit", "journal", set("localDate", "2026-03-０1"), CloudReplyUnreadable},
      {"mood 6", "mood", set("mood", 6), CloudReplyUnreadable},
      {"mood 0", "mood", set("mood", 0), CloudReplyUnreadable},
      {"mood without mood", "mood", drop("mood"), CloudReplyUnreadable},
      {"mood on another kind", "memory", set("mood", 3), CloudReplyUnreadable},
      {"dream sealed", "dream", set("status", "sealed"), CloudReplyUnreadable},
      {"memory with a status", "memory", set("status", "active"), CloudReplyUnreadable},
      {"letter without status", "letter", drop("status"), CloudReplyUnreadable},
      {"goal without status", "goal", drop("status"), CloudReplyUnreadable},
      {"sealed letter without unlockAt", "letter", set("status", "sealed"), CloudReplyUnreadable},
      {"unlockAt on a goal", "goal", set("unlockAt", kNow - 1), CloudReplyUnreadable},
      {"openedAt on a memory", "memory", set("openedAt", 5), CloudReplyUnreadable},
      {"openedAt on a letter", "letter", set("openedAt", 5), {}},
      {"sealedLocked with a draft status", "letter", set("sealedLocked", true), CloudReplyUnreadable},
      {"clientRequestId of 7", "memory", set("clientRequestId", "1234567"), CloudReplyUnreadable},
      {"clientRequestId of 8 characters", "memory", set("clientRequestId", "日記日記日記日記"), {}},
      {"clientRequestId of 129", "memory", set("clientRequestId", std::string(129, 'c')), CloudReplyUnreadable},
      // Plan steps.
      {"a goal with a step", "goal", set("planSteps", {step()}), {}},
      {"a step at 1.5", "goal", set("planSteps", {[] { Json s = step(); s["position"] = 1.5; return s; }()}), {}},
      {"steps on a dream", "dream", set("planSteps", {step()}), CloudReplyUnreadable},
      {"a step of another entry", "goal", set("planSteps", {step(kStep, kOther)}), CloudReplyUnreadable},
      {"two steps with one id", "goal", set("planSteps", {step(), step()}), CloudReplyUnreadable},
      {"a step id not canonical", "goal", set("planSteps", {step("s1")}), CloudReplyUnreadable},
      {"a step without title", "goal", set("planSteps", {[] { Json s = step(); s.erase("title"); return s; }()}),
       CloudReplyUnreadable},
      // Attachments.
      {"an attachment of another entry", "memory", set("attachments", {attachment(kAttachment, kOther)}),
       CloudReplyUnreadable},
      {"two attachments with one id", "memory", set("attachments", {attachment(), attachment()}),
       CloudReplyUnreadable},
      {"an attachment id not canonical", "memory", set("attachments", {attachment("a1")}), CloudReplyUnreadable},
      {"an attachment without caption", "memory",
       set("attachments", {[] { Json a = attachment(); a.erase("caption"); return a; }()}), CloudReplyUnreadable},
      {"an attachment of 2^63 bytes", "memory",
       set("attachments", {[] { Json a = attachment(); a["sizeBytes"] = 9223372036854775808ull; return a; }()}),
       CloudReplyUnreadable},
      {"an attachment with a bad blobId", "memory",
       set("attachments", {[] { Json a = attachment(); a["blobId"] = "blob"; return a; }()}), CloudReplyUnreadable},
      // Payload.
      {"no payload on an open entry", "memory", drop("payload"), CloudReplyUnreadable},
      {"payload null on an open entry", "memory", set("payload", nullptr), CloudReplyUnreadable},
      {"unknown mode", "memory", set("payload", {{"mode", "zip"}}), CloudReplyUnreadable},
      {"bodyFormat rtf", "memory", set("payload", {{"mode", "plaintext"}, {"body", ""}, {"bodyFormat", "rtf"},
                                                   {"meta", Json::object()}}),
       CloudReplyUnreadable},
      {"meta not an object", "memory", set("payload", {{"mode", "plaintext"}, {"body", ""}, {"bodyFormat", "plain"},
                                                       {"meta", Json::array()}}),
       CloudReplyUnreadable},
      {"prosemirror body that is no document", "memory",
       set("payload", {{"mode", "plaintext"}, {"body", "[]"}, {"bodyFormat", "prosemirror"}, {"meta", Json::object()}}),
       CloudReplyUnreadable},
      {"e2ee payload", "memory", set("payload", {{"mode", "e2ee"}, {"ciphertext", 1}}), E2eeRequired},
      {"e2ee payload with a broken member rule", "memory",
       both(set("payload", {{"mode", "e2ee"}}), set("updatedAt", 9)), CloudReplyUnreadable},
      {"e2ee payload with a step of another entry", "goal",
       both(set("payload", {{"mode", "e2ee"}}), set("planSteps", {step(kStep, kOther)})), E2eeRequired},
      {"e2ee payload without sealedLocked", "memory",
       both(set("payload", {{"mode", "e2ee"}}), drop("sealedLocked")), CloudReplyUnreadable},
      // Tags.
      {"a tag name of 40 characters", "memory", set("tags", {{{"displayName", " " + forty + " "}}}), {}},
      {"a tag name of 41 characters", "memory", set("tags", {{{"displayName", forty + "y"}}}), CloudReplyUnreadable},
      {"a tag without displayName", "memory", set("tags", {{{"tagKey", "k"}}}), CloudReplyUnreadable},
  };
  // Every case gets a fresh record, so no change leaks into the next one.
  for (const Case& c : cases) {
    Json value = entry_of(c.kind);
    c.change(value);
    auto record = parse_record(std::move(value), kNow);
    if (!c.error) {
      // The code name is streamed only when the record was refused, so error() is read only in
      // that case.
      EXPECT_TRUE(record) << c.name << ": " << cloud_error_code_name(record.error().code);
      EXPECT_TRUE(record && std::holds_alternative<Entry>(*record)) << c.name;
    } else {
      // ASSERT stops at the first unexpected success, before error() would be read from a value
      // that holds none.
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error(), cloud_error(*c.error)) << c.name;
    }
  }
  // Pins the exact user-facing texts of both codes, since the case table compares whole error
  // values.
  EXPECT_EQ(cloud_error(CloudReplyUnreadable).message, "无法读取云端响应，请稍后重试。");
  EXPECT_EQ(cloud_error(E2eeRequired).message, "当前账号要求端到端加密，此版本暂不支持。");
}

// Non-object JSON is refused. A tombstone needs an integer purgedAt that is not before deletedAt,
// and a canonical id.
TEST(WireRecords, NonObjectsAndTombstones) {
  // Left open with a trailing comma; each case appends its own time members and the closing brace.
  const std::string tombstone = R"({"recordType":"tombstone","id":")" + kId + R"(","kind":"memory",)";
  const std::pair<std::string, bool> cases[] = {
      {"[]", false},
      {"\"entry\"", false},
      {"null", false},
      {tombstone + R"("deletedAt":5,"purgedAt":5})", true},
      {tombstone + R"("deletedAt":5,"purgedAt":4})", false},
      {tombstone + R"("deletedAt":5})", false},
      {tombstone + R"("deletedAt":5,"purgedAt":6.0})", false},
      {R"({"recordType":"tombstone","id":"0190F3A0-0000-7000-8000-000000000001","kind":"memory",)"
       R"("deletedAt":5,"purgedAt":5})",
       false},
      // A tombstone needs no sealedLocked; members of an entry are ignored on it.
      {tombstone + R"("deletedAt":5,"purgedAt":9,"sealedLocked":"x","payload":7})", true},
  };
  for (const auto& [text, valid] : cases) {
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    auto record = parse_record(std::move(*value), kNow);
    // Every invalid case must fail with CloudReplyUnreadable; the remaining cases are then read as
    // tombstones.
    ASSERT_EQ(record.has_value(), valid) << text;
    if (!valid) {
      EXPECT_EQ(record.error().code, CloudReplyUnreadable) << text;
      continue;
    }
    // std::get throws if the record came back as an Entry, which fails the test.
    const auto& read = std::get<Tombstone>(*record);
    EXPECT_EQ(read.id, kId);
    EXPECT_EQ(read.kind, "memory");
    EXPECT_EQ(read.deleted_at, 5);
  }
}

// The record must be accepted at exactly kMaxJsonDepth levels and refused at one level more.
TEST(WireRecords, NestingIsLimitedLikeTheJournalsOwnParser) {
  // The record is one level, its payload two, its meta three; the arrays inside make up the rest.
  const auto record_of_depth = [](std::size_t depth) {
    Json nested = Json::array();
    for (std::size_t level = 4; level < depth; ++level) {
      Json outer = Json::array();
      outer.push_back(std::move(nested));
      nested = std::move(outer);
    }
    Json value = entry_of("memory");
    value["payload"]["meta"]["deep"] = std::move(nested);
    return value;
  };
  EXPECT_TRUE(parse_record(record_of_depth(kMaxJsonDepth), kNow));
  const auto too_deep = parse_record(record_of_depth(kMaxJsonDepth + 1), kNow);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().code, CloudReplyUnreadable);
}

// Names are trimmed and sorted. Duplicates that differ only in case, and blank names, are dropped.
// Once any tag is dropped, every surviving tag loses its key.
TEST(WireRecords, TagsComeBackNormalisedKeepingTheirKeysOnlyWhenNoneWasDropped) {
  struct Case {
    Json tags;
    std::vector<Tag> expected;
  };
  // Row two keeps the first spelling, "Work", and drops both keys. Row three drops the blank name
  // and strips "a"'s key. Row four reads a missing key and a null key alike, and places "A" before
  // "b".
  const Case cases[] = {
      {Json::parse(R"([{"displayName":"home","tagKey":"h"},{"displayName":" Work ","tagKey":"w"}])"),
       {{"Work", "w"}, {"home", "h"}}},
      {Json::parse(R"([{"displayName":"Work","tagKey":"w1"},{"displayName":"work","tagKey":"w2"}])"), {{"Work", {}}}},
      {Json::parse(R"([{"displayName":"a","tagKey":"k"},{"displayName":"  ","tagKey":"blank"}])"), {{"a", {}}}},
      {Json::parse(R"([{"displayName":"b"},{"displayName":"A","tagKey":null}])"), {{"A", {}}, {"b", {}}}},
  };
  for (const Case& c : cases) {
    Json value = entry_of("memory");
    value["tags"] = c.tags;
    EXPECT_EQ(read_entry_ok(std::move(value)).tags, c.expected) << c.tags.dump();
  }
}

// A still-sealed letter arrives with sealed_locked set and its payload, tags, steps, attachments
// and search text cleared.
TEST(WireRecords, StillSealedLettersArriveWithoutTheirContent) {
  struct Case {
    const char* name;
    Json value;
    bool withheld;
  };
  // unlockAt is already past, but the service's sealedLocked true still withholds the content. The
  // added step shows that steps are cleared too.
  Json locked = sealed_letter(kNow - 1000);  // the service says locked, whatever the clock
  locked["sealedLocked"] = true;
  locked["planSteps"] = {step()};
  // The service may omit tags, attachments and payload on a locked letter. The reader fills them
  // in as empty instead of refusing, although a missing tags member is refused elsewhere.
  Json locked_without_content = sealed_letter(kNow + 5);
  locked_without_content.erase("tags");
  locked_without_content.erase("attachments");
  locked_without_content.erase("payload");
  // The boundary: unlockAt of kNow + 1 is withheld, while kNow itself counts as opened.
  const Case cases[] = {
      {"locked by the service", locked, true},
      {"unlocks one millisecond after now", sealed_letter(kNow + 1), true},
      {"unlocks now", sealed_letter(kNow), false},
      {"absent members are filled in", locked_without_content, true},
  };
  for (const Case& c : cases) {
    const Entry entry = read_entry_ok(c.value);
    // sealed_locked on the Entry reflects the outcome of withholding, not the false value
    // sealed_letter put on the wire.
    EXPECT_EQ(entry.sealed_locked, c.withheld) << c.name;
    EXPECT_EQ(entry.status, "sealed") << c.name;
    EXPECT_EQ(entry.unlock_at, c.value["unlockAt"].get<std::int64_t>()) << c.name;
    if (c.withheld) {
      EXPECT_FALSE(entry.payload) << c.name;
      EXPECT_TRUE(entry.tags.empty() && entry.plan_steps.empty() && entry.attachments.empty()) << c.name;
      EXPECT_EQ(entry.search_text, "") << c.name;
      EXPECT_FALSE(entry.carries_attachments) << c.name;
    } else {
      EXPECT_TRUE(entry.payload) << c.name;
      // The body "<p>Hi</p><p>there</p>" yields two lines.
      EXPECT_EQ(entry.search_text, "Hi\nthere") << c.name;
      EXPECT_EQ(entry.tags.size(), 1u) << c.name;
      EXPECT_TRUE(entry.carries_attachments) << c.name;
    }
  }
}

// withhold_sealed_letter edits raw JSON in place. It only touches an entry whose recordType is
// exactly "entry", whose status is exactly "sealed" and whose unlockAt is a 64-bit integer after
// now; it leaves everything else alone.
TEST(WireRecords, WithholdingEditsOnlyStillSealedEntryObjects) {
  struct Case {
    const char* name;
    Json value;
    bool changes;
    bool fails = false;
  };
  // Takes the value by copy, so the shared sealed record stays unmodified for later cases.
  const auto with = [](Json value, const char* key, Json member) {
    value[key] = std::move(member);
    return value;
  };
  const Json sealed = sealed_letter(kNow + 1);
  // Carries sealedLocked and a payload to show that a tombstone is never edited.
  const Json tombstone = {{"recordType", "tombstone"}, {"sealedLocked", true}, {"payload", "p"}};
  // The last two rows need a boolean sealedLocked and expect failure. The others succeed whether
  // or not they edit anything.
  const Case cases[] = {
      {"a still-sealed letter", sealed, true},
      {"unlockAt as a fraction", with(sealed, "unlockAt", 1.9e12), false},
      {"unlockAt above 2^63-1", with(sealed, "unlockAt", 9223372036854775808ull), false},
      {"status not exactly sealed", with(sealed, "status", "Sealed"), false},
      {"recordType other than entry", with(sealed, "recordType", "Entry"), false},
      {"a tombstone", tombstone, false},
      {"not an object", Json::array({1}), false},
      {"sealedLocked missing", [&] { Json v = sealed; v.erase("sealedLocked"); return v; }(), false, true},
      {"sealedLocked as text", with(sealed, "sealedLocked", "true"), false, true},
  };
  for (const Case& c : cases) {
    Json value = c.value;
    const auto result = withhold_sealed_letter(value, kNow);
    // Success is expected exactly when fails is false, and every failure carries
    // CloudReplyUnreadable.
    EXPECT_EQ(result.has_value(), !c.fails) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().code, CloudReplyUnreadable) << c.name;
    }
    // Unchanged cases, failing ones included, compare the whole value, so a refusal leaves the
    // record exactly as it was.
    if (!c.changes) {
      EXPECT_EQ(value, c.value) << c.name;
      continue;
    }
    // The edit sets sealedLocked true, makes payload null and empties the three arrays. Every
    // other member, unlockAt and status included, stays.
    Json expected = c.value;
    expected["sealedLocked"] = true;
    expected["payload"] = nullptr;
    expected["tags"] = expected["planSteps"] = expected["attachments"] = Json::array();
    EXPECT_EQ(value, expected) << c.name;
  }
  // What withholding leaves alone, the reader still refuses.
  EXPECT_FALSE(parse_record(with(sealed, "unlockAt", 1.9e12), kNow));
}

// parse_remote_attachment reads the stored text of one attachment. Surrounding whitespace is
// allowed, but anything else that is not exactly one object is refused.
TEST(WireRecords, StoredProjectionTexts) {
  const std::string text = json_text(attachment());
  ASSERT_TRUE(parse_remote_attachment(text));
  EXPECT_EQ(parse_remote_attachment(" " + text + "\n")->position, 3.0);
  // Refused texts: a duplicated member, trailing text after the object, an array and empty text.
  // Each gives Io rather than CloudReplyUnreadable, because this text is read from storage.
  const std::string refused[] = {
      text.substr(0, text.size() - 1) + R"(,"caption":"again"})",  // a member given twice
      text + "{}",
      R"([")" + kAttachment + R"("])",
      "",
  };
  for (const std::string& bad : refused) {
    const auto read = parse_remote_attachment(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), cloud_error(Io)) << bad;
  }
}

}  // namespace
}  // namespace tw::wire
