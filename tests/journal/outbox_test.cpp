/*
 * Checks what the outbox writer queues in cloud_outbox and cloud_outbox_tag_members. It covers
 * when an entry counts as tracked for sync, the exact sorted-key action texts and their SHA-256
 * digests, which queued row carries the cloud revision, and which members an update sends. It also
 * covers how restoring, purging and sealing a draft letter rewrite the queue, and plan step and
 * tag operations. The Outbox helpers change a row with SQL the way an update does, then pass the
 * before and after rows to record_entry_update. The final test shows that an untracked journal
 * queues nothing at all.
 */
#include "journal/outbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "journal/outbox_fixture.hpp"

namespace tw {
namespace {

using test::OutboxRow;

class Outbox : public test::OutboxFixture {
 protected:
  // Changes the entry the way an update does (revision and updated_at move) and answers (before, after).
  std::pair<EntryRow, EntryRow> change(const std::string& id, const std::string& set_clause) {
    // The row is read, updated with revision and updated_at each moved by one, and read again, so
    // record_entry_update sees the same pair a real update would produce.
    EntryRow before = row(id);
    exec("UPDATE entries SET " + set_clause + ", revision = revision + 1, updated_at = updated_at + 1 WHERE id = '" +
         id + "'");
    return {before, row(id)};
  }

  void update(const std::string& id, const std::string& set_clause,
              const std::optional<std::vector<std::string>>& tags = std::nullopt) {
    auto [before, after] = change(id, set_clause);
    // A tags value of nullopt leaves the tag list out of the update; a given list is sent even
    // when it is unchanged.
    auto done = record_entry_update(conn, clock, before, after, tags);
    ASSERT_TRUE(done) << done.error().display();
  }

