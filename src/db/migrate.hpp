#pragma once
// The journal's schema: 14 scripts compiled into the program (src/db/migrations), run in order inside one
// transaction. `PRAGMA user_version` records how many have run, so schema version N means scripts 1 to N.
//
// The scripts' statement texts end up in sqlite_schema, which the backup check compares byte for byte with a
// fresh database migrated to the same version: once a database exists they never change.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The newest schema version this program knows.
inline constexpr std::int64_t kSchemaVersion = 18;

struct Migration {
  std::string_view name;  // "0001_init": the script's file name without ".sql"
  std::string_view sql;   // the script, run as one batch
};

// The journal's scripts in order; version N is element N - 1.
std::vector<Migration> journal_migrations();

// Registers `tw_lower`, then in one "BEGIN IMMEDIATE" transaction brings the schema from its current version up
// to `target_version`, setting user_version after each script. Either every pending script applies or none.
// Fails with CONFLICT "database schema v{} is newer than this app (v{}); please update Tarnwick" when the
// database is above the newest known version (whatever the target), INTERNAL "migration {} failed: {}" when a
// script fails, DATABASE otherwise. A database already at the target is left as it is.
Status run_migrations(sql::Connection& conn, std::int64_t target_version);

// The same runner over another list of scripts (the newest known version is then the list's length); for tests.
Status run_migrations(sql::Connection& conn, std::int64_t target_version, std::span<const Migration> migrations);

}  // namespace tw
