// The schema's triggers at version 15: the search index follows entries and tags, deleted attachment rows queue
// their files, and the sync triggers mark mappings, keep tombstones, count seal changes and renew conflict ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "support/db_checks.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Fixture that opens a fresh database in a temporary directory for each test and hands the tests
// its connection plus small query helpers. Every test starts from the schema that open_database
// builds. TearDown then checks that the triggers left the database healthy.
class SchemaTriggers : public ::testing::Test {
 protected:
  // A fatal failure here stops SetUp early and leaves conn unopened; gtest then skips the test
  // body but still runs TearDown.
  void SetUp() override {
    auto db = open_database(dir_.path(), false);
    ASSERT_TRUE(db) << db.error().display();
    conn = std::move(db->conn);
  }

  // Runs after every test, including ones whose expectations failed, so damage left by a trigger
  // is reported per test.
  void TearDown() override { test::expect_database_healthy(conn); }

  // ASSERT_TRUE returns only from this helper, not from the calling test, so a failed statement is
  // recorded with its SQL text and the test continues.
  void exec(std::string_view sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  // On a failed query this records a non-fatal failure and returns -1. Comparisons against
  // expected counts such as 0 or 1 then fail visibly instead of reading an unset value.
  std::int64_t int_of(std::string_view sql) {
    auto value = sql::query_int(conn, sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().display();
    return value ? *value : -1;
  }

  // Renders each row as its columns joined by '|', with SQL NULL as the word NULL and empty text
  // as nothing. For example, five columns holding 'To me' and four empty strings give "To me||||".
  // A statement that fails to prepare yields no rows.
  std::vector<std::string> rows_of(std::string_view sql) {
    std::vector<std::string> rows;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().display();
    if (!stmt) return rows;
    while (*stmt->step()) {
      std::string line;
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (c > 0) line += '|';
        line += stmt->is_null(c) ? "NULL" : stmt->text(c);
      }
      rows.push_back(line);
    }
    return rows;
  }

  // Expects exactly one row. With none it returns an empty string, and with several it returns the
  // first, recording a failure in both cases.
  std::string text_of(std::string_view sql) {
    auto rows = rows_of(sql);
    EXPECT_EQ(rows.size(), 1U) << sql;
    return rows.empty() ? std::string() : rows.front();
  }

  // Every timestamp is fixed at 100, so later expectations such as a tombstone's deleted_at of 100
  // come from here.
  void insert_entry(std::string_view id, std::string_view kind, std::string_view dimension) {
    auto done = sql::execute(conn,
                             "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) "
                             "VALUES (?1, ?2, ?3, 100, 100, 100)",
                             id, dimension, kind);
    ASSERT_TRUE(done) << done.error().display();
  }

  // Kind, mime, size and hash are fixed; only the id, the owning entry and the file name vary, and
  // the file name is what attachment_deletes keys on.
  void add_attachment(std::string_view id, std::string_view entry_id, std::string_view file_name) {
    auto done = sql::execute(conn,
                             "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, "
                             "created_at) VALUES (?1, ?2, 'image', ?3, 'image/png', 1, 's', 1)",
                             id, entry_id, file_name);
    ASSERT_TRUE(done) << done.error().display();
  }

  // Public so tests can call exec directly and inspect the error a refused statement returns.
  sql::Connection conn;

 private:
  // Directory passed to open_database in SetUp.
  test::TempDir dir_;
};

// regex_match must cover the whole string, so uppercase digits or any length other than 32 fail.
bool is_hex32(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{32}")); }

TEST_F(SchemaTriggers, SearchRowsFollowEntriesTrashAndRestore) {
  exec("INSERT INTO entries (id, dimension, kind, title, body_text, meta, occurred_at, created_at, updated_at) "
       "VALUES ('m', 'past', 'memory', 'ÀÉÎ Straße', 'Am Meer', "
       "'{\"place\":\"Kiel\",\"n\":3,\"who\":{\"names\":[\"Ida\"]}}', 1, 1, 1)");
  // Display columns keep the text as written, while the _key columns are lowercased, including the
  // accented letters. extra holds meta's string values, both the top-level place and the nested
  // name, joined by a space. The number 3 is left out.
  const std::string indexed = "ÀÉÎ Straße|Am Meer|Kiel Ida|àéî straße|am meer|kiel ida";
  const std::string row_sql =
      "SELECT title, body, extra, title_key, body_key, extra_key FROM entries_fts WHERE rowid = "
      "(SELECT seq FROM entries WHERE id = 'm')";
  EXPECT_EQ(rows_of(row_sql), std::vector<std::string>{indexed});
  // A lowercase query on title_key finds the mixed-case title.
  EXPECT_EQ(int_of("SELECT count(*) FROM entries_fts WHERE entries_fts MATCH 'title_key : \"straße\"'"), 1);

  // Trashing removes the search row, and clearing deleted_at rebuilds it unchanged.
  exec("UPDATE entries SET deleted_at = 5 WHERE id = 'm'");
  EXPECT_EQ(int_of("SELECT count(*) FROM entries_fts"), 0);
  exec("UPDATE entries SET deleted_at = NULL WHERE id = 'm'");
  EXPECT_EQ(rows_of(row_sql), std::vector<std::string>{indexed});

  // Any edit rewrites the row, so title_key follows the new title.
  exec("UPDATE entries SET title = 'Neu' WHERE id = 'm'");
  EXPECT_EQ(text_of("SELECT title_key FROM entries_fts"), "neu");
  exec("DELETE FROM entries WHERE id = 'm'");
  EXPECT_EQ(int_of("SELECT count(*) FROM entries_fts"), 0);

  // A trashed entry is never indexed, not even when it is written.
  exec("INSERT INTO entries (id, dimension, kind, title, occurred_at, created_at, updated_at, deleted_at) "
       "VALUES ('t', 'past', 'memory', 'gone', 1, 1, 1, 1)");
  EXPECT_EQ(int_of("SELECT count(*) FROM entries_fts"), 0);
}

TEST_F(SchemaTriggers, SealedLetterWithoutUnsealedMarkerIsIndexedByItsTitleOnly) {
  exec("INSERT INTO entries (id, dimension, kind, title, body_text, meta, status, unlock_at, occurred_at, "
       "created_at, updated_at) VALUES ('l', 'future', 'letter', 'To me', 'secret words', '{\"m\":\"hidden\"}', "
       "'sealed', 500, 500, 1, 1)");
  exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'Hope', 1)");
  exec("INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('l', 1, 'Hope')");
  // While sealed, body, extra and both keys are empty strings, not NULL, and the linked tag is
  // kept out along with meta.
  EXPECT_EQ(rows_of("SELECT title, body, extra, body_key, extra_key FROM entries_fts"),
            std::vector<std::string>{"To me||||"});
  // Once unsealed_at is set, extra lists the tag's display name before the meta value.
  exec("UPDATE entries SET unsealed_at = 600 WHERE id = 'l'");
  EXPECT_EQ(rows_of("SELECT title, body, extra FROM entries_fts"),
            std::vector<std::string>{"To me|secret words|Hope hidden"});
  // Clearing unsealed_at and moving unlock_at later hides the body and extra again.
  exec("UPDATE entries SET unsealed_at = NULL, unlock_at = 900 WHERE id = 'l'");
  EXPECT_EQ(rows_of("SELECT body, extra FROM entries_fts"), std::vector<std::string>{"|"});
}

TEST_F(SchemaTriggers, SearchRowsListedWhenTheirTagSpellingsChange) {
  insert_entry("a", "memory", "past");
  insert_entry("b", "memory", "past");
  exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'Reise', 1), (2, 'Meer', 1)");
  exec("INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('a', 1, 'Reise'), ('a', 2, 'Meer'), "
       "('b', 1, 'REISE')");
  const std::string extras = "SELECT extra, extra_key FROM entries_fts ORDER BY rowid";
  const std::string current = "SELECT extra, extra_key FROM entries_fts_source ORDER BY rowid";
  const std::string listed = "SELECT e.id FROM entries_fts_stale s JOIN entries e ON e.seq = s.seq ORDER BY e.id";
  // Each entry's extra uses the display names on its own links, so 'REISE' stays uppercase in
  // extra and appears as 'reise' in the key.
  EXPECT_EQ(rows_of(extras), (std::vector<std::string>{"Reise Meer|reise meer", "REISE|reise"}));
  EXPECT_EQ(rows_of(listed), std::vector<std::string>{});