  // A draft letter to oneself, unlocking a day after kStart.
  void insert_draft_letter(const std::string& id) {
    insert_entry(id, "letter", "future", "To me");
    // 1700086400000 is kStart plus 86,400,000 ms, one day.
    exec("UPDATE entries SET status = 'draft', unlock_at = 1700086400000, body = 'draft one' WHERE id = '" + id +
         "'");
  }
};

// The full creation text a sealed draft letter turns into: keys are sorted, and the body is the
// later "draft two".
constexpr const char* kSealedLetterCreate =
    R"({"clientRequestId":null,"createdAt":1700000000000,"endedAt":null,"kind":"letter","localDate":null,)"
    R"("mood":null,"occurredAt":1700000000000,"occurredPrecision":"minute","opType":"entry_create",)"
    R"("parentId":null,"payload":{"body":"draft two","bodyFormat":"plain","meta":{},"mode":"plaintext"},)"
    R"("starred":false,"status":"sealed","tags":[],"title":"To me","unlockAt":1700086400000})";

// The same members as the creation text minus clientRequestId, createdAt, kind and localDate,
// which an update does not carry.
constexpr const char* kSealedLetterFullUpdate =
    R"({"endedAt":null,"mood":null,"occurredAt":1700000000000,"occurredPrecision":"minute",)"
    R"("opType":"entry_update","parentId":null,)"
    R"("payload":{"body":"draft two","bodyFormat":"plain","meta":{},"mode":"plaintext"},)"
    R"("starred":false,"status":"sealed","tags":[],"title":"To me","unlockAt":1700086400000})";

TEST_F(Outbox, GateFollowsPushReadinessImportMapAndCloudPurge) {
  insert_entry("n1", "thought", "present");
  insert_draft_letter("d1");
  insert_draft_letter("s1");
  // d1 stays a draft and s1 is sealed, for the import-item cases below.
  exec("UPDATE entries SET status = 'sealed' WHERE id = 's1'");

  constexpr const char* kJob =
      "INSERT INTO cloud_import_job (singleton, backup_path, backup_digest) VALUES (1, 'b', 'd');";
  constexpr const char* kDraftItem =
      "INSERT INTO cloud_import_items (id, tier, body_omitted, payload) "
      "VALUES ('d1', 1, 0, '{\"kind\":\"letter\",\"status\":\"draft\"}');";
  constexpr const char* kSealedItem =
      "INSERT INTO cloud_import_items (id, tier, body_omitted, payload) "
      "VALUES ('s1', 1, 0, '{\"kind\":\"letter\",\"status\":\"sealed\"}');";
  const std::string kMapD1 = "INSERT INTO cloud_entry_map (remote_id, local_id, kind) VALUES ('r-d1', 'd1', 'letter');";

  struct Case {
    std::string name;
    std::string setup;
    const char* id;
    bool tracked;
  };
  // An entry is tracked when pushing is ready, when a first import job exists, or when the entry
  // is mapped. A cloud purge untracks it even with push ready. A draft letter among the import
  // items is untracked until it is mapped, while a sealed letter is tracked.
  const std::vector<Case> cases = {
      {"nothing set up", "", "n1", false},
      {"ready to push", "UPDATE cloud_checkpoint SET push_ready = 1;", "n1", true},
      {"first import job", kJob, "n1", true},
      {"mapped entry without push readiness",
       "INSERT INTO cloud_entry_map (remote_id, local_id, kind) VALUES ('r-n1', 'n1', 'thought');", "n1", true},
      {"purged on the cloud",
       "UPDATE cloud_checkpoint SET push_ready = 1; INSERT INTO cloud_entry_map (remote_id, local_id, kind, "
       "remote_purged_at) VALUES ('r-n1', 'n1', 'thought', 5);",
       "n1", false},
      {"unmapped draft letter among the import items", std::string(kJob) + kDraftItem, "d1", false},
      {"the same draft once mapped", std::string(kJob) + kDraftItem + kMapD1, "d1", true},
      {"sealed letter among the import items", std::string(kJob) + kSealedItem, "s1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty map, import tables and push readiness, so only its own setup
    // counts.
    exec("DELETE FROM cloud_entry_map; DELETE FROM cloud_import_items; DELETE FROM cloud_import_job; "
         "UPDATE cloud_checkpoint SET push_ready = 0;");
    if (!c.setup.empty()) exec(c.setup);
    auto tracked = entry_is_tracked(conn, c.id);
    ASSERT_TRUE(tracked) << tracked.error().display();
    EXPECT_EQ(*tracked, c.tracked);
  }

  // Without a checkpoint row the gate answers a DATABASE error rather than false.
  exec("DELETE FROM cloud_checkpoint");
  auto missing = entry_is_tracked(conn, "n1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "DATABASE");
}

TEST_F(Outbox, CreateUpdateUpdateDeleteQueueTheseExactTexts) {
  set_push_ready();
  insert_entry("t1", "thought", "present", "Morning");
  // meta is stored with "b" before "a"; the queued text below sorts them to "a" then "b".
  exec("UPDATE entries SET body = 'hello', client_request_id = 'req-00000001', meta = '{\"b\":1,\"a\":\"x\"}' "
       "WHERE id = 't1'");
  add_tag("t1", "alpha");
  add_tag("t1", "Zed");

  ASSERT_TRUE(record_entry_create(conn, clock, row("t1")));
  update("t1", "title = 'Evening'");
  // "Zed" is unlinked before the second update, which then passes the remaining list {"alpha"}.
  exec("DELETE FROM entry_tags WHERE entry_id = 't1' AND display_name = 'Zed'");
  update("t1", "body = 'hello world', starred = 1", std::vector<std::string>{"alpha"});
  // Taken before deleted_at is set, so the delete is recorded from the row as it stood before the
  // SQL.
  const EntryRow before_delete = row("t1");
  exec("UPDATE entries SET deleted_at = 1700000009000 WHERE id = 't1'");
  ASSERT_TRUE(record_entry_op(conn, clock, before_delete, EntryOp::Delete));

  const std::vector<OutboxRow> rows = outbox();
  ASSERT_EQ(rows.size(), 4u);
  // The creation carries every member, sorted by key. "Zed" sorts before "alpha" because
  // upper-case letters come first in byte order, and an absent status is written as null.
  EXPECT_EQ(rows[0].action,
            R"({"clientRequestId":"req-00000001","createdAt":1700000000000,"endedAt":null,"kind":"thought",)"
            R"("localDate":null,"mood":null,"occurredAt":1700000000000,"occurredPrecision":"minute",)"
            R"("opType":"entry_create","parentId":null,)"
            R"("payload":{"body":"hello","bodyFormat":"plain","meta":{"a":"x","b":1},"mode":"plaintext"},)"
            R"("starred":false,"status":null,"tags":["Zed","alpha"],"title":"Morning","unlockAt":null})");
  // The first update sends only the changed title.
  EXPECT_EQ(rows[1].action, R"({"opType":"entry_update","title":"Evening"})");
  EXPECT_EQ(rows[2].action,
            R"({"opType":"entry_update",)"
            R"("payload":{"body":"hello world","bodyFormat":"plain","meta":{"a":"x","b":1},"mode":"plaintext"},)"
            R"("starred":true,"tags":["alpha"]})");
  EXPECT_EQ(rows[3].action, R"({"opType":"entry_delete"})");

  // Digests computed outside the program over the texts above.
  EXPECT_EQ(rows[0].action_digest, "0857cf3cd5f0c03cd0a296fc190f7d34497cf45b9e4269e6b9d88f0a9cd617ce");
  EXPECT_EQ(rows[1].action_digest, "14da321270f28a465c09e82ed83c16ad175272ef929c44ff1fe5a68d3e2dfaea");
  EXPECT_EQ(rows[3].action_digest, "07d08f9adbb6f6f9663ddfdf181a469c529242be5673adacddb9a1f9464eed3f");
  // This row's digest is checked against the hash of its own text rather than a fixed value.
  EXPECT_EQ(rows[2].action_digest, sha256_hex(rows[2].action));

  // Insert gives 1 and each update adds one, giving 2 and 3. The delete keeps 3 because the SQL
  // that set deleted_at did not move the revision.
  const std::vector<std::int64_t> revisions = {1, 2, 3, 3};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].local_id, "t1");
    EXPECT_EQ(rows[i].kind, "thought");
    EXPECT_EQ(rows[i].local_revision, revisions[i]);
    EXPECT_EQ(rows[i].expected_revision, std::nullopt);  // never mapped
    EXPECT_EQ(rows[i].purge_draft, std::nullopt);
    EXPECT_EQ(rows[i].draft_content, 0);
    // 36 characters with '7' at index 14 is the text form of a version-7 UUID.
    EXPECT_EQ(rows[i].op_id.size(), 36u);
    EXPECT_EQ(rows[i].op_id[14], '7');
  }
}

TEST_F(Outbox, OnlyTheFirstQueuedRowOfAMappedEntryCarriesTheCloudRevision) {
  insert_entry("m1", "thought", "present", "One");
  insert_entry("m2", "thought", "present", "Two");
  map_entry("m1", "thought", 4, "sv4");
  map_entry("m2", "thought", 9, "sv9");
  // Clearing dirty lets the final count show that the updates mark both mapped entries dirty
  // again.
  exec("UPDATE cloud_entry_map SET dirty = 0");

  update("m1", "title = 'One again'");
  update("m1", "title = 'One more'");
  // A queued tag member of m2 holds its revision, just as a queued row would.
  exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) "
       "VALUES ('tag-op', 'tag-op', 'tag', '{\"opType\":\"tag_delete\",\"sourceTag\":\"x\"}', 'd')");
  exec("INSERT INTO cloud_outbox_tag_members (seq, local_id, expected_tags, before_tags, was_dirty, "
       "local_revision, local_updated_at) SELECT seq, 'm2', '[]', '[\"x\"]', 0, 1, 0 FROM cloud_outbox");
  update("m2", "title = 'Two again'");

  std::vector<OutboxRow> rows = outbox();
  ASSERT_EQ(rows.size(), 4u);
  // Only m1's first row carries the mapped revision 4 and sync version sv4, and its second row
  // carries none. rows[2] is the tag row, and m2's update carries nothing because the queued
  // member already holds m2's revision.
  EXPECT_EQ(rows[0].expected_revision, 4);
  EXPECT_EQ(rows[0].expected_sync_version, "sv4");
  EXPECT_EQ(rows[1].expected_revision, std::nullopt);
  EXPECT_EQ(rows[1].expected_sync_version, std::nullopt);
  EXPECT_EQ(rows[3].local_id, "m2");
  EXPECT_EQ(rows[3].expected_revision, std::nullopt);
  EXPECT_EQ(rows[3].expected_sync_version, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map WHERE dirty = 1"), 2);
}

