#include "db/key_ends.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "core/unicode_text.hpp"
#include "db/tw_lower.hpp"

namespace tw {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The tokenizer reads the two noncharacters at the end of the BMP as U+FFFD.
char32_t as_tokenized(char32_t c) { return c == 0xFFFE || c == 0xFFFF ? kReplacement : c; }

// The key as the tokenizer reads it, down to its last two characters.
struct KeyTail {
  bool well_formed = true;
  int count = 0;  // characters read, U+0000 left out
  char32_t previous = 0;
  char32_t last = 0;
};

KeyTail read_key_tail(std::string_view key) {
  KeyTail tail;
  for (std::size_t pos = 0; pos < key.size();) {
    const auto byte = static_cast<unsigned char>(key[pos]);
    char32_t c = byte;
    if (byte < 0x80) {
      ++pos;
    } else {
      const DecodedChar decoded = decode_utf8_at(key, pos);
      // A well-formed U+FFFD takes three bytes, so a one-byte replacement marks an ill-formed byte.
      if (decoded.value == kReplacement && decoded.length == 1) return KeyTail{false, 0, 0, 0};
      c = as_tokenized(decoded.value);
      pos += decoded.length;
    }
    if (c == 0) continue;
    tail.previous = tail.last;
    tail.last = c;
    ++tail.count;
  }
  return tail;
}

// The key argument of a key function; none (and the statement fails) when it is not TEXT.
std::optional<std::string_view> key_argument(sqlite3_context* ctx, sqlite3_value* value, const char* error) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, error, -1);
    return std::nullopt;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void text_or_null(sqlite3_context* ctx, const std::optional<std::string>& text) {
  if (!text) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text64(ctx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void tw_key_end_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto key = key_argument(ctx, argv[0], "tw_key_end: the key is not text");
  if (key) text_or_null(ctx, key_end(*key));
}

void tw_key_tail_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto key = key_argument(ctx, argv[0], "tw_key_tail: the key is not text");
  if (key) text_or_null(ctx, key_tail_char(*key, sqlite3_value_int(argv[1])));
}

}  // namespace

std::optional<std::string> key_end(std::string_view key) {
  const KeyTail tail = read_key_tail(key);
  if (!tail.well_formed) return std::string();
  if (tail.count < 2) return std::nullopt;
  std::string pair;
  append_utf8(pair, tail.previous);
  append_utf8(pair, tail.last);
  return pair;
}

std::optional<std::string> key_tail_char(std::string_view key, int place) {
  const KeyTail tail = read_key_tail(key);
  if (!tail.well_formed) return place == 1 ? std::optional<std::string>(std::string()) : std::nullopt;
  // The tail is the last two characters, or the whole key when it is shorter.
  const int length = std::min(tail.count, 2);
  if (place < 1 || place > length) return std::nullopt;
  std::string c;
  append_utf8(c, place == length ? tail.last : tail.previous);
  return c;
}

Status register_journal_functions(sql::Connection& conn) {
  if (auto registered = register_tw_lower(conn); !registered) return registered;
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  if (sqlite3_create_function_v2(conn.handle(), "tw_key_end", 1, kFlags, nullptr, &tw_key_end_sql, nullptr, nullptr,
                                 nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(conn.handle(), "tw_key_tail", 2, kFlags, nullptr, &tw_key_tail_sql, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.error());
  }
  return {};
}

}  // namespace tw
