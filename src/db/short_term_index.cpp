#include "db/short_term_index.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// A key end that may hold anything: the key is not well-formed UTF-8, so the tokenizer may have read it otherwise.
constexpr std::uint64_t kAnyEnd = ~std::uint64_t{0};
constexpr std::uint64_t kTwoChars = std::uint64_t{1} << 62;
constexpr std::uint64_t kOneChar = std::uint64_t{1} << 61;
// Rowids beyond this are not kept (24 bytes each); such a journal is searched the plain way.
constexpr std::int64_t kMaxRowid = 16'000'000;

constexpr std::string_view kCreateTermTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.tw_fts_terms USING fts5vocab(main, entries_fts, instance)";
constexpr std::string_view kTermsFrom = "SELECT term, doc FROM temp.tw_fts_terms WHERE term >= ?1";
constexpr std::string_view kAllKeys = "SELECT rowid, title_key, body_key, extra_key FROM entries_fts";
constexpr std::string_view kOneRowKeys = "SELECT title_key, body_key, extra_key FROM entries_fts WHERE rowid = ?1";

std::uint64_t pack_pair(char32_t first, char32_t second) {
  return kTwoChars | (static_cast<std::uint64_t>(first) << 21) | static_cast<std::uint64_t>(second);
}

// The tokenizer reads the two noncharacters at the end of the BMP as U+FFFD.
char32_t as_tokenized(char32_t c) { return c == 0xFFFE || c == 0xFFFF ? kReplacement : c; }

// The last two characters of a key as the tokenizer reads it (U+0000 left out), packed.
std::uint64_t key_end(std::string_view key) {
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
      if (decoded.value == kReplacement && decoded.length == 1) return kAnyEnd;
      c = as_tokenized(decoded.value);
      pos += decoded.length;
    }
    if (c == 0) continue;
    previous = last;
    last = c;
    ++count;
  }
  if (count >= 2) return pack_pair(previous, last);
  if (count == 1) return kOneChar | static_cast<std::uint64_t>(last);
  return 0;
}

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

bool ShortTermIndex::answers(std::string_view term) {
  if (!is_valid_utf8(term)) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < term.size(); ++count) {
    const DecodedChar c = decode_utf8_at(term, pos);
    if (c.value == 0 || c.value == 0xFFFE || c.value == 0xFFFF) return false;
    pos += c.length;
  }
  return count == 2;
}

bool ShortTermIndex::store(std::int64_t rowid, std::string_view title, std::string_view body,
                           std::string_view extra) {
  if (rowid < 0 || rowid > kMaxRowid) return false;
  const auto at = static_cast<std::size_t>(rowid) * 3;
  if (tails_.size() < at + 3) tails_.resize(std::max(at + 3, tails_.size() + tails_.size() / 2), 0);
  tails_[at] = key_end(title);
  tails_[at + 1] = key_end(body);
  tails_[at + 2] = key_end(extra);
  return true;
}

Status ShortTermIndex::rebuild(sql::Connection& conn) {
  built_ = false;
  usable_ = true;
  tails_.clear();
  // Writes from here on are seen by the scan or taken as changes afterwards.
  (void)conn.take_fts_row_changes();
  auto version = conn.data_version();
  if (!version) return fail(std::move(version.error()));
  auto stmt = conn.prepare(kAllKeys);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    sqlite3_stmt* raw = stmt->handle();
    if (!store(sqlite3_column_int64(raw, 0), column_text(raw, 1), column_text(raw, 2), column_text(raw, 3))) {
      usable_ = false;
      tails_ = {};
      break;
    }
  }
  data_version_ = *version;
  built_ = true;
  ++builds_;
  return {};
}

Status ShortTermIndex::reread(sql::Connection& conn, std::int64_t rowid) {
  auto stmt = conn.cached(kOneRowKeys);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, rowid); !bound) return bound;
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    sqlite3_stmt* raw = stmt->handle();
    if (!store(rowid, column_text(raw, 0), column_text(raw, 1), column_text(raw, 2))) {
      usable_ = false;
      tails_ = {};
    }
  } else if (rowid >= 0 && static_cast<std::size_t>(rowid) * 3 + 3 <= tails_.size()) {
    const auto at = static_cast<std::size_t>(rowid) * 3;
    std::fill_n(tails_.begin() + static_cast<std::ptrdiff_t>(at), 3, 0);
  }
  return {};
}

Status ShortTermIndex::refresh(sql::Connection& conn) {
  const bool was_settled = std::exchange(settled_, false);
  if (!built_ || !was_settled) return rebuild(conn);
  auto version = conn.data_version();
  if (!version) return fail(std::move(version.error()));
  if (*version != data_version_) return rebuild(conn);
  auto changes = conn.take_fts_row_changes();
  if (changes.overflowed) return rebuild(conn);
  if (!usable_) return {};
  std::ranges::sort(changes.rowids);
  const auto [first, last] = std::ranges::unique(changes.rowids);
  changes.rowids.erase(first, last);
  for (const std::int64_t rowid : changes.rowids) {
    if (auto read = reread(conn, rowid); !read) return read;
    if (!usable_) break;
  }
  return {};
}

Result<std::vector<std::int64_t>> ShortTermIndex::rows_with(sql::Connection& conn, std::string_view term) {
  std::array<char32_t, 2> pair{};
  for (std::size_t pos = 0, i = 0; pos < term.size() && i < pair.size(); ++i) {
    const DecodedChar c = decode_utf8_at(term, pos);
    pair[i] = c.value;
    pos += c.length;
  }
  std::vector<std::int64_t> rows;

  // Every place the pair is followed by a third character: the terms that start with it, in term order.
  {
    auto stmt = conn.cached(kTermsFrom);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, term); !bound) return fail(bound.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (!column_text(stmt->handle(), 0).starts_with(term)) break;
      const std::int64_t doc = sqlite3_column_int64(stmt->handle(), 1);
      if (rows.empty() || rows.back() != doc) rows.push_back(doc);
    }
  }

  // The pair at the very end of a key.
  const std::uint64_t wanted = pack_pair(pair[0], pair[1]);
  for (std::size_t at = 0; at < tails_.size(); at += 3) {
    if (tails_[at] == wanted || tails_[at + 1] == wanted || tails_[at + 2] == wanted || tails_[at] == kAnyEnd ||
        tails_[at + 1] == kAnyEnd || tails_[at + 2] == kAnyEnd) {
      rows.push_back(static_cast<std::int64_t>(at / 3));
    }
  }
  std::ranges::sort(rows);
  const auto [first, last] = std::ranges::unique(rows);
  rows.erase(first, last);
  return rows;
}

Result<std::optional<std::vector<std::int64_t>>> ShortTermIndex::candidates(sql::Connection& conn,
                                                                             std::span<const std::string> terms) {
  if (auto refreshed = refresh(conn); !refreshed) {
    built_ = false;
    return fail(refreshed.error());
  }
  if (!usable_ || terms.empty()) return std::optional<std::vector<std::int64_t>>{};
  if (auto created = conn.exec(kCreateTermTable); !created) return fail(created.error());
  std::optional<std::vector<std::int64_t>> all;
  for (const std::string& term : terms) {
    auto rows = rows_with(conn, term);
    if (!rows) return fail(std::move(rows.error()));
    if (!all) {
      all = std::move(*rows);
    } else {
      std::vector<std::int64_t> both;
      std::ranges::set_intersection(*all, *rows, std::back_inserter(both));
      all = std::move(both);
    }
    if (all->empty()) break;
  }
  return all;
}

}  // namespace tw