  // A spelling changed or unlinked leaves the search row as it was and lists it; the source says what it holds.
  exec("UPDATE entry_tags SET display_name = 'Reisen' WHERE entry_id = 'a' AND tag_id = 1");
  // The stored search row still shows 'Reise', while the source view already computes 'Reisen'.
  EXPECT_EQ(rows_of(extras), (std::vector<std::string>{"Reise Meer|reise meer", "REISE|reise"}));
  EXPECT_EQ(rows_of(current), (std::vector<std::string>{"Reisen Meer|reisen meer", "REISE|reise"}));
  exec("DELETE FROM entry_tags WHERE entry_id = 'b'");
  // Both entries are listed: a for the respelling, b for the unlink.
  EXPECT_EQ(rows_of(listed), (std::vector<std::string>{"a", "b"}));

  // Any write of the row takes it off the list: an edit, a tag linked.
  exec("UPDATE entries SET title = 'x' WHERE id = 'a'");
  exec("INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('b', 2, 'Meer')");
  EXPECT_EQ(rows_of(extras), (std::vector<std::string>{"Reisen Meer|reisen meer", "Meer|meer"}));
  EXPECT_EQ(rows_of(listed), std::vector<std::string>{});

  // A trashed or deleted entry leaves the list with its row; its links removed with it list nothing.
  exec("DELETE FROM entry_tags WHERE entry_id = 'a' AND tag_id = 2");
  exec("UPDATE entries SET deleted_at = 5 WHERE id = 'a'");
  exec("DELETE FROM entries WHERE id = 'b'");
  EXPECT_EQ(rows_of(listed), std::vector<std::string>{});
  exec("UPDATE entries SET deleted_at = NULL WHERE id = 'a'");
  // Restoring a rebuilds its row with only the tag still linked.
  EXPECT_EQ(rows_of(extras), std::vector<std::string>{"Reisen|reisen"});
}

