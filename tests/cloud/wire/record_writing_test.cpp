// The record writers (exact compact texts, read -> write -> read round trips), the body columns of a record and
// its binding to a local entry in the entry map.
#include "cloud/wire/record_writing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "db/migrate.hpp"
#include "db/sqlite.hpp"

namespace tw::wire {
namespace {

// Current time handed to parse_record. The sealed letter's unlockAt of 1900000000000 is later than
// this value, so that letter is still locked when read.
constexpr std::int64_t kNow = 1'800'000'000'000;
// Id of the goal in kGoal. The entry map tests build the expected rows from it and look the row up
// by it.
const std::string kId = "0190f3a0-0000-7000-8000-000000000001";

// A goal with everything a record can carry: escapes in the title, tags to normalise, a step whose position is
// a JSON integer, an attachment without width whose blob id is written in another form, meta out of key order.
// Members are scattered and `recordType` comes last, so the written order is the writer's own.
const std::string kGoal = std::string(R"({"title":"Say \"hi\" \\ a/b \u0001\u001f)") + "\x7f" +
                          R"(\b\t\n\f\r 日记","id":"0190f3a0-0000-7000-8000-000000000001","kind":"goal",
  "dimension":"future","revision":3,"syncVersion":"0190f3a0-0000-7000-8000-0000000000ff","occurredAt":100,
  "occurredPrecision":"minute","status":"active","starred":true,"parentId":"0190f3a0-0000-7000-8000-000000000002",
  "clientRequestId":"req-12345","createdAt":10,"updatedAt":20,"sealedLocked":false,"unknown":[1,2],
  "payload":{"bodyFormat":"markdown","meta":{"b":1,"a":[1,"x"],"c":{"z":1,"y":2.5}},"mode":"plaintext","body":"# Hi"},
  "tags":[{"displayName":" Work ","tagKey":"k1"},{"displayName":"home"}],
  "planSteps":[{"id":"0190f3a0-0000-7000-8000-00000000005a","entryId":"0190f3a0-0000-7000-8000-000000000001",
    "title":"s","doneAt":null,"dueAt":50,"position":2,"createdAt":1,"updatedAt":2}],
  "attachments":[{"id":"0190f3a0-0000-7000-8000-0000000000a1","entryId":"0190f3a0-0000-7000-8000-000000000001",
    "blobId":"{0190F3A0-0000-7000-8000-0000000000B1}","objectKey":"u/a","sha256":"ab","codec":"plain",
    "blobState":"available","kind":"image","originalName":"a.png","mime":"image/png","sizeBytes":12,"height":4,
    "caption":"","position":1.5,"createdAt":5}],
  "recordType":"entry"})";

// Exact text record_to_json must produce for kGoal. recordType comes first, and members missing
// from the input are written as null. " Work " is trimmed to "Work" and meta keys are sorted at
// every depth. The step's integer position 2 becomes 2.0. The braced uppercase blob id is written
// lowercase without braces. The unknown member is dropped.
const std::string kGoalText =
    std::string(R"({"recordType":"entry","id":"0190f3a0-0000-7000-8000-000000000001","kind":"goal",)"
                R"("dimension":"future","revision":3,"syncVersion":"0190f3a0-0000-7000-8000-0000000000ff",)"
                R"("title":"Say \"hi\" \\ a/b \u0001\u001f)") +
    "\x7f" +
    R"(\b\t\n\f\r 日记","occurredAt":100,"occurredPrecision":"minute","endedAt":null,"localDate":null,)"
    R"("mood":null,"status":"active","unlockAt":null,"openedAt":null,"starred":true,)"
    R"("parentId":"0190f3a0-0000-7000-8000-000000000002","clientRequestId":"req-12345","createdAt":10,)"
    R"("updatedAt":20,"deletedAt":null,"sealedLocked":false,)"
    R"("payload":{"mode":"plaintext","body":"# Hi","bodyFormat":"markdown","meta":{"a":[1,"x"],"b":1,"c":{"y":2.5,"z":1}}},)"
    R"("tags":[{"displayName":"Work","tagKey":"k1"},{"displayName":"home"}],)"
    R"("planSteps":[{"id":"0190f3a0-0000-7000-8000-00000000005a","entryId":"0190f3a0-0000-7000-8000-000000000001",)"
    R"("title":"s","doneAt":null,"dueAt":50,"position":2.0,"createdAt":1,"updatedAt":2}],)"
    R"("attachments":[{"id":"0190f3a0-0000-7000-8000-0000000000a1","entryId":"0190f3a0-0000-7000-8000-000000000001",)"
    R"("blobId":"0190f3a0-0000-7000-8000-0000000000b1","objectKey":"u/a","sha256":"ab","codec":"plain",)"
    R"("blobState":"available","kind":"image","originalName":"a.png","mime":"image/png","sizeBytes":12,)"
    R"("width":null,"height":4,"caption":"","position":1.5,"createdAt":5,"clientRequestId":null}]})";