TEST_F(Outbox, UpdatesSendExactlyTheChangedMembers) {
  insert_entry("u1", "thought", "present", "Title");
  exec("UPDATE entries SET ended_at = 1700000005000 WHERE id = 'u1'");
  add_tag("u1", "alpha");
  map_entry("u1", "thought", 1, "v1");
  // u1 is mapped at revision 1. Each case edits a copy of this base and clears the outbox first,
  // so every single row carries expected revision 1.
  const EntryRow base = row("u1");

  struct Case {
    const char* name;
    std::function<void(EntryRow&)> edit;
    std::optional<std::vector<std::string>> tags;
    const char* action;
  };
  // body and meta changes both send the whole payload. A bump of revision and updated_at alone, or
  // of fields never compared, sends a bare opType. A cleared ended_at is sent as null, and a given
  // tag list is sent even when unchanged.
  const std::vector<Case> cases = {
      {"body only", [](EntryRow& r) { r.body = "new"; }, std::nullopt,
       R"({"opType":"entry_update","payload":{"body":"new","bodyFormat":"plain","meta":{},"mode":"plaintext"}})"},
      {"meta only", [](EntryRow& r) { r.meta = Json{{"k", 1}}; }, std::nullopt,
       R"({"opType":"entry_update","payload":{"body":"","bodyFormat":"plain","meta":{"k":1},"mode":"plaintext"}})"},
      {"nothing compared changed", [](EntryRow& r) { r.revision += 1; r.updated_at += 1; }, std::nullopt,
       R"({"opType":"entry_update"})"},
      {"fields never compared",
       [](EntryRow& r) {
         r.local_date = "2024-01-01";
         r.kind = "memory";
         r.client_request_id = "req-00000002";
         r.opened_at = 5;
         r.deleted_at = 6;
         r.created_at = 7;
       },
       std::nullopt, R"({"opType":"entry_update"})"},
      {"ended_at cleared, star set",
       [](EntryRow& r) {
         r.ended_at.reset();
         r.starred = true;
       },
       std::nullopt, R"({"endedAt":null,"opType":"entry_update","starred":true})"},
      {"tag list passed unchanged", [](EntryRow&) {}, std::vector<std::string>{"alpha"},
       R"({"opType":"entry_update","tags":["alpha"]})"},
      {"every scalar member",
       [](EntryRow& r) {
         r.title = "T2";
         r.occurred_at = 1;
         r.occurred_precision = "day";
         r.ended_at = 2;
         r.mood = 3;
         r.status = "done";
         r.unlock_at = 4;
         r.parent_id = "p1";
       },
       std::nullopt,
       R"({"endedAt":2,"mood":3,"occurredAt":1,"occurredPrecision":"day","opType":"entry_update",)"
       R"("parentId":"p1","status":"done","title":"T2","unlockAt":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_outbox");
    EntryRow after = base;
    c.edit(after);
    auto done = record_entry_update(conn, clock, base, after, c.tags);
    ASSERT_TRUE(done) << done.error().display();
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, c.action);
    EXPECT_EQ(rows[0].expected_revision, 1);
  }
}