TEST_F(SchemaTriggers, DeletedAttachmentRowsQueueTheirFiles) {
  insert_entry("e1", "moment", "present");
  insert_entry("e2", "moment", "present");
  add_attachment("a1", "e1", "f1.png");
  add_attachment("a2", "e1", "f2.png");
  add_attachment("a3", "e2", "f3.png");

  // The queue row keeps the file name together with the attachment and entry it came from.
  exec("DELETE FROM attachments WHERE id = 'a1'");
  EXPECT_EQ(rows_of("SELECT file_name, attachment_id, entry_id FROM attachment_deletes"),
            std::vector<std::string>{"f1.png|a1|e1"});
  // A purge cascades to the attachment rows, which queue their files too.
  exec("DELETE FROM entries WHERE id = 'e1'");
  EXPECT_EQ(rows_of("SELECT file_name, attachment_id, entry_id FROM attachment_deletes ORDER BY file_name"),
            (std::vector<std::string>{"f1.png|a1|e1", "f2.png|a2|e1"}));
  // A rolled-back deletion queues nothing.
  exec("BEGIN; DELETE FROM attachments WHERE id = 'a3'; ROLLBACK;");
  EXPECT_EQ(int_of("SELECT count(*) FROM attachment_deletes"), 2);

  // A file name that is already queued makes the deleting statement fail.
  add_attachment("a4", "e2", "f1.png");
  auto refused = conn.exec("DELETE FROM attachments WHERE id = 'a4'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "UNIQUE constraint failed: attachment_deletes.file_name");
  EXPECT_EQ(int_of("SELECT count(*) FROM attachments WHERE id = 'a4'"), 1);
}

TEST_F(SchemaTriggers, PlanStepsBelongOnlyToGoals) {
  insert_entry("g", "goal", "future");
  insert_entry("d", "dream", "future");
  const std::string insert = "INSERT INTO plan_steps (id, entry_id, title, created_at, updated_at) VALUES ";
  exec(insert + "('s1', 'g', 'step', 1, 1)");
  // A dream entry and an id with no entry at all are refused with the same message. display()
  // prefixes it with "database: ".
  for (std::string entry : {"d", "missing"}) {
    auto refused = conn.exec(insert + "('s2', '" + entry + "', 'step', 1, 1)");
    ASSERT_FALSE(refused) << entry;
    EXPECT_EQ(refused.error().display(), "database: plan steps can only belong to a goal");
  }
}

TEST_F(SchemaTriggers, EntryChangesMarkMappingsDirtyOnlyWhenUpdatedAtOrParentMoves) {
  insert_entry("e", "memory", "past");
  insert_entry("p", "memory", "past");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind) VALUES ('r', 'e', 'memory')");
  const std::string dirty = "SELECT dirty FROM cloud_entry_map WHERE local_id = 'e'";

  exec("UPDATE entries SET title = 'only the title' WHERE id = 'e'");
  EXPECT_EQ(int_of(dirty), 0);
  // Writing the same updated_at value of 100 again is not a change, so the mapping stays clean.
  exec("UPDATE entries SET updated_at = 100 WHERE id = 'e'");
  EXPECT_EQ(int_of(dirty), 0) << "same value";
  exec("UPDATE entries SET title = 'edited', updated_at = 101 WHERE id = 'e'");
  EXPECT_EQ(int_of(dirty), 1);

  exec("UPDATE cloud_entry_map SET dirty = 0");
  // A parent move marks the mapping dirty even though updated_at stays the same.
  exec("UPDATE entries SET parent_id = 'p' WHERE id = 'e'");
  EXPECT_EQ(int_of(dirty), 1);
}