// A letter still sealed at `kNow`: read, it has lost its payload, tags, steps and attachments.
const std::string kSealedLetter = R"({"recordType":"entry","id":"0190f3a0-0000-7000-8000-000000000003",
  "kind":"letter","dimension":"future","revision":1,"syncVersion":"0190f3a0-0000-7000-8000-0000000000fe",
  "title":"","occurredAt":100,"occurredPrecision":"day","status":"sealed","unlockAt":1900000000000,
  "starred":false,"createdAt":10,"updatedAt":10,"deletedAt":30,"sealedLocked":false,
  "payload":{"mode":"plaintext","body":"secret","bodyFormat":"plain","meta":{}},
  "tags":[{"displayName":"x"}],"planSteps":[]})";

// A tombstone with its members shuffled. The expected text in the first test shows the writer's
// order: recordType, id, kind, deletedAt, purgedAt.
const std::string kTombstone =
    R"({"purgedAt":9,"kind":"note","recordType":"tombstone","deletedAt":9,"id":"0190f3a0-0000-7000-8000-000000000004"})";

// Parses the text and then the record at kNow, with each failure reported against the text. A
// failed step still returns a default Record, so the calling test goes on and fails on its own
// comparisons.
Record read(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  if (!value) return {};
  auto record = parse_record(std::move(*value), kNow);
  EXPECT_TRUE(record) << cloud_error_code_name(record.error().code) << " " << text;
  return record ? std::move(*record) : Record{};
}

// std::get throws std::bad_variant_access when the record holds anything but an Entry, such as a
// tombstone.
const Entry& as_entry(const Record& record) { return std::get<Entry>(record); }

TEST(RecordWriting, WritesRecordsCompactlyInDeclarationOrderAndReadsThemBackUnchanged) {
  struct Case {
    std::string name;
    std::string received;
    // For example, kGoal's case gives its full expected text, so the exact output and the round
    // trip are both checked.
    std::string written;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      {"entry with every member", kGoal, kGoalText},
      {"tombstone", kTombstone,
       R"({"recordType":"tombstone","id":"0190f3a0-0000-7000-8000-000000000004","kind":"note","deletedAt":9,"purgedAt":9})"},
      {"withheld letter", kSealedLetter,
       R"({"recordType":"entry","id":"0190f3a0-0000-7000-8000-000000000003","kind":"letter","dimension":"future",)"
       R"("revision":1,"syncVersion":"0190f3a0-0000-7000-8000-0000000000fe","title":"","occurredAt":100,)"
       R"("occurredPrecision":"day","endedAt":null,"localDate":null,"mood":null,"status":"sealed",)"
       R"("unlockAt":1900000000000,"openedAt":null,"starred":false,"parentId":null,"clientRequestId":null,)"
       R"("createdAt":10,"updatedAt":10,"deletedAt":30,"sealedLocked":true,"payload":null,"tags":[],)"
       R"("planSteps":[],"attachments":[]})"},
  };
  // Each case is read, written, compared with the expected text when one is given, then read back.
  // The second read must give the same record, and writing that must give the same text again, so
  // one write is enough to reach a stable form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Record first = read(c.received);
    const std::string text = record_to_json(first);
    if (!c.written.empty()) {
      EXPECT_EQ(text, c.written);
    }
    const Record again = read(text);
    EXPECT_EQ(again, first);
    EXPECT_EQ(record_to_json(again), text);
  }
}