TEST_F(Outbox, AMetaNumberThatOnlyChangesItsWrittenFormIsSent) {
  // {"k":1} and {"k":1.0} are equal to nlohmann, but the stored text changed: the change is queued.
  insert_entry("m1", "thought", "present", "Title");
  map_entry("m1", "thought", 1, "v1");
  EntryRow before = row("m1");
  // meta is set directly on the rows, so before and after differ only in how the number 1 is
  // written.
  before.meta = Json{{"k", 1}};
  EntryRow after = before;
  after.meta = Json{{"k", 1.0}};
  ASSERT_TRUE(record_entry_update(conn, clock, before, after, std::nullopt));
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action,
            R"({"opType":"entry_update","payload":{"body":"","bodyFormat":"plain","meta":{"k":1.0},"mode":"plaintext"}})");
}

TEST_F(Outbox, RestoringAnUnknownTrashedEntryQueuesCreateDeleteRestore) {
  set_push_ready();
  insert_entry("x1", "memory", "past", "Old");
  exec("UPDATE entries SET deleted_at = 1700000001000 WHERE id = 'x1'");
  // x1 was never queued or mapped, so a restore first queues its creation and its deletion, then
  // the restore. The creation text leaves out deletedAt.
  ASSERT_TRUE(record_entry_op(conn, clock, row("x1"), EntryOp::Restore));

  const auto texts = actions();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[0].starts_with(R"({"clientRequestId":null,"createdAt":1700000000000,"endedAt":null,)"));
  EXPECT_EQ(texts[0].find("deletedAt"), std::string::npos);
  EXPECT_EQ(texts[1], R"({"opType":"entry_delete"})");
  EXPECT_EQ(texts[2], R"({"opType":"entry_restore"})");

  // The entry is now known, so a second operation queues only itself.
  ASSERT_TRUE(record_entry_op(conn, clock, row("x1"), EntryOp::Delete));
  // Three rows from the restore plus one delete.
  EXPECT_EQ(outbox().size(), 4u);
}

