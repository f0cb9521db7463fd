/*
 * Runs SQLite's integrity check, collecting every row it returns and expecting exactly the single
 * row "ok", then runs the foreign-key check, which must return no row at all.
 */
#include "support/db_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::test {

void expect_database_healthy(sql::Connection& conn) {
  auto integrity = conn.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity) << integrity.error().display();
  std::vector<std::string> problems;
  for (;;) {
    auto row = integrity->step();
    ASSERT_TRUE(row) << row.error().display();
    if (!*row) break;
    problems.push_back(integrity->text(0));
  }
  EXPECT_EQ(problems, std::vector<std::string>{"ok"});

  auto foreign_keys = conn.prepare("PRAGMA foreign_key_check");
  ASSERT_TRUE(foreign_keys) << foreign_keys.error().display();
  // Only the first violating row is read; its first column names the table that holds the
  // violation.
  auto row = foreign_keys->step();
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_FALSE(*row) << "foreign key violation in table " << foreign_keys->text(0);
}

}  // namespace tw::test
