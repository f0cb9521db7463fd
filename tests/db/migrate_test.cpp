/*
 * Checks the schema migrations: their order, that a fresh folder reaches the newest version, and
 * that reopening changes nothing. It also checks that stepwise runs build the same schema as a
 * single run and what single migrations do to data left by older versions. Databases are built at
 * a chosen version, either on disk with the connection settings or in memory without them. They
 * are then seeded by SQL, migrated further and compared through helpers that flatten query results
 * into text rows. The final tests check that a newer schema is refused and left untouched, and
 * that a failing script rolls back the whole run.
 */
#include "db/migrate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "db/connection.hpp"
#include "support/db_checks.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

using SchemaRow = std::tuple<std::string, std::string, std::optional<std::string>>;

// Returns the rows of sqlite_schema sorted by type and name. The sql column is NULL for indexes
// SQLite creates itself, so it is kept as nullopt and schemas compare exactly.
std::vector<SchemaRow> schema_of(sql::Connection& conn) {
  std::vector<SchemaRow> rows;
  auto stmt = conn.prepare("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt) return rows;
  while (*stmt->step()) {
    rows.emplace_back(stmt->text(0), stmt->text(1), stmt->is_null(2) ? std::nullopt : std::optional(stmt->text(2)));
  }
  return rows;
}

// Returns -1 on failure, so a failing query also fails the comparison that follows it.
std::int64_t int_of(sql::Connection& conn, std::string_view sql) {
  auto value = sql::query_int(conn, sql);
  EXPECT_TRUE(value) << sql << ": " << value.error().display();
  return value ? *value : -1;
}

// Flattens each row into its columns joined by '|', writing NULL as "NULL", so a row ('a', 1,
// NULL) becomes "a|1|NULL". A step error is recorded and ends the rows.
std::vector<std::string> rows_of(sql::Connection& conn, std::string_view sql) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().display();
  if (!stmt) return rows;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql << ": " << row.error().display();
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += '|';
      line += stmt->is_null(c) ? "NULL" : stmt->text(c);
    }
    rows.push_back(line);
  }
  return rows;
}

void exec(sql::Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

// A database file in `dir` with the journal's connection settings, migrated to `version` only.
sql::Connection open_at_version(const fs::path& dir, std::int64_t version) {
  auto conn = sql::Connection::open(dir / kDatabaseFileName);
  EXPECT_TRUE(conn) << conn.error().display();
  // The settings come before the migrations, so the scripts run under them.
  EXPECT_TRUE(apply_connection_settings(*conn));
  auto migrated = run_migrations(*conn, version);
  EXPECT_TRUE(migrated) << migrated.error().display();
  return std::move(*conn);
}

// In memory and without connection settings, for tests that look only at the schema or data of one
// database.
sql::Connection memory_at_version(std::int64_t version) {
  auto conn = sql::Connection::open_in_memory();
  EXPECT_TRUE(conn) << conn.error().display();
  auto migrated = run_migrations(*conn, version);
  EXPECT_TRUE(migrated) << migrated.error().display();
  return std::move(*conn);
}

// Opening without the sweep brings the folder's database to the newest version. A failure is
// passed back, and a success is also checked for health.
Status migrate_to_latest(const fs::path& dir) {
  auto db = open_database(dir, false);
  if (!db) return fail(db.error());
  test::expect_database_healthy(db->conn);
  return {};
}

// Matches lower-case hex only, exactly 32 digits.
bool is_hex32(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{32}")); }

TEST(Migrations, AreTheScriptsInOrder) {
  std::vector<std::string> names;
  // The names are compared as a list, so their order matters and not just the set.
  for (const auto& migration : journal_migrations()) names.emplace_back(migration.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "0001_init", "0002_contract_1_2", "0003_attachment_request_keys", "0004_cloud_pull",
                       "0005_cloud_import", "0006_cloud_push", "0007_cloud_attachments",
                       "0008_cloud_attachment_seals", "0009_cloud_attachment_upload_state",
                       "0010_cloud_attachment_promoted", "0011_cloud_attachment_visibility_epoch",
                       "0012_cloud_attachment_verification", "0013_cloud_attachment_upload_repair",
                       "0014_cloud_conflict_resolution", "0015_search_ends_tag_counts",
                       "0016_cloud_import_item_batch", "0017_search_key_tails", "0018_search_stale_tag_rows"}));
}