TEST_F(Outbox, PurgeKeepsTheWholeSnapshotWithFloatStepPositions) {
  insert_entry("g1", "goal", "future", "Run");
  exec("UPDATE entries SET status = 'active', deleted_at = 1700000002000 WHERE id = 'g1'");
  add_tag("g1", "health");
  // s2 is inserted first and positions are integers. The snapshot lists s1 then s2, by position,
  // and writes the positions as 1.0 and 2.0.
  exec("INSERT INTO plan_steps (id, entry_id, title, position, created_at, updated_at) VALUES "
       "('s2', 'g1', 'Ten km', 2, 1700000000002, 1700000000002), "
       "('s1', 'g1', 'Five km', 1, 1700000000001, 1700000000001)");
  map_entry("g1", "goal", 3, "sv3");

  ASSERT_TRUE(record_entry_op(conn, clock, row("g1"), EntryOp::Purge));
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  // The purge action itself is bare; the entry's full state goes into purge_draft.
  EXPECT_EQ(rows[0].action, R"({"opType":"entry_purge"})");
  ASSERT_TRUE(rows[0].purge_draft);
  EXPECT_EQ(*rows[0].purge_draft,
            R"({"clientRequestId":null,"createdAt":1700000000000,"deletedAt":1700000002000,"endedAt":null,)"
            R"("id":"g1","kind":"goal","localDate":null,"mood":null,"occurredAt":1700000000000,)"
            R"("occurredPrecision":"minute","openedAt":null,"parentId":null,)"
            R"("payload":{"body":"","bodyFormat":"plain","meta":{},"mode":"plaintext"},)"
            R"("planSteps":[)"
            R"({"createdAt":1700000000001,"doneAt":null,"dueAt":null,"entryId":"g1","id":"s1","position":1.0,)"
            R"("title":"Five km","updatedAt":1700000000001},)"
            R"({"createdAt":1700000000002,"doneAt":null,"dueAt":null,"entryId":"g1","id":"s2","position":2.0,)"
            R"("title":"Ten km","updatedAt":1700000000002}],)"
            R"("revision":1,"starred":false,"status":"active","tags":["health"],"title":"Run",)"
            R"("unlockAt":null,"updatedAt":1700000000000})");
  auto snapshot = entry_snapshot_action(conn, row("g1"));
  ASSERT_TRUE(snapshot);
  // The snapshot has 21 top-level members, the same keys listed in the purge text above.
  EXPECT_EQ(snapshot->size(), 21u);
}

TEST_F(Outbox, TheSameMembersGiveTheSameTextAndDigestWhateverTheirOrder) {
  set_push_ready();
  insert_entry("k1", "thought", "present");
  Json forward = Json::object();
  forward["opType"] = "entry_update";
  forward["title"] = "t";
  // The meta keys are in reverse order here, and the parsed copy differs in order at both levels.
  // Both are stored as the same sorted text.
  forward["payload"] = Json{{"mode", "plaintext"}, {"meta", Json{{"z", 1}, {"a", 2}}}};
  auto reversed = parse_json(R"({"title":"t","payload":{"meta":{"a":2,"z":1},"mode":"plaintext"},)"
                             R"("opType":"entry_update"})");
  ASSERT_TRUE(reversed);

  ASSERT_TRUE(insert_outbox_row(conn, clock, row("k1"), forward, std::nullopt));
  ASSERT_TRUE(insert_outbox_row(conn, clock, row("k1"), *reversed, std::nullopt));
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action,
            R"({"opType":"entry_update","payload":{"meta":{"a":2,"z":1},"mode":"plaintext"},"title":"t"})");
  EXPECT_EQ(rows[0].action, rows[1].action);
  EXPECT_EQ(rows[0].action_digest, rows[1].action_digest);
  // Equal texts and digests still get distinct operation ids.
  EXPECT_NE(rows[0].op_id, rows[1].op_id);
}

