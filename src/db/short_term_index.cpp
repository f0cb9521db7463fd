#include "db/short_term_index.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

constexpr std::string_view kCreateTermTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.tw_fts_terms USING fts5vocab(main, entries_fts, instance)";
// Every term that starts with ?1 lies below ?2, ?1 followed by a byte no UTF-8 text holds.
constexpr std::string_view kTermsFrom =
    "SELECT doc, col = 'title_key' FROM temp.tw_fts_terms WHERE term >= ?1 AND term < ?2";
constexpr std::string_view kRowsEndingIn = "SELECT seq, pair FROM entries_key_ends WHERE pair = ?1 OR pair = ''";
constexpr std::string_view kRowsWithTail = "SELECT seq, ch, weight FROM entries_key_tails WHERE ch = ?1 OR ch = ''";

constexpr std::uint64_t kTitleWeight = 3;
// A pair kept as a key end may end all three keys (the table keeps one row per row and pair).
constexpr std::uint64_t kAllKeysWeight = kTitleWeight + 1 + 1;
// A key the tokenizer may read as anything: its row is always read. Far below overflow, however many terms add it.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max() / 1024;
// Up to this many rowids, the weights are kept in an array indexed by rowid (4 bytes each).
constexpr std::int64_t kDenseRows = std::int64_t{1} << 23;
constexpr std::string_view kLastRowid = "SELECT coalesce(max(seq), 0) FROM entries";

// The weight of every row a term names. A common term names a good part of the journal several times over, so
// an array indexed by rowid spares millions of hash look-ups; a journal whose rowids went past kDenseRows uses a map.
class RowWeights {
 public:
  explicit RowWeights(std::int64_t last_rowid)
      : dense_(last_rowid < kDenseRows ? static_cast<std::size_t>(last_rowid) + 1 : 0) {}

  void add(std::int64_t seq, std::uint64_t weight) {
    if (seq >= 0 && static_cast<std::uint64_t>(seq) < dense_.size()) {
      std::uint32_t& slot = dense_[static_cast<std::size_t>(seq)];
      slot = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{slot} + weight, kSaturated));
    } else {
      std::uint64_t& slot = sparse_[seq];
      slot = std::min(slot + weight, kUnbounded);
    }
  }

  // The rows named, ascending by rowid.
  std::vector<ShortTermBound> rows() const {
    std::vector<ShortTermBound> all;
    for (std::size_t seq = 0; seq < dense_.size(); ++seq) {
      if (dense_[seq] != 0) all.push_back(ShortTermBound{static_cast<std::int64_t>(seq), widen(dense_[seq])});
    }
    for (const auto& [seq, weight] : sparse_) all.push_back(ShortTermBound{seq, weight});
    std::ranges::sort(all, {}, &ShortTermBound::seq);
    return all;
  }

  // The weight of a row, 0 when the term does not name it.
  std::uint64_t at(std::int64_t seq) const {
    if (seq >= 0 && static_cast<std::uint64_t>(seq) < dense_.size()) return widen(dense_[static_cast<std::size_t>(seq)]);
    const auto found = sparse_.find(seq);
    return found == sparse_.end() ? 0 : found->second;
  }

 private:
  static constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint32_t>::max();
  static std::uint64_t widen(std::uint32_t weight) { return weight == kSaturated ? kUnbounded : weight; }

  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::uint64_t> sparse_;
};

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

// Every place the term is followed by more characters: the trigrams that start with it.
Status add_trigram_places(sql::Connection& conn, std::string_view term, RowWeights& rows) {
  auto stmt = conn.cached(kTermsFrom);
  if (!stmt) return fail(std::move(stmt.error()));
  const std::string above = std::string(term) + '\xFF';
  if (auto bound = stmt->bind_all(term, above); !bound) return bound;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    // Only the key columns are indexed; "title_key" is the one counted three times.
    rows.add(sqlite3_column_int64(stmt->handle(), 0), sqlite3_column_int(stmt->handle(), 1) != 0 ? kTitleWeight : 1);
  }
  return {};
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
    rows.add(sqlite3_column_int64(stmt->handle(), 0), weight);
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

Result<std::vector<ShortTermBound>> short_term_bounds(sql::Connection& conn, std::span<const std::string> terms,
                                                      std::span<const std::vector<StaleTagPlace>> tag_places) {
  if (auto created = conn.exec(kCreateTermTable); !created) return fail(created.error());
  auto last_rowid = sql::query_int(conn, kLastRowid);
  if (!last_rowid) return fail(std::move(last_rowid.error()));
  std::vector<ShortTermBound> all;
  for (std::size_t n = 0; n < terms.size(); ++n) {
    RowWeights rows(*last_rowid);
    if (auto added = add_trigram_places(conn, terms[n], rows); !added) return fail(added.error());
    if (auto added = add_tail_places(conn, terms[n], rows); !added) return fail(added.error());
    if (n < tag_places.size()) {
      for (const StaleTagPlace& place : tag_places[n]) rows.add(place.seq, place.count);
    }
    if (n == 0) {
      all = rows.rows();
    } else {
      // A row must hold every term; its bound adds the term's.
      std::erase_if(all, [&](ShortTermBound& row) {
        const std::uint64_t weight = rows.at(row.seq);
        row.score_bound = std::min(row.score_bound + weight, kUnbounded);
        return weight == 0;
      });
    }
    if (all.empty()) break;
  }
  return all;
}

}  // namespace tw
