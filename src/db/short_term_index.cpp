#include "db/short_term_index.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

constexpr std::string_view kCreateTermTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.tw_fts_terms USING fts5vocab(main, entries_fts, instance)";
constexpr std::string_view kTermsFrom = "SELECT term, doc, col FROM temp.tw_fts_terms WHERE term >= ?1";
constexpr std::string_view kRowsEndingIn = "SELECT seq, pair FROM entries_key_ends WHERE pair = ?1 OR pair = ''";
constexpr std::string_view kRowsWithTail = "SELECT seq, ch, weight FROM entries_key_tails WHERE ch = ?1 OR ch = ''";

constexpr std::uint64_t kTitleWeight = 3;
// A pair kept as a key end may end all three keys (the table keeps one row per row and pair).
constexpr std::uint64_t kAllKeysWeight = kTitleWeight + 1 + 1;
// A key the tokenizer may read as anything: its row is always read. Far below overflow, however many terms add it.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max() / 1024;

using RowWeights = std::unordered_map<std::int64_t, std::uint64_t>;

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

std::size_t char_count(std::string_view term) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < term.size(); ++count) pos += decode_utf8_at(term, pos).length;
  return count;
}

// Every place the term is followed by more characters: the trigrams that start with it, in term order.
Status add_trigram_places(sql::Connection& conn, std::string_view term, RowWeights& rows) {
  auto stmt = conn.cached(kTermsFrom);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, term); !bound) return bound;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (!column_text(stmt->handle(), 0).starts_with(term)) break;
    // Only the key columns are indexed; "title_key" is the one counted three times.
    const bool title = column_text(stmt->handle(), 2).starts_with('t');
    rows[sqlite3_column_int64(stmt->handle(), 1)] += title ? kTitleWeight : 1;
  }
  return stmt->reset();
}

// The places no trigram starts: a pair at the end of a key, or a character among a key's last two.
Status add_tail_places(sql::Connection& conn, std::string_view term, RowWeights& rows) {
  const bool pair = char_count(term) == 2;
  auto stmt = conn.cached(pair ? kRowsEndingIn : kRowsWithTail);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, term); !bound) return bound;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    const bool ill_formed = column_text(stmt->handle(), 1).empty();
    const std::uint64_t weight = ill_formed ? kUnbounded
                                 : pair     ? kAllKeysWeight
                                            : static_cast<std::uint64_t>(sqlite3_column_int64(stmt->handle(), 2));
    rows[sqlite3_column_int64(stmt->handle(), 0)] += weight;
  }
  return {};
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
  return count == 1 || count == 2;
}

Result<std::vector<ShortTermBound>> short_term_bounds(sql::Connection& conn, std::span<const std::string> terms) {
  if (auto created = conn.exec(kCreateTermTable); !created) return fail(created.error());
  std::vector<ShortTermBound> all;
  for (std::size_t n = 0; n < terms.size(); ++n) {
    RowWeights rows;
    if (auto added = add_trigram_places(conn, terms[n], rows); !added) return fail(added.error());
    if (auto added = add_tail_places(conn, terms[n], rows); !added) return fail(added.error());
    if (n == 0) {
      all.reserve(rows.size());
      for (const auto& [seq, weight] : rows) all.push_back(ShortTermBound{seq, weight});
      std::ranges::sort(all, {}, &ShortTermBound::seq);
    } else {
      // A row must hold every term; its bound adds the term's.
      std::erase_if(all, [&](ShortTermBound& row) {
        const auto found = rows.find(row.seq);
        if (found == rows.end()) return true;
        row.score_bound += found->second;
        return false;
      });
    }
    if (all.empty()) break;
  }
  return all;
}

}  // namespace tw