TEST_F(Outbox, DraftContentMarksOnlyRowsCarryingADraftsContent) {
  set_push_ready();
  insert_draft_letter("d1");
  ASSERT_TRUE(record_entry_create(conn, clock, row("d1")));
  update("d1", "body = 'draft two'");
  update("d1", "starred = 1");
  const Json attachment_edit = Json{{"opType", "attachment_add"}, {"_attachmentGeneration", "g"}};
  ASSERT_TRUE(insert_outbox_row(conn, clock, row("d1"), attachment_edit, std::nullopt));
  ASSERT_TRUE(record_entry_op(conn, clock, row("d1"), EntryOp::Delete));

  std::vector<std::int64_t> flags;
  for (const auto& r : outbox()) flags.push_back(r.draft_content);
  // In queue order: create 1, body update 1, starred update 0, attachment edit 1, delete 0.
  EXPECT_EQ(flags, (std::vector<std::int64_t>{1, 1, 0, 1, 0}));
}

TEST_F(Outbox, SealingCoalescesUnsentDraftRowsIntoOneCreation) {
  set_push_ready();
  insert_draft_letter("d1");
  ASSERT_TRUE(record_entry_create(conn, clock, row("d1")));
  update("d1", "body = 'draft two'");
  // The op_id of the unsent creation at the head of d1's queue.
  const std::string head_op = outbox().front().op_id;

  update("d1", "status = 'sealed'");
  const auto rows = outbox();
  // Sealing folds the two unsent draft rows into one full creation under the head's op_id. The
  // local revision is 3: insert 1, body update 2, seal 3.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_id, head_op);
  EXPECT_EQ(rows[0].action, kSealedLetterCreate);
  EXPECT_EQ(rows[0].action_digest, sha256_hex(kSealedLetterCreate));
  EXPECT_EQ(rows[0].local_revision, 3);
  EXPECT_EQ(rows[0].draft_content, 0);
}

TEST_F(Outbox, SealingRewritesAnUnsentUpdateHeadAndKeepsItsRevision) {
  insert_draft_letter("d1");
  map_entry("d1", "letter", 4, "sv4");
  update("d1", "body = 'draft two'");
  // The title keeps its value, but the revision moves, so this still queues a second row.
  update("d1", "title = 'To me'");  // a second unsent row
  const std::string head_op = outbox().front().op_id;

  update("d1", "status = 'sealed'");
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_id, head_op);
  EXPECT_EQ(rows[0].action, kSealedLetterFullUpdate);
  EXPECT_EQ(rows[0].expected_revision, 4);
  EXPECT_EQ(rows[0].expected_sync_version, "sv4");
  // The head keeps the mapped expected revision 4 and sv4. The local revision is 4: insert 1, body
  // 2, title 3, seal 4.
  EXPECT_EQ(rows[0].local_revision, 4);
  EXPECT_EQ(rows[0].draft_content, 0);
}

TEST_F(Outbox, SealingLeavesFrozenBlockedOrTagHeldRowsAlone) {
  struct Case {
    const char* name;
    const char* hold;
  };
  // Each hold leaves the queued row ineligible for rewriting: the head is frozen with a request,
  // the head is blocked, or a tag member for d1 is queued.
  const std::vector<Case> cases = {
      {"frozen head", "UPDATE cloud_outbox SET request = '{}', frozen_at = 1 WHERE local_id = 'd1'"},
      {"blocked head", "UPDATE cloud_outbox SET blocked = 1 WHERE local_id = 'd1'"},
      {"tag member queued",
       "INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES ('tag-op', 'tag-op', 'tag', "
       "'{}', 'd'); INSERT INTO cloud_outbox_tag_members (seq, local_id, expected_tags, before_tags, was_dirty, "
       "local_revision, local_updated_at) SELECT seq, 'd1', '[]', '[]', 0, 1, 0 FROM cloud_outbox "
       "WHERE op_id = 'tag-op'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from empty tables.
    exec("DELETE FROM cloud_outbox; DELETE FROM cloud_entry_map; DELETE FROM entries; "
         "DELETE FROM cloud_local_tombstones;");
    insert_draft_letter("d1");
    map_entry("d1", "letter", 4, "sv4");
    update("d1", "body = 'draft two'");
    exec(c.hold);
    const auto held = outbox();

    update("d1", "status = 'sealed'");
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), held.size() + 1);
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(rows[i].op_id, held[i].op_id);
      EXPECT_EQ(rows[i].action, held[i].action);
    }
    // The held rows stay as they were, and the seal appends a plain update. It carries no expected
    // revision because the held row or the tag member already holds it.
    EXPECT_EQ(rows.back().action,
              R"({"opType":"entry_update",)"
              R"("payload":{"body":"draft two","bodyFormat":"plain","meta":{},"mode":"plaintext"},)"
              R"("status":"sealed","tags":[]})");
    EXPECT_EQ(rows.back().expected_revision, std::nullopt);
    EXPECT_EQ(rows.back().draft_content, 0);
  }
}

