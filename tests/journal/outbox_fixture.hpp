/*
 * Gives each outbox test a fresh migrated database in a temporary directory. SetUp keeps only the
 * connection and the attachments path from the opened database. The writer helpers put entries,
 * tag links, cloud map rows and push readiness in place with direct SQL, all timed at kStart.
 * outbox() reads cloud_outbox back in seq order as OutboxRow values for comparison. Failed helper
 * statements stop the test, while failed reads record a failure and return a fallback.
 */
#pragma once
// A migrated journal in a temporary folder with small writers for entries, tags and the sync tables, and a
// reader of the outbox, for the outbox and trash-purge tests. Entries are written with plain SQL so these tests
// do not depend on the entry commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "db/connection.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"
#include "support/temp_dir.hpp"

namespace tw::test {

// Members follow the order of the columns that outbox() selects. The optional members are columns
// that may hold NULL.
struct OutboxRow {
  std::int64_t seq = 0;
  std::string op_id;
  std::string local_id;
  std::string kind;
  std::optional<std::int64_t> local_revision;
  std::string action;
  std::string action_digest;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> expected_sync_version;
  std::optional<std::string> expected_head;
  std::optional<std::string> purge_draft;
  std::int64_t draft_content = 0;
};

class OutboxFixture : public ::testing::Test {
 protected:
  // Both the clock's start and every time the helpers write, so expected texts can state
  // 1700000000000 directly.
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  void SetUp() override {
    auto db = open_database(dir_.path(), false);
    ASSERT_TRUE(db) << db.error().display();
    // Only the connection is moved out; the rest of the opened value is dropped at the end of
    // SetUp.
    conn = std::move(db->conn);
    attachments_dir = db->attachments_dir();
  }

  void exec(std::string_view sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  // A live entry of `kind` with everything else at the plain defaults; change columns with `exec`.
  void insert_entry(std::string_view id, std::string_view kind, std::string_view dimension,
                    std::string_view title = "") {
    // ?5 is bound once and used for occurred_at, created_at and updated_at, so all three equal
    // kStart.
    auto done = sql::execute(conn,
                             "INSERT INTO entries (id, dimension, kind, title, occurred_at, created_at, updated_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5)",
                             id, dimension, kind, title, kStart);
    ASSERT_TRUE(done) << done.error().display();
  }

  void add_tag(std::string_view entry_id, std::string_view name) {
    // The link then selects the tag by its exact name, so display_name equals the name stored in
    // tags.
    auto tag = sql::execute(conn, "INSERT OR IGNORE INTO tags (name, created_at) VALUES (?1, ?2)", name, kStart);
    ASSERT_TRUE(tag) << tag.error().display();
    auto link = sql::execute(conn,
                             "INSERT INTO entry_tags (entry_id, tag_id, display_name) "
                             "SELECT ?1, id, ?2 FROM tags WHERE name = ?2",
                             entry_id, name);
    ASSERT_TRUE(link) << link.error().display();
  }

  void map_entry(std::string_view id, std::string_view kind, std::int64_t remote_revision,
                 std::string_view sync_version) {
    // The remote id is "r-" followed by the local id, e.g. "m1" maps to "r-m1".
    auto done = sql::execute(conn,
                             "INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) "
                             "VALUES ('r-' || ?1, ?1, ?2, ?3, ?4)",
                             id, remote_revision, sync_version, kind);
    ASSERT_TRUE(done) << done.error().display();
  }

  void set_push_ready() { exec("UPDATE cloud_checkpoint SET push_ready = 1"); }

  // If the load fails, a non-fatal failure is recorded and a default row is returned, so the test
  // keeps running.
  EntryRow row(std::string_view id) {
    auto loaded = load_entry_row(conn, id);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : EntryRow{};
  }

  std::vector<OutboxRow> outbox() {
    std::vector<OutboxRow> rows;
    auto stmt = conn.prepare(
        "SELECT seq, op_id, local_id, kind, local_revision, action, action_digest, expected_revision, "
        "expected_sync_version, expected_head, purge_draft, draft_content FROM cloud_outbox ORDER BY seq");
    EXPECT_TRUE(stmt) << stmt.error().display();
    if (!stmt) return rows;
    // The loop ends when there are no more rows, or when a step fails, which is recorded first.
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      // Columns are read by index in the SELECT's order, which is also OutboxRow's member order,
      // so the braced list fills each member in turn.
      rows.push_back({stmt->int64(0), stmt->text(1), stmt->text(2), stmt->text(3), *stmt->get_opt_int(4),
                      stmt->text(5), stmt->text(6), *stmt->get_opt_int(7), *stmt->get_opt_text(8),
                      *stmt->get_opt_text(9), *stmt->get_opt_text(10), stmt->int64(11)});
    }
    return rows;
  }

  std::vector<std::string> actions() {
    std::vector<std::string> texts;
    for (const auto& r : outbox()) texts.push_back(r.action);
    return texts;
  }

  std::int64_t count(std::string_view sql) {
    auto value = sql::query_int(conn, sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().display();
    // -1 marks a failed query and can never be a real count.
    return value ? *value : -1;
  }

  TempDir dir_;
  // A manual clock starts at kStart and moves only when a test advances it.
  ManualClock clock{kStart};
  sql::Connection conn;
  std::filesystem::path attachments_dir;
};

}  // namespace tw::test
