/*
 * Tests how entry rows become the JSON the app sees. Each test fills a fresh database with raw
 * SQL, then compares the exact text of an entry's summary and of the full entry with strings built
 * by SummaryText. summary_json and entry_json also check that the direct-to-text writers match the
 * DOM serialization, so both paths stay in step. The tests cover masking by the time passed as now
 * (sealed letters, attachment seals, withheld entries), the ordering of children, steps and
 * attachments, and progress counts. They also cover not-found errors, strict column typing with
 * the meta fallback, and the 160-character excerpt rule.
 */
#include "journal/entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/connection.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// The id's last group is n zero-padded to 12 digits, so uid(20) ends in 000000000020; n may have
// at most 12 digits.
std::string uid(int n) {
  std::string digits = std::to_string(n);
  return "01900000-0000-7000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again.
std::string replace_every(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// An expected summary: the given members between the fixed ones, with defaults for everything an ordinary
// entry leaves empty. Written out member by member so the fixture shows the exact text.
struct SummaryText {
  // Every member holds JSON text inserted as it stands, so string defaults carry their own quotes.
  // id, dimension and kind are the exception, because members() quotes them. id, dimension, kind,
  // occurred_at, created_at and updated_at have no default, and each test must set them.
  std::string id, dimension, kind, revision = "1", title = "\"\"", excerpt = "\"\"", body_format = "\"plain\"",
                                   occurred_at, precision = "\"minute\"", ended_at = "null", local_date = "null",
                                   mood = "null", status = "null", unlock_at = "null", sealed = "false",
                                   opened_at = "null", starred = "false", parent_id = "null", meta = "{}",
                                   tags = "[]", cover_images = "[]", attachment_count = "0", progress = "null",
                                   created_at, updated_at, deleted_at = "null";

  // The members are in the serializer's fixed order, because the tests compare exact text, not
  // parsed JSON.
  std::string members() const {
    return "\"id\":\"" + id + "\",\"dimension\":\"" + dimension + "\",\"kind\":\"" + kind + "\",\"revision\":" +
           revision + ",\"title\":" + title + ",\"excerpt\":" + excerpt + ",\"bodyFormat\":" + body_format +
           ",\"occurredAt\":" + occurred_at + ",\"occurredPrecision\":" + precision + ",\"endedAt\":" + ended_at +
           ",\"localDate\":" + local_date + ",\"mood\":" + mood + ",\"status\":" + status +
           ",\"unlockAt\":" + unlock_at + ",\"sealed\":" + sealed + ",\"openedAt\":" + opened_at +
           ",\"starred\":" + starred + ",\"parentId\":" + parent_id + ",\"meta\":" + meta + ",\"tags\":" + tags +
           ",\"coverImages\":" + cover_images + ",\"attachmentCount\":" + attachment_count +
           ",\"progress\":" + progress + ",\"createdAt\":" + created_at + ",\"updatedAt\":" + updated_at +
           ",\"deletedAt\":" + deleted_at;
  }
  std::string json() const { return "{" + members() + "}"; }
  // body, attachments, steps and children are JSON texts that follow the summary members, so
  // callers pass "[]" or "\"\"" for empty ones.
  std::string entry(const std::string& body, const std::string& attachments, const std::string& steps,
                    const std::string& children) const {
    return "{" + members() + ",\"body\":" + body + ",\"attachments\":" + attachments + ",\"steps\":" + steps +
           ",\"children\":" + children + "}";
  }
};

// Each test gets its own temporary directory and database; db_ is empty until SetUp has opened it.
class EntryRecordsTest : public ::testing::Test {
 protected:
  // A failed open stops the test in SetUp, so test bodies may use db_ without checking it.
  void SetUp() override {
    auto opened = open_database(dir_ / "gen", false);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  void exec(const std::string& sql) {
    auto done = db_->conn.exec(sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }

  // Errors are returned as text, so a failing EXPECT_EQ prints the error instead of a bare
  // mismatch. The extra JsonWriter pass must yield byte-identical text to json_text of the DOM.
  std::string summary_json(const std::string& id, std::int64_t now) {
    auto row = load_entry_row(db_->conn, id);
    if (!row) return "error: " + row.error().display();
    auto summary = build_entry_summary(db_->conn, db_->attachments_dir(), *row, now);
    if (!summary) return "error: " + summary.error().display();
    const std::string text = json_text(serialize_entry_summary(*summary));
    std::string written;
    JsonWriter out(written);
    write_entry_summary(out, *summary);
    EXPECT_EQ(written, text) << "the summary written straight to text differs from its DOM";
    return text;
  }

  // The same double check for full entries: serialize_entry writes text directly and must equal
  // the DOM's text.
  std::string entry_json(const std::string& id, std::int64_t now) {
    auto entry = load_entry(db_->conn, db_->attachments_dir(), id, now);
    if (!entry) return "error: " + entry.error().display();
    const std::string text = json_text(serialize_entry_json(*entry));
    EXPECT_EQ(serialize_entry(*entry), text) << "the entry written straight to text differs from its DOM";
    return text;
  }

  // Expected texts name the attachments folder as {DIR}.
  std::string with_dir(const std::string& expected) const {
    // The attachments directory differs from run to run, so expected paths are written with {DIR}
    // and filled in here before comparing.
    return replace_every(expected, "{DIR}", db_->attachments_dir().string());
  }

  // The letter used by the seal fixtures: sealed until kUnlock, with a tag, meta, an image and a reply.
  static constexpr std::int64_t kUnlock = 1'704'067'200'000;
  // Makes uid(20), a sealed future letter whose unlock_at is kUnlock, with the reply uid(22) as
  // its child, one tag, meta and the image uid(21).
  void insert_letter() {
    exec("INSERT INTO entries (id, dimension, kind, title, body, body_format, body_text, occurred_at,"
         " occurred_precision, status, unlock_at, meta, created_at, updated_at) VALUES"
         " ('" + uid(20) + "', 'future', 'letter', '给未来的我', '<p>Hello</p>', 'html', 'Hello future',"
         " 1704067200000, 'day', 'sealed', 1704067200000, '{\"mood\": \"hopeful\"}', 1700000000000, 1700000000000);"
         "INSERT INTO entries (id, dimension, kind, title, body_text, occurred_at, parent_id, created_at, updated_at)"
         " VALUES ('" + uid(22) + "', 'past', 'reflection', 'Re', 'Reply', 1704100000000, '" + uid(20) +
         "', 1704100000000, 1704100000000);"
         "INSERT INTO tags (name, created_at) VALUES ('future', 1);"
         "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('" + uid(20) + "', 1, 'future');"
         "INSERT INTO attachments (id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, width,"
         " height, caption, position, created_at) VALUES ('" + uid(21) + "', '" + uid(20) + "', 'image', '" +
         uid(21) + ".png', 'sky.png', 'image/png', 1234, 'ab', 640, 480, 'Sky', 1.0, 1700000000100);");
  }

  // Only the members the letter shows whether or not it is sealed; each test sets the rest for its
  // case.
  SummaryText letter_text() const {
    SummaryText s;
    s.id = uid(20), s.dimension = "future", s.kind = "letter", s.title = "\"给未来的我\"",
    s.occurred_at = "1704067200000", s.precision = "\"day\"", s.status = "\"sealed\"",
    s.unlock_at = "1704067200000", s.created_at = "1700000000000", s.updated_at = "1700000000000";
    return s;
  }
  // The path starts with {DIR}, so any expectation that contains this image must go through
  // with_dir.
  static std::string letter_image() {
    return "{\"id\":\"" + uid(21) + "\",\"entryId\":\"" + uid(20) +
           "\",\"kind\":\"image\",\"path\":\"{DIR}/" + uid(21) +
           ".png\",\"originalName\":\"sky.png\",\"mime\":\"image/png\",\"sizeBytes\":1234,\"width\":640,"
           "\"height\":480,\"caption\":\"Sky\",\"position\":1.0,\"createdAt\":1700000000100}";
  }
  // The reply has no body, so its excerpt comes from body_text, and its parentId points to the
  // letter.
  static std::string letter_reply() {
    SummaryText r;
    r.id = uid(22), r.dimension = "past", r.kind = "reflection", r.title = "\"Re\"", r.excerpt = "\"Reply\"",
    r.occurred_at = "1704100000000", r.parent_id = "\"" + uid(20) + "\"", r.created_at = "1704100000000",
    r.updated_at = "1704100000000";
    return r.json();
  }

  test::TempDir dir_;
  std::optional<OpenDatabase> db_;
};

// The excerpt folds "Up  the hill", a newline and a tab into single spaces. Meta keys come out
// sorted at every level, and 2.0 stays 2.0. Tags are expected as Hills then outdoors, not in
// insertion order. client_request_id is stored but never appears.
TEST_F(EntryRecordsTest, PlainPastEntry) {
  exec("INSERT INTO entries (id, dimension, kind, revision, title, body, body_format, body_text, occurred_at,"
       " occurred_precision, ended_at, starred, meta, client_request_id, created_at, updated_at) VALUES"
       " ('" + uid(1) + "', 'past', 'experience', 2, 'Hike \"up\"', '# Up' || char(10) || 'the hill', 'markdown',"
       " 'Up  the hill' || char(10, 9) || 'and back', 1690000000000, 'day', 1690003600000, 1,"
       " '{\"b\": 1, \"a\": {\"d\": true, \"c\": [1.5, 2.0]}}', 'request-0001', 1690000000000, 1690000000500);"
       "INSERT INTO tags (name, created_at) VALUES ('outdoors', 1), ('Hills', 1);"
       "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('" + uid(1) + "', 1, 'outdoors'),"
       " ('" + uid(1) + "', 2, 'Hills');");
  SummaryText s;
  s.id = uid(1), s.dimension = "past", s.kind = "experience", s.revision = "2", s.title = R"("Hike \"up\"")",
  s.excerpt = "\"Up the hill and back\"", s.body_format = "\"markdown\"", s.occurred_at = "1690000000000",
  s.precision = "\"day\"", s.ended_at = "1690003600000", s.starred = "true",
  s.meta = R"({"a":{"c":[1.5,2.0],"d":true},"b":1})", s.tags = R"(["Hills","outdoors"])",
  s.created_at = "1690000000000", s.updated_at = "1690000000500";

  EXPECT_EQ(summary_json(uid(1), 1'700'000'000'000), s.json());
  EXPECT_EQ(entry_json(uid(1), 1'700'000'000'000), s.entry(R"("# Up\nthe hill")", "[]", "[]", "[]"));
}

// A journal page with three mood children: uid(3) live, uid(4) trashed, and uid(5) live with an
// empty body.
TEST_F(EntryRecordsTest, JournalPageWithMoods) {
  exec("INSERT INTO entries (id, dimension, kind, occurred_at, occurred_precision, local_date, created_at,"
       " updated_at) VALUES ('" + uid(2) + "', 'present', 'journal', 1709596800000, 'day', '2024-03-05',"
       " 1709600000000, 1709600000000);"
       "INSERT INTO entries (id, dimension, kind, mood, body_text, occurred_at, parent_id, created_at, updated_at,"
       " deleted_at) VALUES"
       " ('" + uid(3) + "', 'present', 'mood', 4, '平静的一天', 1709610000000, '" + uid(2) +
       "', 1709610000000, 1709610000000, NULL),"
       " ('" + uid(4) + "', 'present', 'mood', 2, 'gone', 1709630000000, '" + uid(2) +
       "', 1709630000000, 1709630000000, 1709640000000),"
       " ('" + uid(5) + "', 'present', 'mood', 5, '', 1709620000000, '" + uid(2) +
       "', 1709620000000, 1709620000000, NULL);");
  SummaryText page;
  page.id = uid(2), page.dimension = "present", page.kind = "journal", page.occurred_at = "1709596800000",
  page.precision = "\"day\"", page.local_date = "\"2024-03-05\"", page.created_at = "1709600000000",
  page.updated_at = "1709600000000";
  SummaryText calm;
  calm.id = uid(3), calm.dimension = "present", calm.kind = "mood", calm.excerpt = "\"平静的一天\"",
  calm.occurred_at = "1709610000000", calm.mood = "4", calm.parent_id = "\"" + uid(2) + "\"",
  calm.created_at = "1709610000000", calm.updated_at = "1709610000000";
  SummaryText great = calm;
  great.id = uid(5), great.excerpt = "\"\"", great.occurred_at = "1709620000000", great.mood = "5",
  great.created_at = "1709620000000", great.updated_at = "1709620000000";

  // Children come after the page in time, so the page has no body and its excerpt is empty; its
  // summary lists no children.
  const std::int64_t now = 1'710'000'000'000;
  EXPECT_EQ(summary_json(uid(2), now), page.json());
  EXPECT_EQ(summary_json(uid(3), now), calm.json());
  // Live children only, newest first; the trashed mood is left out.
  EXPECT_EQ(entry_json(uid(2), now), page.entry("\"\"", "[]", "[]", "[" + great.json() + "," + calm.json() + "]"));

  // A trashed entry itself still loads, with deletedAt set.
  auto trashed = load_entry_row(db_->conn, uid(4));
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->deleted_at, 1'709'640'000'000);
}

// Goal uid(10) has three steps, one done; goal uid(14) has none.
TEST_F(EntryRecordsTest, GoalWithStepsAndProgress) {
  exec("INSERT INTO entries (id, dimension, kind, title, body_text, occurred_at, occurred_precision, status,"
       " created_at, updated_at) VALUES ('" + uid(10) + "', 'future', 'goal', 'Run a marathon', 'Train every week',"
       " 1735689600000, 'month', 'active', 1700000000000, 1700000000001),"
       " ('" + uid(14) + "', 'future', 'goal', 'No plan yet', '', 1735689600000, 'year', 'paused',"
       " 1700000000000, 1700000000000);"
       "INSERT INTO plan_steps (id, entry_id, title, done_at, due_at, position, created_at, updated_at) VALUES"
       " ('" + uid(11) + "', '" + uid(10) + "', 'Buy shoes', 1700000100000, NULL, 1.0, 1700000000010, 1700000100000),"
       " ('" + uid(12) + "', '" + uid(10) + "', 'Run 10k', NULL, 1710000000000, 2.5, 1700000000020, 1700000000020),"
       " ('" + uid(13) + "', '" + uid(10) + "', 'Half marathon', NULL, NULL, 2, 1700000000030, 1700000000030);");
  SummaryText s;
  s.id = uid(10), s.dimension = "future", s.kind = "goal", s.title = "\"Run a marathon\"",
  s.excerpt = "\"Train every week\"", s.occurred_at = "1735689600000", s.precision = "\"month\"",
  s.status = "\"active\"", s.progress = R"({"done":1,"total":3})", s.created_at = "1700000000000",
  s.updated_at = "1700000000001";
  // Steps come ordered by position: 1.0, then 2, stored as an integer but written as 2.0, then
  // 2.5. So uid(13) comes before uid(12) although it was inserted later.
  const std::string steps =
      "[{\"id\":\"" + uid(11) + "\",\"entryId\":\"" + uid(10) +
      "\",\"title\":\"Buy shoes\",\"doneAt\":1700000100000,\"dueAt\":null,\"position\":1.0,"
      "\"createdAt\":1700000000010,\"updatedAt\":1700000100000},"
      "{\"id\":\"" + uid(13) + "\",\"entryId\":\"" + uid(10) +
      "\",\"title\":\"Half marathon\",\"doneAt\":null,\"dueAt\":null,\"position\":2.0,"
      "\"createdAt\":1700000000030,\"updatedAt\":1700000000030},"
      "{\"id\":\"" + uid(12) + "\",\"entryId\":\"" + uid(10) +
      "\",\"title\":\"Run 10k\",\"doneAt\":null,\"dueAt\":1710000000000,\"position\":2.5,"
      "\"createdAt\":1700000000020,\"updatedAt\":1700000000020}]";

  // progress counts steps with done_at set (1) against all steps (3).
  EXPECT_EQ(summary_json(uid(10), 1'700'000'000'000), s.json());
  EXPECT_EQ(entry_json(uid(10), 1'700'000'000'000), s.entry("\"\"", "[]", steps, "[]"));

  // With no steps, progress is absent (null), not a zero count.
  auto without_steps = load_entry(db_->conn, db_->attachments_dir(), uid(14), 0);
  ASSERT_TRUE(without_steps);
  EXPECT_EQ(without_steps->summary.progress, std::nullopt);

  // The snapshot form of the steps is a map per step: keys in byte order.
  auto loaded = load_plan_steps(db_->conn, uid(10));
  ASSERT_TRUE(loaded);
  // Unlike the entry form, this form puts keys in byte order, so createdAt comes first.
  const std::string snapshot = json_text(plan_step_json(*loaded));
  EXPECT_TRUE(snapshot.starts_with("[{\"createdAt\":1700000000010,\"doneAt\":1700000100000,\"dueAt\":null,"
                                   "\"entryId\":\"" + uid(10) + "\",\"id\":\"" + uid(11) +
                                   "\",\"position\":1.0,\"title\":\"Buy shoes\",\"updatedAt\":1700000100000},"))
      << snapshot;
}

// One millisecond before unlock, only the title and the fixed members show. sealed is true;
// excerpt, meta, tags, covers, body and the reply are empty, and bodyFormat falls back to plain.
TEST_F(EntryRecordsTest, SealedLetterBeforeItsUnlockTimeIsMasked) {
  insert_letter();
  SummaryText s = letter_text();
  s.sealed = "true";
  EXPECT_EQ(summary_json(uid(20), kUnlock - 1), s.json());
  EXPECT_EQ(entry_json(uid(20), kUnlock - 1), s.entry("\"\"", "[]", "[]", "[]"));
}

// At exactly unlock_at the letter opens, so the unlock time itself counts as unlocked. Everything
// shows, including the image, which also counts as a cover.
TEST_F(EntryRecordsTest, SealedLetterFromItsUnlockTimeIsShown) {
  insert_letter();
  SummaryText s = letter_text();
  s.excerpt = "\"Hello future\"", s.body_format = "\"html\"", s.meta = R"({"mood":"hopeful"})",
  s.tags = R"(["future"])", s.cover_images = "[" + letter_image() + "]", s.attachment_count = "1";
  EXPECT_EQ(summary_json(uid(20), kUnlock), with_dir(s.json()));
  EXPECT_EQ(entry_json(uid(20), kUnlock),
            with_dir(s.entry("\"<p>Hello</p>\"", "[" + letter_image() + "]", "[]", "[" + letter_reply() + "]")));
}

// A locked seal row keeps the attachments hidden even once the letter itself is open. Cover images
// are empty and attachmentCount is 0, while body, tags and the reply show.
TEST_F(EntryRecordsTest, AttachmentsStayHiddenWhileTheAttachmentSealIsLocked) {
  insert_letter();
  exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES"
       " ('" + uid(20) + "', 'r-20', 1, 1704067200000, 1);");
  SummaryText s = letter_text();
  s.excerpt = "\"Hello future\"", s.body_format = "\"html\"", s.meta = R"({"mood":"hopeful"})",
  s.tags = R"(["future"])";
  EXPECT_EQ(summary_json(uid(20), kUnlock), s.json());
  EXPECT_EQ(entry_json(uid(20), kUnlock), s.entry("\"<p>Hello</p>\"", "[]", "[]", "[" + letter_reply() + "]"));

  // An unlocked seal row hides the attachments until its own unlock time.
  exec("UPDATE cloud_attachment_seals SET locked = 0, unlock_at = " + std::to_string(kUnlock + 1000) + ";");
  // One millisecond before the seal's own unlock_at, the entry is not sealed but has no
  // attachments and a count of 0.
  auto before = load_entry(db_->conn, db_->attachments_dir(), uid(20), kUnlock + 999);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->summary.sealed);
  EXPECT_TRUE(before->attachments.empty());
  EXPECT_EQ(before->summary.attachment_count, 0);
  // At the seal's unlock_at the image appears and is counted: this unlock time is inclusive too.
  auto after = load_entry(db_->conn, db_->attachments_dir(), uid(20), kUnlock + 1000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->attachments.size(), 1u);
  EXPECT_EQ(after->summary.attachment_count, 1);
}

// uid(31) is marked withheld in cloud_entry_map. At now 0 it is masked like a sealed entry, though
// its kind is goal and its status active.
TEST_F(EntryRecordsTest, WithheldEntryIsMaskedWhateverItsKind) {
  exec("INSERT INTO entries (id, dimension, kind, title, body_text, occurred_at, status, created_at, updated_at)"
       " VALUES ('" + uid(30) + "', 'future', 'dream', 'Sail', '', 1, 'active', 1, 1);"
       "INSERT INTO entries (id, dimension, kind, title, body, body_text, occurred_at, status, parent_id, meta,"
       " created_at, updated_at) VALUES ('" + uid(31) + "', 'future', 'goal', 'Learn knots', 'secret', 'secret',"
       " 1735689600000, 'active', '" + uid(30) + "', '{\"k\": 1}', 1700000000000, 1700000000000);"
       "INSERT INTO entries (id, dimension, kind, title, body_text, occurred_at, status, parent_id, created_at,"
       " updated_at) VALUES ('" + uid(33) + "', 'future', 'goal', 'child', '', 1, 'active', '" + uid(31) +
       "', 1, 1);"
       "INSERT INTO plan_steps (id, entry_id, title, position, created_at, updated_at) VALUES"
       " ('" + uid(32) + "', '" + uid(31) + "', 'Bowline', 0.5, 1700000000001, 1700000000001);"
       "INSERT INTO tags (name, created_at) VALUES ('sea', 1);"
       "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('" + uid(31) + "', 1, 'sea');"
       "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) VALUES"
       " ('" + uid(34) + "', '" + uid(31) + "', 'image', 'k.png', 'image/png', 1, 'ab', 1);"
       "INSERT INTO cloud_entry_map (remote_id, local_id, kind, withheld) VALUES ('r-31', '" + uid(31) +
       "', 'goal', 1);");
  // Tags, meta, excerpt and the attachment are hidden, but progress still counts the one open
  // step. The child uid(33) is left out of children.
  SummaryText s;
  s.id = uid(31), s.dimension = "future", s.kind = "goal", s.title = "\"Learn knots\"",
  s.occurred_at = "1735689600000", s.status = "\"active\"", s.sealed = "true",
  s.progress = R"({"done":0,"total":1})", s.created_at = "1700000000000", s.updated_at = "1700000000000";
  const std::string steps = "{\"id\":\"" + uid(32) + "\",\"entryId\":\"" + uid(31) +
                            "\",\"title\":\"Bowline\",\"doneAt\":null,\"dueAt\":null,\"position\":0.5,"
                            "\"createdAt\":1700000000001,\"updatedAt\":1700000000001}";
  EXPECT_EQ(summary_json(uid(31), 0), s.json());
  // Plan steps are still given while the entry is withheld.
  EXPECT_EQ(entry_json(uid(31), 0), s.entry("\"\"", "[]", "[" + steps + "]", "[]"));
}

// Eight attachments of mixed kinds on one entry check the ordering of cover images and of the full
// list.
TEST_F(EntryRecordsTest, CoverImagesAreTheFirstFourImages) {
  exec("INSERT INTO entries (id, dimension, kind, title, occurred_at, created_at, updated_at) VALUES"
       " ('" + uid(40) + "', 'present', 'moment', 'Beach', 1700000000000, 1700000000000, 1700000000000);");
  struct Att {
    int n;
    const char* kind;
    const char* mime;
    const char* position;
    int created;
  };
  // Images by (position, created_at, id): 43, 42, 46, 41, 48, 45.
  const Att atts[] = {{41, "image", "image/png", "2.0", 10},  {42, "image", "image/jpeg", "1.0", 20},
                      {43, "image", "image/png", "1.0", 10},  {44, "audio", "audio/mpeg", "0.0", 10},
                      {45, "image", "image/png", "5.0", 10},  {46, "image", "image/gif", "1.0", 20},
                      {47, "file", "application/pdf", "0.5", 10}, {48, "image", "image/webp", "4.0", 10}};
  // No width or height is inserted, so both come out as null.
  for (const Att& a : atts) {
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256,"
         " caption, position, created_at) VALUES ('" + uid(a.n) + "', '" + uid(40) + "', '" + a.kind + "', 'f" +
         std::to_string(a.n) + "', 'n" + std::to_string(a.n) + "', '" + a.mime + "', 100, 'ab', '', " +
         a.position + ", " + std::to_string(a.created) + ");");
  }
  // Builds an attachment's expected text from its table row; an n not in the table gives "?",
  // which no real output matches.
  auto att = [&](int n) {
    for (const Att& a : atts) {
      if (a.n != n) continue;
      return "{\"id\":\"" + uid(n) + "\",\"entryId\":\"" + uid(40) + "\",\"kind\":\"" + a.kind +
             "\",\"path\":\"{DIR}/f" + std::to_string(n) + "\",\"originalName\":\"n" + std::to_string(n) +
             "\",\"mime\":\"" + a.mime + "\",\"sizeBytes\":100,\"width\":null,\"height\":null,\"caption\":\"\","
             "\"position\":" + a.position + ",\"createdAt\":" + std::to_string(a.created) + "}";
    }
    return std::string("?");
  };
  // Covers are images only, sorted by position, then created_at, then id. So 43 (1.0, 10) comes
  // before 42 and 46 (1.0, 20), and 42 before 46 by id. Only the first four are kept, while
  // attachmentCount counts all eight kinds.
  SummaryText s;
  s.id = uid(40), s.dimension = "present", s.kind = "moment", s.title = "\"Beach\"",
  s.occurred_at = "1700000000000", s.cover_images = "[" + att(43) + "," + att(42) + "," + att(46) + "," + att(41) + "]",
  s.attachment_count = "8", s.created_at = "1700000000000", s.updated_at = "1700000000000";
  // The full list uses the same ordering over every kind: 44 (0.0) and 47 (0.5) lead, and 45 (5.0)
  // is last.
  const std::string all = "[" + att(44) + "," + att(47) + "," + att(43) + "," + att(42) + "," + att(46) + "," +
                          att(41) + "," + att(48) + "," + att(45) + "]";
  EXPECT_EQ(summary_json(uid(40), 0), with_dir(s.json()));
  EXPECT_EQ(entry_json(uid(40), 0), with_dir(s.entry("\"\"", all, "[]", "[]")));

  // A single attachment loaded on its own serializes the same as inside the entry.
  auto one = load_attachment_row(db_->conn, db_->attachments_dir(), uid(44));
  ASSERT_TRUE(one);
  EXPECT_EQ(json_text(serialize_attachment(*one)), with_dir(att(44)));
}

TEST_F(EntryRecordsTest, MissingRowsAreNotFound) {
  EXPECT_EQ(load_entry_row(db_->conn, "nope").error(), AppError::not_found("entry nope"));
  EXPECT_EQ(load_entry(db_->conn, db_->attachments_dir(), "nope", 0).error(), AppError::not_found("entry nope"));
  EXPECT_EQ(load_attachment_row(db_->conn, db_->attachments_dir(), "nope").error(),
            AppError::not_found("attachment nope"));
  // entry_reply turns the error into a reply whose JSON holds only code and message.
  const CommandReply reply = entry_reply(load_entry(db_->conn, db_->attachments_dir(), "nope", 0));
  ASSERT_FALSE(reply);
  EXPECT_EQ(json_text(reply.error()), R"({"code":"NOT_FOUND","message":"entry nope"})");
}

// The strict column reading, on literal rows (the STRICT tables would refuse to store such values).
TEST_F(EntryRecordsTest, RowsReadStrictlyAndMetaFallsBackToAnEmptyObject) {
  // Literal columns in the order collect_entry_rows reads them; only occurred_at, meta and title
  // vary, each given as SQL text.
  auto row_with = [&](const std::string& occurred_at, const std::string& meta, const std::string& title) {
    return "SELECT 7, 'id', 'past', 'memory', 1, " + title + ", '', 'plain', '', " + occurred_at +
           ", 'minute', NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, " + meta +
           ", NULL, 1, 2, NULL, 0, NULL, 0";
  };
  // Any prepare or read error is passed back, and a good read returns the first row.
  auto read = [&](const std::string& sql) -> Result<EntryRow> {
    auto stmt = db_->conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto rows = collect_entry_rows(*stmt);
    if (!rows) return fail(rows.error());
    return rows->at(0);
  };
  // Meta is parsed into a Json, and dump writes its keys sorted.
  auto good = read(row_with("5", "'{\"b\":1,\"a\":2}'", "'t'"));
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->occurred_at, 5);
  EXPECT_EQ(good->meta.dump(), R"({"a":2,"b":1})");

  // Meta text that is not an object, not JSON, or cut short falls back to an empty object instead
  // of an error.
  for (const char* meta : {"'[1]'", "'not json'", "'{\"a\":'"}) {
    auto fallback = read(row_with("5", meta, "'t'"));
    ASSERT_TRUE(fallback) << meta;
    EXPECT_EQ(fallback->meta, Json::object()) << meta;
  }

  // occurred_at must be an integer, so text, a real or NULL is refused. The title must be text, so
  // NULL, a blob or text that is not valid UTF-8 is refused, each as a Database error.
  for (const auto& [occurred_at, title] : {std::pair{"'5'", "'t'"}, {"5.0", "'t'"}, {"NULL", "'t'"},
                                           {"5", "NULL"}, {"5", "x'74'"}, {"5", "CAST(x'ff' AS TEXT)"}}) {
    auto bad = read(row_with(occurred_at, "'{}'", title));
    ASSERT_FALSE(bad) << occurred_at << " " << title;
    EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
  }
  // meta is read first: a row bad in two columns reports meta.
  auto meta_first = read(row_with("'5'", "1", "'t'"));
  ASSERT_FALSE(meta_first);
  EXPECT_NE(meta_first.error().text().find("expected text"), std::string::npos) << meta_first.error().text();
}