TEST_F(Outbox, SealingADraftNothingKnowsQueuesOneCreation) {
  insert_draft_letter("d1");
  exec("UPDATE entries SET body = 'draft two' WHERE id = 'd1'");
  // The draft's body was changed with SQL before pushing was ready, so sealing finds nothing
  // queued for it and writes one creation.
  set_push_ready();  // sync switched on after the draft was written: nothing queued for it yet
  update("d1", "status = 'sealed'");
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, kSealedLetterCreate);
  EXPECT_EQ(rows[0].draft_content, 0);
}

TEST_F(Outbox, PlanStepOperationsAreQueuedUnderTheGoalWithFloatPositions) {
  set_push_ready();
  insert_entry("g1", "goal", "future", "Run");
  exec("UPDATE entries SET status = 'active', revision = 5 WHERE id = 'g1'");
  // The step's created time 1700000000001 and due time appear in the upsert, while its updated
  // time 1700000000009 does not.
  const PlanStep step{"s1", "g1", "Five km", std::nullopt, 1700000100000, 1.0, 1700000000001, 1700000000009};

  // false queues an upsert, true a delete.
  ASSERT_TRUE(record_plan_step_op(conn, clock, step, false));
  ASSERT_TRUE(record_plan_step_op(conn, clock, step, true));
  const auto rows = outbox();
  // The goal is unknown to the outbox, yet no creation of it is queued first.
  ASSERT_EQ(rows.size(), 2u);  // no baseline creation of the unknown goal
  EXPECT_EQ(rows[0].action,
            R"({"createdAt":1700000000001,"doneAt":null,"dueAt":1700000100000,"opType":"plan_step_upsert",)"
            R"("position":1.0,"stepId":"s1","title":"Five km"})");
  EXPECT_EQ(rows[1].action, R"({"opType":"plan_step_delete","stepId":"s1"})");
  for (const auto& r : rows) {
    EXPECT_EQ(r.local_id, "g1");
    EXPECT_EQ(r.kind, "goal");
    // Both rows take the goal's kind and its revision 5.
    EXPECT_EQ(r.local_revision, 5);
  }

  PlanStep orphan = step;
  orphan.entry_id = "nope";
  auto missing = record_plan_step_op(conn, clock, orphan, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found("entry nope"));
}

