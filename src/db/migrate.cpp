/*
 * Builds the ordered list of migration scripts compiled into the program and applies the pending
 * ones. run_migrations reads the schema version from user_version and runs each later script up to
 * the target, all inside one immediate transaction that is committed only at the end.
 */
#include "db/migrate.hpp"

#include <string>

#include "core/embedded.hpp"
#include "db/key_ends.hpp"
#include "db/tw_lower.hpp"

namespace tw {

std::vector<Migration> journal_migrations() {
  std::vector<Migration> list;
  for (const auto& file : embedded::migrations()) {
    std::string_view name = file.name;
    // "0001_init.sql" becomes "0001_init"; a name without the suffix is kept as it is.
    if (name.ends_with(".sql")) name.remove_suffix(4);
    list.push_back({name, file.bytes});
  }
  return list;
}

Status run_migrations(sql::Connection& conn, std::int64_t target_version) {
  const auto migrations = journal_migrations();
  return run_migrations(conn, target_version, migrations);
}

Status run_migrations(sql::Connection& conn, std::int64_t target_version, std::span<const Migration> migrations) {
  // Registered before any script runs, since the scripts' triggers and indexes call these
  // functions.
  if (auto registered = register_journal_functions(conn); !registered) return registered;

  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(tx.error());

  auto current = sql::query_int(conn, "PRAGMA user_version");
  if (!current) return fail(current.error());

  const auto newest = static_cast<std::int64_t>(migrations.size());
  if (*current > newest) {
    return fail(AppError::conflict("database schema v" + std::to_string(*current) + " is newer than this app (v" +
                                   std::to_string(newest) + "); please update Tarnwick"));
  }

  // Stops at the smaller of target and list length: with current 3, target 5 and 4 scripts, only
  // version 4 runs.
  for (std::int64_t version = *current + 1; version <= target_version && version <= newest; ++version) {
    const Migration& migration = migrations[static_cast<std::size_t>(version - 1)];
    if (auto applied = conn.exec(migration.sql); !applied) {
      return fail(AppError::internal("migration " + std::string(migration.name) + " failed: " + applied.error().text()));
    }
    // Recorded inside the same transaction, so a later failure returns before the commit and the
    // recorded version is not committed either.
    if (auto recorded = conn.exec("PRAGMA user_version = " + std::to_string(version)); !recorded) return recorded;
  }

  return tx->commit();
}

}  // namespace tw