// Every kind of white space, including U+3000, U+00A0, U+2028 and U+0085, folds into one space and
// is trimmed at both ends.
TEST(EntryExcerpt, CollapsesWhiteSpaceAndCountsCharacters) {
  EXPECT_EQ(entry_excerpt("  a\n\n b\t c  "), "a b c");
  EXPECT_EQ(entry_excerpt("\u3000x\u00a0\u2028y\u0085"), "x y");
  EXPECT_EQ(entry_excerpt(""), "");

  // 200 CJK characters of three bytes each keep 160 characters, not 160 bytes, and then get "…".
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += (i % 2 == 0) ? "记" : "忆";
  std::string first160;
  for (int i = 0; i < 160; ++i) first160 += (i % 2 == 0) ? "记" : "忆";
  EXPECT_EQ(entry_excerpt(chinese), first160 + "…");

  // An emoji as the 160th character is kept whole; one after it is cut.
  const std::string a159(159, 'a');
  EXPECT_EQ(entry_excerpt(a159 + "😀" + "b"), a159 + "😀…");
  EXPECT_EQ(entry_excerpt(a159 + "😀"), a159 + "😀");
  EXPECT_EQ(entry_excerpt(a159 + "b😀"), a159 + "b…");
  // Exactly 160 characters after collapsing get no mark.
  EXPECT_EQ(entry_excerpt("  " + a159 + "   \n"), a159);
  // After folding, a159 + " c" has 161 characters, so the cut at 160 keeps the trailing space
  // before "…".
  EXPECT_EQ(entry_excerpt(a159 + "  c"), a159 + " …");
  const std::string a160(160, 'a');
  EXPECT_EQ(entry_excerpt(a160 + " \t"), a160);
  // a160 + " \t" trims to exactly 160, so no mark; a160 + " b" folds to 162 and is cut to a160 +
  // "…".
  EXPECT_EQ(entry_excerpt(a160 + " b"), a160 + "…");
  // An ill-formed byte counts as one character and is kept as it is.
  EXPECT_EQ(entry_excerpt("x \xff y"), "x \xff y");
  // Two ill-formed bytes after 159 characters make 161, so the first byte is kept and the second
  // becomes the mark.
  EXPECT_EQ(entry_excerpt(a159 + "\xff\xfe"), a159 + "\xff…");
}

}  // namespace
}  // namespace tw