TEST_F(Outbox, TagRowsCarryTheirMembersAndTheCheckpointHead) {
  insert_entry("a", "thought", "present");
  insert_entry("b", "thought", "present");
  exec("UPDATE entries SET parent_id = 'a' WHERE id = 'b'");
  map_entry("a", "thought", 4, "sv4");
  add_tag("a", "alpha");
  add_tag("a", "Zed");
  add_tag("b", "alpha");
  exec("UPDATE cloud_entry_map SET dirty = 0");
  // Members list the entry, its tag names before the rename, and a flag that reads back as
  // was_dirty. "gone" has no entry and gets no member row.
  const std::vector<TagMember> members = {
      {"a", {"Zed", "alpha"}, false}, {"b", {"alpha"}, true}, {"gone", {"alpha"}, true}};
  // The rename as the tag command applies it before recording.
  exec("INSERT INTO tags (name, created_at) VALUES ('beta', 1); "
       "UPDATE entry_tags SET tag_id = (SELECT id FROM tags WHERE name = 'beta'), display_name = 'beta' "
       "WHERE display_name = 'alpha';");
  const Json action = Json{{"targetTag", "beta"}, {"sourceTag", "alpha"}, {"opType", "tag_rename"}};

  // Before sync is set up nothing is written, members included.
  ASSERT_TRUE(record_tag_op(conn, clock, action, members));
  EXPECT_TRUE(outbox().empty());

  // With a cursor set, the tag row's expected_head is that cursor, "c1".
  exec("UPDATE cloud_checkpoint SET cursor = 'c1', head_cursor = 'h1'");
  ASSERT_TRUE(record_tag_op(conn, clock, action, members));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  const OutboxRow& tag = rows[0];
  EXPECT_EQ(tag.kind, "tag");
  // A tag row uses its own op_id as its local_id.
  EXPECT_EQ(tag.local_id, tag.op_id);
  EXPECT_EQ(tag.action, R"({"opType":"tag_rename","sourceTag":"alpha","targetTag":"beta"})");
  EXPECT_EQ(tag.action_digest, sha256_hex(tag.action));
  EXPECT_EQ(tag.expected_head, "c1");
  EXPECT_EQ(tag.local_revision, std::nullopt);

  auto stmt = conn.prepare(
      "SELECT local_id, expected_tags, before_tags, base_revision, base_version, was_dirty, local_revision, "
      "local_updated_at, local_parent_id, needs_refresh FROM cloud_outbox_tag_members WHERE seq = ?1 "
      "ORDER BY local_id");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, tag.seq));
  std::vector<std::string> got;
  while (*stmt->step()) {
    got.push_back(stmt->text(0) + " " + stmt->text(1) + " " + stmt->text(2) + " " +
                  (stmt->is_null(3) ? "null" : stmt->text(3)) + " " + (stmt->is_null(4) ? "null" : stmt->text(4)) +
                  " " + stmt->text(5) + " " + stmt->text(6) + " " + stmt->text(7) + " " +
                  (stmt->is_null(8) ? "null" : stmt->text(8)) + " " + stmt->text(9));
  }
  // a is mapped, so it gets base revision 4 and sv4. b is unmapped, so both are null and its
  // parent a is recorded. expected_tags shows the lists after the rename and before_tags shows the
  // members' lists.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(a ["Zed","beta"] ["Zed","alpha"] 4 sv4 0 1 1700000000000 null 0)",
                     R"(b ["beta"] ["alpha"] null null 1 1 1700000000000 a 0)",
                 }));

  // The queued member holds the entry's cloud revision back from its next row.
  update("a", "title = 'later'");
  // The member queued for a holds its cloud revision, so a's next row carries none.
  EXPECT_EQ(outbox().back().expected_revision, std::nullopt);

  // Ready to push without a cursor: the head cursor; during a first import: no head at all.
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::string> head;
  };
  // With no cursor but push ready, the head falls back to head_cursor "h1". During a first import
  // no head is stored.
  const std::vector<Case> cases = {
      {"head cursor", "UPDATE cloud_checkpoint SET cursor = NULL, push_ready = 1", "h1"},
      {"first import running",
       "UPDATE cloud_checkpoint SET push_ready = 0; "
       "INSERT INTO cloud_import_job (singleton, backup_path, backup_digest) VALUES (1, 'b', 'd')",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setup);
    // A tag row with no members is still queued while sync is tracked.
    ASSERT_TRUE(record_tag_op(conn, clock, Json{{"opType", "tag_delete"}, {"sourceTag", "beta"}}, {}));
    EXPECT_EQ(outbox().back().kind, "tag");
    EXPECT_EQ(outbox().back().expected_head, c.head);
  }
}

TEST_F(Outbox, AnUntrackedJournalWritesNothing) {
  insert_entry("t1", "thought", "present");
  insert_entry("g1", "goal", "future");
  exec("UPDATE entries SET status = 'active' WHERE id = 'g1'");
  insert_draft_letter("d1");

  ASSERT_TRUE(record_entry_create(conn, clock, row("t1")));
  update("t1", "title = 'x'", std::vector<std::string>{"a"});
  update("d1", "status = 'sealed'");
  // Every entry operation is tried on the untracked entry.
  for (EntryOp op : {EntryOp::Delete, EntryOp::Restore, EntryOp::Purge, EntryOp::LetterOpen}) {
    ASSERT_TRUE(record_entry_op(conn, clock, row("t1"), op));
  }
  ASSERT_TRUE(record_plan_step_op(conn, clock, PlanStep{"s1", "g1", "Step", {}, {}, 1.0, 1, 1}, false));
  const std::vector<TagMember> members = {{"t1", {"a"}, true}};
  ASSERT_TRUE(record_tag_op(conn, clock, Json{{"opType", "tag_delete"}, {"sourceTag", "a"}}, members));

  // Neither the outbox nor its tag members table received a row.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox_tag_members"), 0);
}

}  // namespace
}  // namespace tw