TEST(Migrations, FreshFolderGetsDatabaseAttachmentsAndTheLatestSchemaAndReopeningChangesNothing) {
  test::TempDir dir;
  std::vector<SchemaRow> schema;
  std::string library_id;
  {
    auto db = open_database(dir.path(), true);
    ASSERT_TRUE(db) << db.error().display();
    // The folder itself is the generation directory here.
    EXPECT_EQ(db->generation_dir, dir.path());
    EXPECT_TRUE(fs::is_regular_file(dir / "tarnwick.sqlite3"));
    EXPECT_TRUE(fs::is_directory(dir / "attachments"));
    EXPECT_EQ(int_of(db->conn, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(rows_of(db->conn, "SELECT kind, dimension FROM entry_kinds ORDER BY rowid"),
              (std::vector<std::string>{"experience|past", "memory|past", "decision|past", "reflection|past",
                                        "review|past", "journal|present", "mood|present", "thought|present",
                                        "moment|present", "dream|future", "goal|future", "letter|future"}));
    // The checkpoint is a single row keyed by singleton = 1 and carries a 32-digit lower-case hex
    // library id.
    EXPECT_EQ(int_of(db->conn, "SELECT count(*) FROM cloud_checkpoint WHERE singleton = 1"), 1);
    library_id = rows_of(db->conn, "SELECT library_id FROM cloud_checkpoint").at(0);
    EXPECT_TRUE(is_hex32(library_id)) << library_id;
    schema = schema_of(db->conn);
    test::expect_database_healthy(db->conn);
  }
  // Reopening must keep the same library id, schema and 12 entry kinds, so nothing is seeded
  // twice.
  auto again = open_database(dir.path(), true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(int_of(again->conn, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(schema_of(again->conn), schema);
  EXPECT_EQ(rows_of(again->conn, "SELECT library_id FROM cloud_checkpoint"), std::vector<std::string>{library_id});
  EXPECT_EQ(int_of(again->conn, "SELECT count(*) FROM entry_kinds"), 12);
}

TEST(Migrations, StepwiseRunsBuildTheSameSchemaAsOneRun) {
  auto direct = memory_at_version(kSchemaVersion);
  // The starting versions include 14. Each one is migrated up to the newest, and its schema must
  // equal the one built in a single run.
  for (std::int64_t first : {1, 3, 7, 13, 14}) {
    auto stepwise = memory_at_version(first);
    EXPECT_EQ(int_of(stepwise, "PRAGMA user_version"), first);
    ASSERT_TRUE(run_migrations(stepwise, kSchemaVersion));
    EXPECT_EQ(schema_of(stepwise), schema_of(direct)) << "from version " << first;
  }
}

// The backup export fills the tables of a fresh version-3 database from the live journal column for column: that
// only holds while the later migrations leave every table of version 3 as it was (the export refuses otherwise).
TEST(Migrations, EveryTableOfVersion3IsDefinedAlikeAtTheNewestVersion) {
  auto newest = memory_at_version(kSchemaVersion);
  auto version3 = memory_at_version(3);
  // Each row joins a table's name and its full CREATE text, so any change to a column shows up as
  // a different string.
  constexpr std::string_view kTables = "SELECT name || ' ' || sql FROM sqlite_schema WHERE type = 'table' ORDER BY name";
  const std::vector<std::string> all = rows_of(newest, kTables);
  for (const std::string& table : rows_of(version3, kTables)) {
    // Only containment is checked: later versions may add tables, but every version-3 table must
    // appear with the same text.
    EXPECT_NE(std::find(all.begin(), all.end(), table), all.end()) << table;
  }
}

TEST(Migrations, Version1TagsWithTheSameKeyMergeIntoTheOldestAndKeepTheirWrittenForms) {
  test::TempDir dir;
  {
    auto conn = open_at_version(dir.path(), 1);
    // Tags 1 and 2 share a key, as do tags 3, 4 and 5, and entry c links both 5 and 4.
    exec(conn,
         "INSERT INTO entries (id, dimension, kind, title, occurred_at, created_at, updated_at) VALUES "
         "('a', 'past', 'memory', 'A', 1, 1, 1), ('b', 'past', 'memory', 'B', 2, 2, 2), "
         "('c', 'past', 'memory', 'C', 3, 3, 3);"
         "INSERT INTO entries (id, dimension, kind, status, unlock_at, unsealed_at, body_text, occurred_at, "
         "created_at, updated_at) VALUES ('l', 'future', 'letter', 'sealed', 10, 5, 'secret', 10, 1, 1);"
         "INSERT INTO tags (id, name, created_at) VALUES (1, 'Äpfel', 1), (2, 'äpfel', 1), (3, 'ÄÖ', 1), "
         "(4, 'äÖ', 1), (5, 'Äö', 1), (6, 'Birne', 1);"
         // c carries two forms that both merge into tag 3: the one of the smaller id wins.
         "INSERT INTO entry_tags (entry_id, tag_id) VALUES ('a', 1), ('a', 6), ('b', 2), ('c', 5), ('c', 4);");
  }
  // Leaving the scope closes the version-1 connection before the folder is migrated.
  ASSERT_TRUE(migrate_to_latest(dir.path()));

  auto conn = open_at_version(dir.path(), kSchemaVersion);
  // Each group keeps its smallest-id tag, 1 and 3, under that tag's own name, while tags 2, 4 and
  // 5 are gone.
  EXPECT_EQ(rows_of(conn, "SELECT id, name FROM tags ORDER BY id"),
            (std::vector<std::string>{"1|Äpfel", "3|ÄÖ", "6|Birne"}));
  // Links keep the form they were written with. b's link moves to tag 1 but shows "äpfel", and c's
  // two links collapse into one carrying tag 4's form "äÖ".
  EXPECT_EQ(rows_of(conn, "SELECT entry_id, tag_id, display_name FROM entry_tags ORDER BY entry_id, tag_id"),
            (std::vector<std::string>{"a|1|Äpfel", "a|6|Birne", "b|1|äpfel", "c|3|äÖ"}));
  // The merged written forms reach the search index, and the key index now refuses another form of a key.
  EXPECT_EQ(rows_of(conn, "SELECT rowid, extra, extra_key FROM entries_fts ORDER BY rowid"),
            (std::vector<std::string>{"1|Äpfel Birne|äpfel birne", "2|äpfel|äpfel", "3|äÖ|äö", "4||"}));
  auto duplicate = conn.exec("INSERT INTO tags (name, created_at) VALUES ('äö', 1)");
  ASSERT_FALSE(duplicate);
  // 'äö' has the same key as tag 3, so the insert breaks idx_tags_key.
  EXPECT_EQ(duplicate.error().text(), "UNIQUE constraint failed: index 'idx_tags_key'");
  // The unsealed markers start from the most restrictive state again.
  EXPECT_EQ(rows_of(conn, "SELECT unsealed_at FROM entries WHERE id = 'l'"), std::vector<std::string>{"NULL"});
  // The sealed letter's title and body stay out of the index.
  EXPECT_EQ(rows_of(conn, "SELECT title, body FROM entries_fts WHERE rowid = 4"), std::vector<std::string>{"|"});
}

TEST(Migrations, PortableTombstonesComeBackAndMalformedOnesAreSkipped) {
  const std::string valid = "01900000-0000-7000-8000-000000000001";
  const std::string other = "01900000-0000-7000-8000-000000000002";
  const std::string existing = "01900000-0000-7000-8000-00000000000e";
  struct Case {
    std::string value;
    std::vector<std::string> expected;
  };
  // The first case keeps only the first record for valid, plus the record for other, whose
  // negative time is accepted. Every other item is dropped: it names a live entry, has a
  // 35-character id or an unknown kind, has a deleted_at that is not a 64-bit integer, has an id
  // that is not a string, or is not an object. The other cases give nothing at all.
  const std::vector<Case> cases = {
      {"[{\"id\":\"" + valid + "\",\"kind\":\"memory\",\"deleted_at\":1700},"
       "{\"id\":\"" + valid + "\",\"kind\":\"goal\",\"deleted_at\":1800},"          // repeated id: first kept
       "{\"id\":\"" + other + "\",\"kind\":\"letter\",\"deleted_at\":-5},"
       "{\"id\":\"" + existing + "\",\"kind\":\"memory\",\"deleted_at\":1},"        // names a live entry
       "{\"id\":\"0190000-0000-7000-8000-000000000003\",\"kind\":\"memory\",\"deleted_at\":1},"  // 35 chars
       "{\"id\":\"01900000-0000-7000-8000-000000000004\",\"kind\":\"unknown\",\"deleted_at\":1},"
       "{\"id\":\"01900000-0000-7000-8000-000000000005\",\"kind\":\"memory\",\"deleted_at\":1.5},"
       "{\"id\":\"01900000-0000-7000-8000-000000000006\",\"kind\":\"memory\",\"deleted_at\":\"1\"},"
       "{\"id\":\"01900000-0000-7000-8000-000000000007\",\"kind\":\"memory\",\"deleted_at\":true},"
       "{\"id\":\"01900000-0000-7000-8000-000000000008\",\"kind\":\"memory\","
       "\"deleted_at\":100000000000000000000000000000},"                             // no 64-bit integer
       "{\"id\":[\"01900000-0000-7000-8000-00000000\"],\"kind\":\"memory\",\"deleted_at\":1},"
       "\"" + valid + "\", 7, null, []]",
       {valid + "|memory|1700", other + "|letter|-5"}},
      {"{\"id\":\"" + valid + "\",\"kind\":\"memory\",\"deleted_at\":1}", {}},
      {"\"not an array\"", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh version-3 database with one live entry, whose id a record may reuse.
    auto conn = memory_at_version(3);
    exec(conn, "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) "
               "VALUES ('" + existing + "', 'past', 'memory', 1, 1, 1)");
    auto stored = sql::execute(conn,
                               "INSERT INTO settings (key, value, updated_at) "
                               "VALUES ('tarnwick.android.tombstones.v1', ?1, 0)",
                               c.value);
    ASSERT_TRUE(stored) << stored.error().display();
    // Malformed content in the setting must not fail the migration; it only leaves records out.
    auto migrated = run_migrations(conn, 14);
    ASSERT_TRUE(migrated) << c.value << ": " << migrated.error().display();
    EXPECT_EQ(rows_of(conn, "SELECT id, kind, deleted_at FROM cloud_local_tombstones ORDER BY id"), c.expected)
        << c.value;
    EXPECT_EQ(int_of(conn, "SELECT count(*) FROM settings"), 1) << "the setting itself stays";
  }
}

TEST(Migrations, PushMigrationMarksLegacyDirtyMappings) {
  auto conn = memory_at_version(5);
  exec(conn,
       "INSERT INTO cloud_entry_map (remote_id, local_id, kind, dirty, import_body_omitted) VALUES "
       "('r1', 'e1', 'memory', 1, 0), ('r2', 'e2', 'memory', 1, 1), ('r3', 'e3', 'memory', 0, 0)");
  ASSERT_TRUE(run_migrations(conn, 6));
  // legacy_dirty is set only where dirty was set and import_body_omitted was not.
  EXPECT_EQ(rows_of(conn, "SELECT remote_id, legacy_dirty FROM cloud_entry_map ORDER BY remote_id"),
            (std::vector<std::string>{"r1|1", "r2|0", "r3|0"}));
  // push_needs_pull becomes 1 here and stays 0 in the clean database, whose only difference is
  // that no mapping is dirty.
  EXPECT_EQ(int_of(conn, "SELECT push_needs_pull FROM cloud_checkpoint"), 1);

  auto clean = memory_at_version(5);
  exec(clean, "INSERT INTO cloud_entry_map (remote_id, local_id, kind, dirty) VALUES ('r1', 'e1', 'memory', 0)");
  ASSERT_TRUE(run_migrations(clean, 6));
  EXPECT_EQ(int_of(clean, "SELECT push_needs_pull FROM cloud_checkpoint"), 0);
}

TEST(Migrations, AttachmentMigrationQueuesAnEditPerAttachmentAndReleasesTheAttachmentDirtyFlag) {
  test::TempDir dir;
  {
    auto conn = open_at_version(dir.path(), 6);
    exec(conn,
         "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES "
         "('e1', 'past', 'memory', 1, 1, 1), ('e2', 'past', 'memory', 1, 1, 1), "
         "('e3', 'past', 'memory', 1, 1, 1), ('e4', 'past', 'memory', 1, 1, 1);"
         "INSERT INTO cloud_entry_map (remote_id, local_id, kind, legacy_dirty) VALUES "
         "('r1', 'e1', 'memory', 0), ('r2', 'e2', 'memory', 0), ('r3', 'e3', 'memory', 0), "
         "('r4', 'e4', 'memory', 1);"
         "INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('r2', 'e2', 'c', '{}');"
         // The attachment triggers of this version mark e1, e2 and e4 dirty.
         "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) VALUES "
         "('a1', 'e1', 'image', 'a1.png', 'image/png', 1, 's', 1), "
         "('a2', 'e1', 'image', 'a2.png', 'image/png', 1, 's', 1), "
         "('a3', 'e2', 'image', 'a3.png', 'image/png', 1, 's', 1), "
         "('a4', 'e4', 'image', 'a4.png', 'image/png', 1, 's', 1);"
         "UPDATE cloud_entry_map SET dirty = 1 WHERE remote_id = 'r3';"
         "UPDATE cloud_checkpoint SET cursor = 'c1', push_needs_pull = 0;");
    // Four mappings are dirty: e1, e2 and e4 through the triggers and e3 through the explicit
    // update.
    EXPECT_EQ(int_of(conn, "SELECT count(*) FROM cloud_entry_map WHERE dirty = 1"), 4);
  }
  // One open migrates from version 6 all the way to the newest.
  ASSERT_TRUE(migrate_to_latest(dir.path()));

  auto conn = open_at_version(dir.path(), kSchemaVersion);
  EXPECT_EQ(rows_of(conn, "SELECT id, entry_id FROM cloud_attachment_edits ORDER BY id"),
            (std::vector<std::string>{"a1|e1", "a2|e1", "a3|e2", "a4|e4"}));
  // Each of the four edits gets its own 32-hex generation.
  const auto generations = rows_of(conn, "SELECT DISTINCT generation FROM cloud_attachment_edits");
  EXPECT_EQ(generations.size(), 4U);
  for (const auto& generation : generations) EXPECT_TRUE(is_hex32(generation)) << generation;
  // e1 loses its attachment reason; a conflict (e2), another reason (e3) and a legacy mapping (e4) keep it.
  EXPECT_EQ(rows_of(conn, "SELECT local_id, dirty FROM cloud_entry_map ORDER BY local_id"),
            (std::vector<std::string>{"e1|0", "e2|1", "e3|1", "e4|1"}));
  // The checkpoint needs a pull again, although it was set to 0 before migrating with cursor c1.
  EXPECT_EQ(int_of(conn, "SELECT push_needs_pull FROM cloud_checkpoint"), 1);
  // Attachment changes no longer mark the entry.
  exec(conn, "UPDATE attachments SET caption = 'new' WHERE id = 'a1'");
  // After the migration, editing attachment a1 leaves e1's mapping clean.
  EXPECT_EQ(int_of(conn, "SELECT dirty FROM cloud_entry_map WHERE local_id = 'e1'"), 0);
}

TEST(Migrations, SealMigrationSeedsSealsFromLockedLetterConflicts) {
  auto conn = memory_at_version(7);
  exec(conn,
       "INSERT INTO entries (id, dimension, kind, status, unlock_at, occurred_at, created_at, updated_at) VALUES "
       "('l1', 'future', 'letter', 'sealed', 900, 900, 1, 1), ('l2', 'future', 'letter', 'sealed', 900, 900, 1, 1), "
       "('l3', 'future', 'letter', 'sealed', 900, 900, 1, 1), ('l4', 'future', 'letter', 'sealed', 900, 900, 1, 1), "
       "('l5', 'future', 'letter', 'sealed', 900, 900, 1, 1);"
       "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES "
       "('m1', 'past', 'memory', 1, 1, 1);"
       "INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_revision, remote_purged_at) VALUES "
       "('r1', 'l1', 'letter', 3, NULL), ('r2', 'l2', 'letter', 5, NULL), ('r3', 'l3', 'letter', 1, 99), "
       "('r4', 'l4', 'letter', NULL, NULL), ('r5', 'l5', 'letter', NULL, NULL), ('r6', 'm1', 'letter', NULL, NULL);"
       "INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES "
       "('r1', 'l1', 'c', '{\"id\":\"r1\",\"status\":\"sealed\",\"sealedLocked\":true,\"unlockAt\":2000,\"revision\":3}'),"
       "('r2', 'l2', 'c', '{\"id\":\"r2\",\"status\":\"sealed\",\"sealedLocked\":true,\"unlockAt\":2000,\"revision\":4}'),"
       "('r3', 'l3', 'c', '{\"id\":\"r3\",\"status\":\"sealed\",\"sealedLocked\":true,\"unlockAt\":2000,\"revision\":3}'),"
       "('r4', 'l4', 'c', '{\"id\":\"r4\",\"status\":\"sealed\",\"sealedLocked\":false,\"unlockAt\":2000,\"revision\":1}'),"
       "('r5', 'l5', 'c', '{\"id\":\"r5\",\"status\":\"sealed\",\"sealedLocked\":1,\"unlockAt\":2000.5,\"revision\":1}'),"
       "('r6', 'm1', 'c', '{\"id\":\"r6\",\"status\":\"sealed\",\"sealedLocked\":1,\"unlockAt\":2000,\"revision\":1}');"
       "INSERT INTO cloud_attachment_edits (id, entry_id, generation, upload_lease_id, upload_expires_at) "
       "VALUES ('a1', 'm1', 'g', 'lease', 5);");
  // Only l1 qualifies: its projection is locked with an integer unlock time, its revision equals
  // the mapping's, its mapping has no purge time, and its entry is a letter. Each of the others
  // differs in at least one of these.
  ASSERT_TRUE(run_migrations(conn, 14));
  EXPECT_EQ(rows_of(conn, "SELECT entry_id, remote_id, revision, unlock_at, locked FROM cloud_attachment_seals"),
            std::vector<std::string>{"l1|r1|3|2000|1"});
  EXPECT_EQ(int_of(conn, "SELECT push_needs_pull FROM cloud_checkpoint"), 0) << "no cursor yet";
  // Later migrations: earlier upload leases are dropped; the seal epoch starts at 0.
  EXPECT_EQ(rows_of(conn, "SELECT upload_lease_id, upload_expires_at FROM cloud_attachment_edits"),
            std::vector<std::string>{"NULL|NULL"});
  EXPECT_EQ(int_of(conn, "SELECT attachment_seal_epoch FROM cloud_checkpoint"), 0);
}

TEST(Migrations, ConflictResolutionMigrationGivesEveryConflictItsIdentity) {
  auto conn = memory_at_version(13);
  exec(conn,
       "INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES "
       "('r1', 'e1', 'c', '{}'), ('r2', 'e2', 'c', '{}')");
  ASSERT_TRUE(run_migrations(conn, 14));
  // Each of the two conflicts gets its own id.
  const auto ids = rows_of(conn, "SELECT DISTINCT conflict_id FROM cloud_conflicts");
  ASSERT_EQ(ids.size(), 2U);
  for (const auto& id : ids) EXPECT_TRUE(is_hex32(id)) << id;
  // Stamped with the current time in milliseconds.
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM cloud_conflicts WHERE typeof(created_at) = 'integer' "
                         "AND abs(created_at - CAST(unixepoch('subsec') * 1000 AS INTEGER)) < 600000"),
            2);
}

// The search keys' ends and tails and the tag counts that the migrations fill from an existing journal are exactly
// what the triggers keep afterwards: the ends and tails equal those rebuilt row by row, the counts the grouping
// over every link.
TEST(Migrations, KeyEndsAndTagCountsFilledFromAnExistingJournal) {
  // Version 14 comes before the migrations that fill the key ends, tails and tag counts.
  auto conn = memory_at_version(14);
  exec(conn,
       "INSERT INTO entries (id, dimension, kind, title, body_text, meta, occurred_at, created_at, updated_at) VALUES "
       "('a', 'past', 'memory', 'Trip 旅行', 'went far', '{\"place\":\"ΣΟΦΙΑ\"}', 1, 1, 1), "
       "('b', 'past', 'memory', 'x', '', '{}', 2, 2, 2), ('c', 'past', 'memory', 'A', 'bé', '{}', 3, 3, 3);"
       "INSERT INTO entries (id, dimension, kind, status, unlock_at, title, body_text, occurred_at, created_at, "
       "updated_at) VALUES ('l', 'future', 'letter', 'sealed', 10, 'sealed one', 'secret', 10, 1, 1);"
       "INSERT INTO tags (id, name, created_at) VALUES (1, 'Walk', 1), (2, 'home', 1);"
       "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES ('a', 1, 'Walk'), ('b', 1, 'walk'), "
       "('c', 2, 'home'), ('l', 1, 'Walk'), ('l', 2, 'home');"
       "UPDATE entries SET deleted_at = 5 WHERE id = 'c';");
  ASSERT_TRUE(run_migrations(conn, 17));
  const std::string ends = "SELECT seq, pair FROM entries_key_ends ORDER BY seq, pair";
  const std::string tails = "SELECT seq, ch, weight FROM entries_key_tails ORDER BY seq, ch";
  const auto filled = rows_of(conn, ends);
  const auto filled_tails = rows_of(conn, tails);
  EXPECT_FALSE(filled.empty());
  // 'x' is a title of one character and the key of an empty body gives nothing; "walk" ends the extra key of
  // both 'a' and 'b' (a title's tail counted three times, one row per character).
  EXPECT_EQ(rows_of(conn, "SELECT seq, ch, weight FROM entries_key_tails WHERE seq = (SELECT seq FROM entries "
                          "WHERE id = 'b') ORDER BY ch"),
            (std::vector<std::string>{"2|k|1", "2|l|1", "2|x|3"}));
  // Queuing every entry for a refresh rebuilds its ends and tails through the triggers, and the
  // tables must come out exactly as the migration filled them.
  exec(conn, "INSERT INTO entries_fts_refresh (seq) SELECT seq FROM entries");
  EXPECT_EQ(rows_of(conn, ends), filled);
  EXPECT_EQ(rows_of(conn, tails), filled_tails);
  // Only rows with live links are compared, since the grouping gives no row for a tag whose links
  // all belong to deleted entries.
  EXPECT_EQ(rows_of(conn, "SELECT tag_id, live, sealed FROM tag_live_counts WHERE live <> 0 ORDER BY tag_id"),
            rows_of(conn, "SELECT et.tag_id, count(*), sum(e.status IS 'sealed') FROM entry_tags et JOIN entries e "
                          "ON e.id = et.entry_id WHERE e.deleted_at IS NULL GROUP BY et.tag_id ORDER BY et.tag_id"));
  // Tag 1 counts a, b and l, with l sealed. Tag 2 counts only l, since c is deleted.
  EXPECT_EQ(rows_of(conn, "SELECT tag_id, live, sealed FROM tag_live_counts ORDER BY tag_id"),
            (std::vector<std::string>{"1|3|1", "2|1|1"}));
}

TEST(Migrations, NewerSchemaIsRefusedAndLeftUntouched) {
  test::TempDir dir;
  const std::int64_t newer = kSchemaVersion + 1;
  const std::string refusal = "database schema v" + std::to_string(newer) + " is newer than this app (v" +
                              std::to_string(kSchemaVersion) + "); please update Tarnwick";
  std::vector<SchemaRow> schema;
  {
    auto db = open_database(dir.path(), false);
    ASSERT_TRUE(db) << db.error().display();
    // The version is raised directly after a normal creation, leaving the schema as the newest
    // one.
    exec(db->conn, "PRAGMA user_version = " + std::to_string(newer));
    schema = schema_of(db->conn);
  }
  // Refused with a conflict error. The checks below show that neither the version nor the schema
  // changed.
  auto refused = open_database(dir.path(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::conflict(refusal));

  // Opened directly rather than through open_database, so the file can be inspected without
  // another refusal.
  auto conn = sql::Connection::open(dir / "tarnwick.sqlite3");
  ASSERT_TRUE(conn);
  EXPECT_EQ(int_of(*conn, "PRAGMA user_version"), newer);
  EXPECT_EQ(schema_of(*conn), schema);
  // The message names the newest known version whatever the target.
  EXPECT_EQ(run_migrations(*conn, 3).error().text(), refusal);
}

TEST(Migrations, AFailingScriptRollsBackTheWholeRun) {
  const auto journal = journal_migrations();
  // Two real scripts and a third that creates a table and then fails.
  const std::vector<Migration> scripts = {
      journal[0],
      journal[1],
      {"0003_broken", "CREATE TABLE half_done (a INTEGER); INSERT INTO no_such_table VALUES (1);"},
  };
  // Starting from empty and from version 1 checks the rollback both when no migrations and when
  // some migrations had run before.
  for (std::int64_t start : {0, 1}) {
    auto conn = sql::Connection::open_in_memory();
    ASSERT_TRUE(conn);
    if (start > 0) {
      ASSERT_TRUE(run_migrations(*conn, start, scripts));
    }
    const auto before = schema_of(*conn);

    // From start 1 this runs scripts 2 and 3, and from 0 all three. The failure in the third must
    // undo everything after the start, half_done included.
    auto failed = run_migrations(*conn, 3, scripts);
    ASSERT_FALSE(failed);
    // The message names the failing script followed by SQLite's own error text.
    EXPECT_EQ(failed.error(), AppError::internal("migration 0003_broken failed: no such table: no_such_table"));
    EXPECT_EQ(int_of(*conn, "PRAGMA user_version"), start);
    EXPECT_EQ(schema_of(*conn), before);
    // The rollback must leave no transaction open.
    EXPECT_FALSE(conn->in_transaction());
  }
}

}  // namespace
}  // namespace tw