TEST_F(SchemaTriggers, DeletedEntriesLeaveTombstonesUnlessTheCloudRecordIsPurged) {
  insert_entry("plain", "memory", "past");
  insert_entry("trashed", "thought", "present");
  insert_entry("purged", "memory", "past");
  exec("UPDATE entries SET deleted_at = 150 WHERE id = 'trashed'");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_purged_at) VALUES ('r', 'purged', 'memory', 9)");

  // All three rows are deleted, but the entry whose cloud record has remote_purged_at set leaves
  // no tombstone. deleted_at is the trash time when one is set, 150 here, and otherwise 100, which
  // comes from insert_entry.
  exec("DELETE FROM entries");
  EXPECT_EQ(rows_of("SELECT id, kind, deleted_at FROM cloud_local_tombstones ORDER BY id"),
            (std::vector<std::string>{"plain|memory|100", "trashed|thought|150"}));

  // A second deletion of the same id fails on the tombstone's primary key.
  insert_entry("plain", "memory", "past");
  auto refused = conn.exec("DELETE FROM entries WHERE id = 'plain'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "UNIQUE constraint failed: cloud_local_tombstones.id");
}

TEST_F(SchemaTriggers, TagChangesMarkMappingsButRemovalLeavesPurgedOnesAlone) {
  insert_entry("live", "memory", "past");
  insert_entry("purged", "memory", "past");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_purged_at) VALUES "
       "('r1', 'live', 'memory', NULL), ('r2', 'purged', 'memory', 9)");
  exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'x', 1)");
  exec("INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('live', 1, 'x'), ('purged', 1, 'x')");
  // Linking a tag marks both mappings dirty, including the purged one.
  EXPECT_EQ(rows_of("SELECT local_id, dirty FROM cloud_entry_map ORDER BY local_id"),
            (std::vector<std::string>{"live|1", "purged|1"}));

  exec("UPDATE cloud_entry_map SET dirty = 0");
  // Rewriting the same display name marks nothing.
  exec("UPDATE entry_tags SET display_name = 'x'");
  EXPECT_EQ(int_of("SELECT count(*) FROM cloud_entry_map WHERE dirty = 1"), 0) << "same written form";
  // A change of case alone counts as a new written form.
  exec("UPDATE entry_tags SET display_name = 'X' WHERE entry_id = 'live'");
  EXPECT_EQ(int_of("SELECT dirty FROM cloud_entry_map WHERE local_id = 'live'"), 1);

  exec("UPDATE cloud_entry_map SET dirty = 0");
  // Removing links marks only the live mapping; the purged one keeps dirty at 0.
  exec("DELETE FROM entry_tags");
  EXPECT_EQ(rows_of("SELECT local_id, dirty FROM cloud_entry_map ORDER BY local_id"),
            (std::vector<std::string>{"live|1", "purged|0"}));
}

