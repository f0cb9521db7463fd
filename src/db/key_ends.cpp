#include "db/key_ends.hpp"

#include <sqlite3.h>

#include "core/unicode_text.hpp"
#include "db/tw_lower.hpp"

namespace tw {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The tokenizer reads the two noncharacters at the end of the BMP as U+FFFD.
char32_t as_tokenized(char32_t c) { return c == 0xFFFE || c == 0xFFFF ? kReplacement : c; }

void tw_key_end_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, "tw_key_end: the key is not text", -1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view key(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  const auto end = key_end(key);
  if (!end) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text64(ctx, end->data(), end->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::optional<std::string> key_end(std::string_view key) {
  char32_t previous = 0;
  char32_t last = 0;
  int count = 0;
  for (std::size_t pos = 0; pos < key.size();) {
    const auto byte = static_cast<unsigned char>(key[pos]);
    char32_t c = byte;
    if (byte < 0x80) {
      ++pos;
    } else {
      const DecodedChar decoded = decode_utf8_at(key, pos);
      // A well-formed U+FFFD takes three bytes, so a one-byte replacement marks an ill-formed byte.
      if (decoded.value == kReplacement && decoded.length == 1) return std::string();
      c = as_tokenized(decoded.value);
      pos += decoded.length;
    }
    if (c == 0) continue;
    previous = last;
    last = c;
    ++count;
  }
  if (count < 2) return std::nullopt;
  std::string pair;
  append_utf8(pair, previous);
  append_utf8(pair, last);
  return pair;
}

Status register_journal_functions(sql::Connection& conn) {
  if (auto registered = register_tw_lower(conn); !registered) return registered;
  const int rc = sqlite3_create_function_v2(conn.handle(), "tw_key_end", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &tw_key_end_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(conn.error());
  return {};
}

}  // namespace tw
