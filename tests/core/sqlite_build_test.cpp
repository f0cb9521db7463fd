/*
 * Checks the linked SQLite build: its version string and that sqlite3_threadsafe reports 2, the
 * multi-thread mode. It also checks that FTS5 with the trigram tokenizer finds a substring inside
 * unspaced Chinese text.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SqliteBuild, IsTheBundledVersionInMultiThreadMode) {
  EXPECT_STREQ(sqlite3_libversion(), "3.54.1");
  EXPECT_EQ(sqlite3_threadsafe(), 2);
}

TEST(SqliteBuild, Fts5TrigramTokenizerFindsSubstrings) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram');"
                         "INSERT INTO t(body) VALUES ('今天去了海边看日落'), ('nothing here');",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_stmt* stmt = nullptr;
  // The three-character query matches mid-body in the first row only, so exactly one row comes
  // back.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT body FROM t WHERE t MATCH '海边看'", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), "今天去了海边看日落");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
