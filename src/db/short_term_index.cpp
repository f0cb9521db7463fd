#include "db/short_term_index.hpp"

#include <algorithm>
#include <iterator>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

constexpr std::string_view kCreateTermTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.tw_fts_terms USING fts5vocab(main, entries_fts, instance)";
constexpr std::string_view kTermsFrom = "SELECT term, doc FROM temp.tw_fts_terms WHERE term >= ?1";
constexpr std::string_view kRowsEndingIn = "SELECT seq FROM entries_key_ends WHERE pair = ?1 OR pair = ''";
// An upper bound of the rows (rowids only grow), read from the end of the primary key.
constexpr std::string_view kLastRowid = "SELECT coalesce(max(seq), 0) FROM entries";
// Beyond this share of the rows a candidate list costs more than the plain scan it would spare.
constexpr std::int64_t kCommonShareDivisor = 4;

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// The rows that may hold `term`, or none once more than `limit` places were named.
Result<std::optional<std::vector<std::int64_t>>> rows_with(sql::Connection& conn, std::string_view term,
                                                           std::size_t limit) {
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
      if (rows.size() > limit) {
        (void)stmt->reset();
        return std::optional<std::vector<std::int64_t>>{};
      }
    }
  }
  // The pair at the very end of a key.
  {
    auto stmt = conn.cached(kRowsEndingIn);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, term); !bound) return fail(bound.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      rows.push_back(sqlite3_column_int64(stmt->handle(), 0));
    }
  }
  std::ranges::sort(rows);
  const auto [first, last] = std::ranges::unique(rows);
  rows.erase(first, last);
  return std::optional<std::vector<std::int64_t>>(std::move(rows));
}

}  // namespace

bool short_term_answerable(std::string_view term) {
  if (!is_valid_utf8(term)) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < term.size(); ++count) {
    const DecodedChar c = decode_utf8_at(term, pos);
    if (c.value == 0 || c.value == 0xFFFE || c.value == 0xFFFF) return false;
    pos += c.length;
  }
  return count == 2;
}

Result<std::optional<std::vector<std::int64_t>>> short_term_candidates(sql::Connection& conn,
                                                                       std::span<const std::string> terms) {
  if (terms.empty()) return std::optional<std::vector<std::int64_t>>{};
  if (auto created = conn.exec(kCreateTermTable); !created) return fail(created.error());
  auto last_rowid = sql::query_int(conn, kLastRowid);
  if (!last_rowid) return fail(std::move(last_rowid.error()));
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(*last_rowid / kCommonShareDivisor, 1024));
  std::optional<std::vector<std::int64_t>> all;
  for (const std::string& term : terms) {
    auto rows = rows_with(conn, term, limit);
    if (!rows) return fail(std::move(rows.error()));
    // A common term names no useful subset; another term of the text still may.
    if (!*rows) continue;
    if (!all) {
      all = std::move(**rows);
    } else {
      std::vector<std::int64_t> both;
      std::ranges::set_intersection(*all, **rows, std::back_inserter(both));
      all = std::move(both);
    }
    if (all->empty()) break;
  }
  return all;
}

}  // namespace tw