TEST_F(SchemaTriggers, ConflictsGetANewIdentityWheneverEitherSideChanges) {
  insert_entry("e", "memory", "past");
  exec("INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('r', 'e', 'c1', '{}')");
  const std::string first_id = text_of("SELECT conflict_id FROM cloud_conflicts");
  const std::string created = text_of("SELECT created_at FROM cloud_conflicts");
  // The insert fills in both conflict_id and created_at without the test supplying them.
  EXPECT_TRUE(is_hex32(first_id)) << first_id;
  EXPECT_NE(created, "NULL");

  std::string last_id = first_id;
  // Each change must produce a fresh 32-digit id that differs from the previous one; the lambda
  // then advances last_id for the next step.
  const auto expect_new_identity = [&](std::string_view change) {
    exec(change);
    const std::string now_id = text_of("SELECT conflict_id FROM cloud_conflicts");
    EXPECT_TRUE(is_hex32(now_id)) << change;
    EXPECT_NE(now_id, last_id) << change;
    last_id = now_id;
  };
  const auto expect_same_identity = [&](std::string_view change) {
    exec(change);
    EXPECT_EQ(text_of("SELECT conflict_id FROM cloud_conflicts"), last_id) << change;
  };

  expect_new_identity("UPDATE cloud_conflicts SET code = 'c2'");
  // A new identity keeps the original created_at.
  EXPECT_EQ(text_of("SELECT created_at FROM cloud_conflicts"), created);
  // code already holds 'c2', so only push_conflict changes, and that keeps the id.
  expect_same_identity("UPDATE cloud_conflicts SET code = 'c2', push_conflict = 1");
  expect_new_identity("UPDATE cloud_conflicts SET local_draft = '{\"a\":1}'");
  expect_new_identity("UPDATE entries SET revision = 2 WHERE id = 'e'");
  // An entry change touching neither revision nor deleted_at keeps the id.
  expect_same_identity("UPDATE entries SET title = 'only the title' WHERE id = 'e'");
  expect_new_identity("UPDATE entries SET deleted_at = 5 WHERE id = 'e'");
  // A new attachment edit renews the id. A later attempts count leaves it unchanged, and a new
  // generation renews it again.
  expect_new_identity("INSERT INTO cloud_attachment_edits (id, entry_id, generation) VALUES ('a', 'e', 'g1')");
  expect_same_identity("UPDATE cloud_attachment_edits SET attempts = 3");
  expect_new_identity("UPDATE cloud_attachment_edits SET generation = 'g2'");
  // The conflict row outlives its entry's deletion, since text_of still finds exactly one row, and
  // the deletion renews its id.
  expect_new_identity("DELETE FROM entries WHERE id = 'e'");
}

