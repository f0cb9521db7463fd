#include "backup/portable_copy.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_format.hpp"
#include "backup/backup_snapshot.hpp"
#include "db/connection.hpp"
#include "db/key_ends.hpp"
#include "db/migrate.hpp"
#include "db/stale_tag_rows.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

// The alias of the live database on the copying connection.
constexpr std::string_view kSourceSchema = "src";

// A scratch file written in one go: no rollback journal, no flush, nobody else may open it meanwhile. The page
// cache keeps its default size: the rows are appended in order, so little beyond the right edge of each b-tree is
// ever read back, and a restore writes this copy while it reads the archive. The indexes built after the rows
// sort in temporary files, not in memory: a sort of every tag link of a large journal would otherwise be held
// whole (a restore's safety backup runs beside the restored journal's migrations). Foreign keys are off so that
// SQLite may move whole records into tables that have them.
constexpr std::string_view kCopySettings =
    "PRAGMA main.journal_mode = OFF;"
    "PRAGMA main.synchronous = OFF;"
    "PRAGMA main.locking_mode = EXCLUSIVE;"
    "PRAGMA temp_store = FILE;"
    "PRAGMA foreign_keys = OFF;"
    "PRAGMA secure_delete = ON;";

struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

// The objects of an empty journal of the portable schema, in the order they were created.
Result<std::vector<SchemaObject>> portable_schema() {
  auto reference = sql::Connection::open_in_memory();
  if (!reference) return fail(std::move(reference.error()));
  if (auto migrated = run_migrations(*reference, kPortableSchemaVersion); !migrated) return fail(migrated.error());
  auto select = reference->prepare("SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  if (!select) return fail(std::move(select.error()));
  std::vector<SchemaObject> objects;
  for (;;) {
    auto row = select->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return objects;
    auto type = select->get_text(0);
    auto name = select->get_text(1);
    auto text = select->get_text(2);
    if (!type) return fail(std::move(type.error()));
    if (!name) return fail(std::move(name.error()));
    if (!text) return fail(std::move(text.error()));
    objects.push_back({std::move(*type), std::move(*name), std::move(*text)});
  }
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Whether schema `schema` has an object of this type and name whose SQL is exactly `text`.
Result<bool> has_same_object(sql::Connection& conn, std::string_view schema, std::string_view type,
                             std::string_view name, std::string_view text) {
  auto found = sql::query(conn,
                          "SELECT 1 FROM " + std::string(schema) +
                              ".sqlite_schema WHERE type = ?1 AND name = ?2 AND sql IS ?3",
                          type, name, text);
  if (!found) return fail(std::move(found.error()));
  return found->step();
}

Result<bool> exists_in_main(sql::Connection& conn, std::string_view name) {
  auto found = sql::query(conn, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1", name);
  if (!found) return fail(std::move(found.error()));
  return found->step();
}

// The tables, views and those indexes that the live file has exactly alike; the rest waits for the rows.
// A virtual table creates its own storage tables, which are then not created again.
Result<std::vector<const SchemaObject*>> create_before_rows(sql::Connection& conn,
                                                             const std::vector<SchemaObject>& objects) {
  std::vector<const SchemaObject*> later;
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  for (const SchemaObject& object : objects) {
    bool now = object.type == "view";
    if (object.type == "table") {
      auto exists = exists_in_main(conn, object.name);
      if (!exists) return fail(std::move(exists.error()));
      if (*exists) continue;
      now = true;
    } else if (object.type == "index") {
      auto alike = has_same_object(conn, kSourceSchema, object.type, object.name, object.sql);
      if (!alike) return fail(std::move(alike.error()));
      now = *alike;
    }
    if (!now) {
      later.push_back(&object);
      continue;
    }
    if (auto created = conn.exec(object.sql); !created) return fail(created.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return later;
}

// The ordinary tables of the new file, each checked to be defined in the live file exactly alike, so that the
// rows go over column for column.
Result<std::vector<std::string>> tables_to_fill(sql::Connection& conn) {
  auto select = conn.prepare(
      "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table' AND rootpage > 0 "
      "AND name NOT LIKE 'sqlite^_%' ESCAPE '^' ORDER BY rowid");
  if (!select) return fail(std::move(select.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = select->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return names;
    auto name = select->get_text(0);
    auto text = select->get_text(1);
    if (!name) return fail(std::move(name.error()));
    if (!text) return fail(std::move(text.error()));
    auto alike = has_same_object(conn, kSourceSchema, "table", *name, *text);
    if (!alike) return fail(std::move(alike.error()));
    if (!*alike) return fail(AppError::database("the journal's table " + *name + " differs from the portable schema"));
    names.push_back(std::move(*name));
  }
}

// The rows, the device identity excepted; a virtual table's storage tables lose the rows their creation wrote.
Status fill_tables(sql::Connection& conn, const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    const std::string target = "main." + sql_name(table);
    if (auto emptied = conn.exec("DELETE FROM " + target); !emptied) return emptied;
    std::string copy = "INSERT INTO " + target + " SELECT * FROM " + std::string(kSourceSchema) + "." + sql_name(table);
    if (table == "settings") {
      auto copied = sql::execute(conn, copy + " WHERE key <> ?1", kDeviceIdSettingKey);
      if (!copied) return fail(std::move(copied.error()));
    } else if (auto copied = conn.exec(copy); !copied) {
      return copied;
    }
  }
  return {};
}

// One read transaction on the live file: the rows, the markers, then what derives from rows.
Status fill_in_one_snapshot(sql::Connection& conn, const std::vector<const SchemaObject*>& later) {
  auto tables = tables_to_fill(conn);
  if (!tables) return fail(std::move(tables.error()));
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  if (auto filled = fill_tables(conn, *tables); !filled) return filled;
  // The archive's index holds every tag spelling as it is now, as its schema has it.
  if (auto rewritten = rewrite_listed_search_rows(conn, "main", kSourceSchema); !rewritten) return rewritten;
  if (auto markers = write_portable_markers(conn); !markers) return markers;
  for (const SchemaObject* object : later) {
    if (auto created = conn.exec(object->sql); !created) return created;
  }
  if (auto version = conn.exec("PRAGMA main.user_version = " + std::to_string(kPortableSchemaVersion) + ";");
      !version) {
    return version;
  }
  return tx->commit();
}

}  // namespace

Status write_portable_copy(const fs::path& live_file, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return fail(AppError::database("output file already exists"));
  auto schema = portable_schema();
  if (!schema) return fail(std::move(schema.error()));

  auto conn = sql::Connection::open(target);
  if (!conn) return fail(std::move(conn.error()));
  if (auto hardened = harden_connection(*conn); !hardened) return hardened;
  if (auto registered = register_journal_functions(*conn); !registered) return registered;
  auto attach = sql::query(*conn, "ATTACH ?1 AS " + std::string(kSourceSchema), live_file.string());
  if (!attach) return fail(std::move(attach.error()));
  if (auto attached = attach->run(); !attached) return attached;
  // The live file's page size, set before the first page is written.
  auto page_size = sql::query_int(*conn, "PRAGMA " + std::string(kSourceSchema) + ".page_size");
  if (!page_size) return fail(std::move(page_size.error()));
  if (auto sized = conn->exec("PRAGMA main.page_size = " + std::to_string(*page_size) + ";"); !sized) return sized;
  if (auto set = conn->exec(kCopySettings); !set) return set;

  auto later = create_before_rows(*conn, *schema);
  if (!later) return fail(std::move(later.error()));
  return fill_in_one_snapshot(*conn, *later);
}

}  // namespace tw
