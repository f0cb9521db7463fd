#pragma once
// Health checks for a test database after it was written: SQLite's integrity check (which also checks the search
// table and the expression index on tag names) and the foreign-key check must both come back clean.
#include "db/sqlite.hpp"

namespace tw::test {

// Adds a test failure for every problem found; `tw_lower` must be registered on the connection.
void expect_database_healthy(sql::Connection& conn);

}  // namespace tw::test
