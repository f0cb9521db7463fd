/*
 * Turns the sync tables' stored texts into JSON values, mapping every read failure to IO, and sets
 * the checkpoint flag that asks for a full pull.
 */
#include "cloud/wire/stored_json.hpp"

namespace tw {

CloudResult<Json> parse_stored_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return cloud_fail(CloudErrorCode::Io);
  return std::move(*value);
}

CloudResult<Json> stored_json_column(const sql::Statement& stmt, int column) {
  // The checked reader refuses every storage class but TEXT.
  auto text = stmt.get_text(column);
  if (!text) return cloud_fail(CloudErrorCode::Io);
  return parse_stored_json(*text);
}

CloudResult<std::optional<Json>> optional_stored_json_column(const sql::Statement& stmt, int column) {
  // NULL is tested first because `stored_json_column` would refuse it as IO.
  if (stmt.is_null(column)) return std::optional<Json>{};
  auto value = stored_json_column(stmt, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<Json>(std::move(*value));
}

CloudStatusResult set_push_needs_pull(sql::Connection& conn) {
  // There is no WHERE clause, so every checkpoint row is flagged; with no row, nothing changes and
  // it still succeeds.
  if (!sql::execute(conn, "UPDATE cloud_checkpoint SET push_needs_pull = 1")) return cloud_fail(CloudErrorCode::Io);
  return {};
}

}  // namespace tw
