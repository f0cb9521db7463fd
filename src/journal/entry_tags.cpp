#include "journal/entry_tags.hpp"

#include "db/tw_lower.hpp"

namespace tw {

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
  if (auto swept = sql::execute(conn, "DELETE FROM tags WHERE id NOT IN (SELECT tag_id FROM entry_tags)"); !swept) {
    return fail(swept.error());
  }
  return {};
}

}  // namespace tw