TEST_F(SchemaTriggers, SealEpochCountsSealChanges) {
  insert_entry("l", "memory", "past");
  const std::string epoch = "SELECT attachment_seal_epoch FROM cloud_checkpoint";
  exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) "
       "VALUES ('l', 'r', 1, 500, 1)");
  // Inserting a seal raises the epoch to 1.
  EXPECT_EQ(int_of(epoch), 1);
  // locked and unlock_at are rewritten with their old values and only revision changes, so the
  // epoch stays at 1.
  exec("UPDATE cloud_attachment_seals SET locked = 1, unlock_at = 500, revision = 2");
  EXPECT_EQ(int_of(epoch), 1);
  // Unlocking raises the epoch to 2, and a new unlock_at then raises it to 3.
  exec("UPDATE cloud_attachment_seals SET locked = 0");
  EXPECT_EQ(int_of(epoch), 2);
  exec("UPDATE cloud_attachment_seals SET unlock_at = 600");
  EXPECT_EQ(int_of(epoch), 3);
}

TEST_F(SchemaTriggers, ReleasedTagMembersClearTheTagOnlyDirtyBit) {
  insert_entry("e", "memory", "past");
  insert_entry("other", "memory", "past");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, dirty) VALUES "
       "('r1', 'e', 'memory', 1), ('r2', 'other', 'memory', 1)");
  exec("INSERT INTO cloud_outbox (seq, op_id, local_id, kind, action, action_digest) VALUES "
       "(1, 'op1', 'op1', 'tag', '{}', 'd'), (2, 'op2', 'op2', 'tag', '{}', 'd')");
  const std::string member =
      "INSERT INTO cloud_outbox_tag_members (seq, local_id, expected_tags, before_tags, was_dirty, "
      "local_revision, local_updated_at, local_parent_id, needs_refresh) VALUES ";
  // Member e records updated_at 100 with needs_refresh 1, matching the entry as insert_entry left
  // it. Member other has needs_refresh 0.
  exec(member + "(1, 'e', '[]', '[]', 0, 1, 100, NULL, 1), (2, 'other', '[]', '[]', 0, 1, 100, NULL, 0)");

  // Without needs_refresh nothing else changes.
  exec("DELETE FROM cloud_outbox_tag_members WHERE seq = 2");
  EXPECT_EQ(rows_of("SELECT local_id, dirty FROM cloud_entry_map ORDER BY local_id"),
            (std::vector<std::string>{"e|1", "other|1"}));
  EXPECT_EQ(int_of("SELECT push_needs_pull FROM cloud_checkpoint"), 0);

  // With it (here through the cascade from its outbox row) the checkpoint waits for a pull, and the entry, still
  // at the recorded state and with nothing else queued, is clean again.
  exec("DELETE FROM cloud_outbox WHERE seq = 1");
  EXPECT_EQ(rows_of("SELECT local_id, dirty FROM cloud_entry_map ORDER BY local_id"),
            (std::vector<std::string>{"e|0", "other|1"}));
  EXPECT_EQ(int_of("SELECT push_needs_pull FROM cloud_checkpoint"), 1);

  // An entry that moved on since the member was recorded stays dirty.
  exec("INSERT INTO cloud_outbox (seq, op_id, local_id, kind, action, action_digest) "
       "VALUES (3, 'op3', 'op3', 'tag', '{}', 'd')");
  // Recorded at updated_at 99 while the entry is at 100, so the member no longer matches the
  // entry.
  exec(member + "(3, 'other', '[]', '[]', 0, 1, 99, NULL, 1)");
  exec("DELETE FROM cloud_outbox_tag_members WHERE seq = 3");
  // needs_refresh is set, yet the mismatched updated_at keeps the mapping dirty.
  EXPECT_EQ(int_of("SELECT dirty FROM cloud_entry_map WHERE local_id = 'other'"), 1);
}

}  // namespace
}  // namespace tw