// Covers values kGoal never carries: an e2ee payload, a fractional step position, a done time, a
// non-finite attachment position, a width and an attachment request id.
TEST(RecordWriting, WritesTheRestOfAnEntrysValues) {
  Entry entry = as_entry(read(kGoal));
  entry.payload = Payload{E2ee{}};
  entry.plan_steps.front().position = 0.5;
  entry.plan_steps.front().done_at = 7;
  // Infinity has no JSON number form; the expected fragment shows this position written as null.
  entry.attachments.front().position = std::numeric_limits<double>::infinity();
  entry.attachments.front().width = 3;
  entry.attachments.front().client_request_id = "att-12345";
  entry.deleted_at = 40;
  const std::string text = record_to_json(entry);
  // Fragments are searched for rather than the whole text compared, and each fragment pins the
  // neighbours of the changed values in declaration order.
  for (const std::string_view part :
       {R"("deletedAt":40,"sealedLocked":false,"payload":{"mode":"e2ee"},"tags")",
        R"("doneAt":7,"dueAt":50,"position":0.5,)", R"("width":3,"height":4,"caption":"","position":null,)",
        R"("clientRequestId":"att-12345"}]})"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(RecordWriting, EntryValueHoldsTheWrittenMembersAsAValue) {
  const Entry entry = as_entry(read(kGoal));
  const Json value = entry_to_value(entry);
  // The same members and values as the text, without `recordType`; positions stay doubles.
  Json written = Json::parse(kGoalText);
  // entry_to_value leaves out recordType, so it is removed from the parsed expectation before the
  // two values are compared.
  written.erase("recordType");
  EXPECT_EQ(value, written);
  // The step's position was the integer 2 on input but must stay a double in the value, matching
  // the 2.0 in the text.
  EXPECT_TRUE(value["planSteps"][0]["position"].is_number_float());
  EXPECT_TRUE(value["attachments"][0]["position"].is_number_float());
  // A tag without a key has no tagKey member at all, rather than a null one.
  EXPECT_FALSE(value["tags"][1].contains("tagKey"));
  // Kept in key order whenever it becomes text.
  const std::string text = json_text(value);
  EXPECT_LT(text.find(R"("attachments")"), text.find(R"("clientRequestId")"));
  // json_text sorts keys, so the top-level "updatedAt":20 sorts after "unlockAt" and closes the
  // object. The plan step's updatedAt is 2, so this match can only be the top-level one.
  EXPECT_EQ(text.rfind(R"("updatedAt":20)"), text.size() - std::string(R"("updatedAt":20})").size());

  Entry odd = entry;
  odd.plan_steps.front().position = std::nan("");
  // A NaN position becomes null in the value, as infinity does in the text.
  EXPECT_TRUE(entry_to_value(odd)["planSteps"][0]["position"].is_null());
}

TEST(RecordWriting, PayloadColumnsAreTheLocalBodyColumns) {
  Entry goal = as_entry(read(kGoal));
  // The three local columns are the body, the body format and the meta as compact text with sorted
  // keys.
  EXPECT_EQ(payload_columns(goal), (PayloadColumns{"# Hi", "markdown", R"({"a":[1,"x"],"b":1,"c":{"y":2.5,"z":1}})"}));
  std::get<Plaintext>(*goal.payload).meta = Json::object();
  std::get<Plaintext>(*goal.payload).meta["q"] = "\x01\"";
  EXPECT_EQ(payload_columns(goal).meta, R"({"q":"\u0001\""})");

  const PayloadColumns empty{"", "plain", "{}"};
  // A withheld letter (payload null) and an e2ee payload both give the same empty columns: empty
  // body, "plain" format and "{}" meta.
  EXPECT_EQ(payload_columns(as_entry(read(kSealedLetter))), empty);
  goal.payload = Payload{E2ee{}};
  EXPECT_EQ(payload_columns(goal), empty);
}

TEST(RecordWriting, MetaWritersAppendToATextInProgress) {
  std::string text;
  JsonWriter writer(text);
  writer.begin_object();
  writer.key("id");
  writer.string("x");
  // write_meta_field writes the "meta" key and a key-sorted object into an object already in
  // progress. The key-less write_meta_object is paired with a key the caller writes itself.
  write_meta_field(writer, Json::parse(R"({"b":{"d":1,"c":true},"a":null})"));
  writer.key("empty");
  write_meta_object(writer, Json::object());
  writer.end_object();
  EXPECT_EQ(text, R"({"id":"x","meta":{"a":null,"b":{"c":true,"d":1}},"empty":{}})");
}

class EntryMap : public ::testing::Test {
 protected:
  // Each test gets a fresh in-memory database migrated to kSchemaVersion, so cloud_entry_map
  // exists and starts empty.
  void SetUp() override {
    auto conn = sql::Connection::open_in_memory();
    ASSERT_TRUE(conn);
    db = std::move(*conn);
    ASSERT_TRUE(run_migrations(db, kSchemaVersion));
  }

  // remote_id|local_id|remote_revision|sync_version|kind|remote_deleted_at|withheld|import_body_omitted|dirty
  std::string row(const std::string& remote_id) {
    // Returns the nine columns of one map row joined by '|', with NULL for null columns and
    // "(none)" when no row matches.
    auto stmt = db.prepare(
        "SELECT remote_id, local_id, remote_revision, sync_version, kind, remote_deleted_at, withheld, "
        "import_body_omitted, dirty FROM cloud_entry_map WHERE remote_id = ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, remote_id));
    if (!*stmt->step()) return "(none)";
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += '|';
      // Integer columns are read through text, so revision 3 shows as "3" and the flags as "0" or
      // "1".
      line += stmt->is_null(c) ? "NULL" : stmt->text(c);
    }
    return line;
  }

  sql::Connection db;
};

TEST_F(EntryMap, BindsARecordToItsLocalEntry) {
  const Entry goal = as_entry(read(kGoal));
  const Entry letter = as_entry(read(kSealedLetter));
  // remote_deleted_at is NULL because the goal has no deletedAt. withheld, import_body_omitted and
  // dirty are all 0.
  const std::string goal_row = kId + "|L1|3|0190f3a0-0000-7000-8000-0000000000ff|goal|NULL|0|0|0";

  ASSERT_TRUE(upsert_entry_map(db, goal, "L1", false));
  EXPECT_EQ(row(kId), goal_row);

  // A locked letter is withheld, unless it went up without its body in the first import.
  ASSERT_TRUE(upsert_entry_map(db, letter, "L3", false));
  // The letter's deletedAt of 30 becomes remote_deleted_at. withheld is 1 because the letter was
  // read locked and the last argument is false.
  EXPECT_EQ(row(letter.id), letter.id + "|L3|1|0190f3a0-0000-7000-8000-0000000000fe|letter|30|1|0|0");
  // With the last argument true, the same letter is not withheld and import_body_omitted is set
  // instead.
  ASSERT_TRUE(upsert_entry_map(db, letter, "L3", true));
  EXPECT_EQ(row(letter.id), letter.id + "|L3|1|0190f3a0-0000-7000-8000-0000000000fe|letter|30|0|1|0");

  // An existing row keeps its local id and kind, takes the record's tokens and trash time and is clean again.
  ASSERT_TRUE(db.exec("UPDATE cloud_entry_map SET dirty = 1, remote_deleted_at = 5 WHERE remote_id = '" + kId + "'"));
  Entry newer = goal;
  newer.revision = 4;
  newer.sync_version = "0190f3a0-0000-7000-8000-0000000000ee";
  newer.kind = "dream";
  // Passes a different local id, L2, and a different kind, dream. The expected row keeps L1 and
  // goal but takes revision 4, the new sync version, a NULL trash time and dirty 0.
  ASSERT_TRUE(upsert_entry_map(db, newer, "L2", false));
  EXPECT_EQ(row(kId), kId + "|L1|4|0190f3a0-0000-7000-8000-0000000000ee|goal|NULL|0|0|0");
}

TEST_F(EntryMap, ALocalEntryBoundToAnotherRecordIsAnIoFailure) {
  const Entry goal = as_entry(read(kGoal));
  Entry other = goal;
  other.id = "0190f3a0-0000-7000-8000-000000000009";
  ASSERT_TRUE(upsert_entry_map(db, goal, "L1", false));
  // L1 is already bound to kId, so binding a second remote id to it must fail.
  const auto failed = upsert_entry_map(db, other, "L1", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), cloud_error(CloudErrorCode::Io));
  // Besides the Io code, the exact user-facing message is compared.
  EXPECT_EQ(failed.error().message, "无法读取或保存本机的云同步数据。");
  // The failed upsert leaves no row behind for the second remote id.
  EXPECT_EQ(row(other.id), "(none)");
  // The statement is usable again afterwards.
  EXPECT_TRUE(upsert_entry_map(db, other, "L9", false));
}

}  // namespace
}  // namespace tw::wire
