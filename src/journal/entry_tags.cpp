#include "journal/entry_tags.hpp"

#include "db/tw_lower.hpp"

namespace tw {

namespace {

// Deletes the tags no entry holds any more. Most writes leave none, so it looks first: the delete is a statement
// with triggers, which opens a statement savepoint, and the full-text index writes out every row still pending in
// the transaction at each savepoint; a pull of many tagged entries in one transaction paid that for every entry.
Status sweep_unused_tags(sql::Connection& conn) {
  {
    auto unused = sql::query(conn, "SELECT 1 FROM tags WHERE id NOT IN (SELECT tag_id FROM entry_tags) LIMIT 1");
    if (!unused) return fail(unused.error());
    auto found = unused->step();
    if (!found) return fail(found.error());
    if (!*found) return {};
  }
  if (auto swept = sql::execute(conn, "DELETE FROM tags WHERE id NOT IN (SELECT tag_id FROM entry_tags)"); !swept) {
    return fail(swept.error());
  }
  return {};
}

}  // namespace

Result<std::int64_t> tag_id_for_name(sql::Connection& conn, std::string_view name, std::int64_t now) {
  auto key = tw_lower_text(name);
  // Normalised names are valid UTF-8; a name that is not fails the same way the SQL function would.
  if (!key) return fail(AppError::database(key.error().text()));
  auto stmt = sql::query(conn, "SELECT id FROM tags WHERE tw_lower(name) = ?1", *key);
  if (!stmt) return fail(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error());
  if (*has_row) return stmt->get_int(0);
  auto inserted = sql::execute(conn, "INSERT INTO tags (name, created_at) VALUES (?1, ?2)", name, now);
  if (!inserted) return fail(inserted.error());
  return conn.last_insert_rowid();
}

Status replace_entry_tags(sql::Connection& conn, std::string_view entry_id, std::span<const std::string> names,
                          std::int64_t now) {
  if (auto cleared = sql::execute(conn, "DELETE FROM entry_tags WHERE entry_id = ?1", entry_id); !cleared) {
    return fail(cleared.error());
  }
  for (const std::string& name : names) {
    auto tag_id = tag_id_for_name(conn, name, now);
    if (!tag_id) return fail(tag_id.error());
    auto linked = sql::execute(conn, "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES (?1, ?2, ?3)",
                               entry_id, *tag_id, name);
    if (!linked) return fail(linked.error());
  }
  return sweep_unused_tags(conn);
}

}  // namespace tw
