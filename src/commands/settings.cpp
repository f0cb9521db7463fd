/*
 * Keeps the front end's settings as JSON text in the `settings` table: write_setting checks the
 * key and upserts one row, and read_all_settings gathers every row into one JSON object. Both
 * commands do their work through run_journal_command, which hands them the connection and the
 * clock.
 */
#include "commands/settings.hpp"

#include "core/unicode_text.hpp"
#include "journal/journal_frame.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::string_view kReservedKey = "tarnwick.windows.cloudProjection.v1";

bool is_bad_key(std::string_view key) {
  // The size counts bytes, so a key of 43 three-byte characters (129 bytes) is refused.
  return key.size() > 128 || trim_white_space(key).empty() || key == kReservedKey;
}

}  // namespace

Status write_setting(sql::Connection& conn, std::string_view key, const Json& value, std::int64_t now_ms) {
  if (is_bad_key(key)) return fail(AppError::invalid_input("bad settings key"));
  // Writing a key that already exists replaces its value and updated_at in place, so each key
  // keeps one row.
  auto written = sql::execute(conn,
                              "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
                              "         ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = "
                              "excluded.updated_at",
                              key, json_text(value), now_ms);
  if (!written) return fail(written.error());
  return {};
}

Result<Json> read_all_settings(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT key, value FROM settings");
  if (!stmt) return fail(stmt.error());
  Json out = Json::object();
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto key = stmt->get_text(0);
    if (!key) return fail(key.error());
    auto text = stmt->get_text(1);
    if (!text) return fail(text.error());
    auto parsed = parse_json(*text);
    // A stored text that does not parse becomes null instead of failing the whole read.
    out[*key] = parsed ? std::move(*parsed) : Json(nullptr);
  }
  return out;
}

Answer set_setting_command(App& app, const Args& args) {
  const std::string& key = args.text(0);
  const Json& value = args[1];
  return respond_unit_result(run_journal_command(
      app, [&](JournalContext& ctx) { return write_setting(ctx.conn, key, value, ctx.clock.now_unix_ms()); }));
}

Answer get_settings_command(App& app, const Args&) {
  return answer_result(run_journal_command(app, [](JournalContext& ctx) { return read_all_settings(ctx.conn); }));
}

}  // namespace tw
