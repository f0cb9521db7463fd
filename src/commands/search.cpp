#include "commands/search.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>
#include <utility>

#include "core/record_reader.hpp"
#include "core/unicode_text.hpp"
#include "db/sql_params.hpp"
#include "db/short_term_index.hpp"
#include "db/stale_tag_rows.hpp"
#include "db/tw_lower.hpp"
#include "journal/entry_states.hpp"
#include "journal/journal_frame.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::array<std::string_view, 6> kSearchQueryFields = {"text", "dimension", "kinds", "from", "to", "limit"};
constexpr std::array<std::string_view, 3> kDimensions = {"past", "present", "future"};
constexpr std::array<std::string_view, 3> kFieldNames = {"title", "body", "extra"};

constexpr std::uint64_t kDefaultLimit = 30;
constexpr std::uint64_t kMaxLimit = 100;
// Shorter terms cannot be answered by the trigram index.
constexpr std::size_t kMinIndexedChars = 3;
constexpr std::uint64_t kTitleWeight = 3;
constexpr std::size_t kSnippetLead = 24;
constexpr std::size_t kSnippetWidth = 96;
constexpr std::string_view kEllipsis = "…";

constexpr std::string_view kCandidateSelect =
    "SELECT e.seq, e.occurred_at, f.title_key, f.body_key, f.extra_key, 0\n"
    "FROM entries_fts f JOIN entries e ON e.seq = f.rowid\n"
    "WHERE e.deleted_at IS NULL";
// While some rows may hold old tag spellings in the index, each row says whether it is one of them.
constexpr std::string_view kCandidateSelectWithStale =
    "SELECT e.seq, e.occurred_at, f.title_key, f.body_key, f.extra_key, s.seq IS NOT NULL\n"
    "FROM entries_fts f JOIN entries e ON e.seq = f.rowid LEFT JOIN entries_fts_stale s ON s.seq = f.rowid\n"
    "WHERE e.deleted_at IS NULL";

struct SearchCandidate {
  std::uint64_t score = 0;
  std::int64_t occurred_at = 0;
  std::int64_t seq = 0;
  std::size_t field = 0;  // index into kFieldNames
  bool stale = false;     // its extra text is read from entries_fts_source, not the index
};

// The statement naming the candidates (`sql` with `params`), and the one reading a single row through the
// filters alone (`row_sql` with `row_params` and the rowid after them).
struct CandidateStatement {
  std::string sql;
  SqlParams params;
  std::string row_sql;
  SqlParams row_params;
};

// The term as an FTS5 string: inside double quotes nothing is an operator (AND, NEAR, *, ^, parentheses, column
// filters all stay text) and a double quote is written twice.
std::string fts_phrase(std::string_view term) {
  std::string phrase = "\"";
  for (const char c : term) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

bool uses_index(std::string_view term) {
  return term.find('\0') == std::string_view::npos && count_scalars(term) >= kMinIndexedChars;
}

// True when the short-term index answers every term: the search can rank by its bounds and read only the rows
// that may reach the page.
bool all_short_terms(std::span<const std::string> terms) {
  return std::ranges::all_of(terms, [](const std::string& term) { return short_term_answerable(term); });
}

// The candidate statement of the terms and filters; fails only for a bad dimension. With `stale_rows`, the rows
// whose index may hold old tag spellings pass the short terms' filter: the caller checks them on what they hold now.
Result<CandidateStatement> build_candidate_statement(std::span<const std::string> terms, const SearchQuery& query,
                                                     bool stale_rows = false) {
  const std::string_view select = stale_rows ? kCandidateSelectWithStale : kCandidateSelect;
  CandidateStatement built{std::string(select), {}, std::string(select), {}};
  std::string match;
  for (const std::string& term : terms) {
    if (!uses_index(term)) continue;
    if (!match.empty()) match += " AND ";
    match += fts_phrase(term);
  }
  if (!match.empty()) {
    built.sql += " AND entries_fts MATCH ?";
    built.params.emplace_back(std::move(match));
  }
  for (const std::string& term : terms) {
    if (uses_index(term)) continue;
    built.sql += " AND (instr(f.title_key, ?) > 0 OR instr(f.body_key, ?) > 0 OR instr(f.extra_key, ?) > 0";
    built.sql += stale_rows ? " OR s.seq IS NOT NULL)" : ")";
    append_sql_params(built.params, {term, term, term});
  }
  std::string filters;
  SqlParams filter_params;
  if (query.dimension) {
    if (std::ranges::find(kDimensions, *query.dimension) == kDimensions.end()) {
      return fail(invalid_input("bad dimension: " + *query.dimension));
    }
    filters += " AND e.dimension = ?";
    filter_params.emplace_back(*query.dimension);
  }
  if (query.kinds && !query.kinds->empty()) {
    filters += " AND e.kind IN (" + sql_placeholders(query.kinds->size()) + ")";
    push_text_params(filter_params, *query.kinds);
  }
  if (query.from) {
    filters += " AND e.occurred_at >= ?";
    filter_params.emplace_back(*query.from);
  }
  if (query.to) {
    filters += " AND e.occurred_at <= ?";
    filter_params.emplace_back(*query.to);
  }
  built.sql += filters;
  built.params.insert(built.params.end(), filter_params.begin(), filter_params.end());
  built.row_sql += filters + " AND e.seq = ?";
  built.row_params = std::move(filter_params);
  return built;
}

// The first key column holding a term, or none.
std::optional<std::size_t> first_matching_field(const std::array<std::string, 3>& keys,
                                                std::span<const std::string> terms) {
  for (std::size_t field = 0; field < keys.size(); ++field) {
    for (const std::string& term : terms) {
      if (keys[field].find(term) != std::string::npos) return field;
    }
  }
  return std::nullopt;
}

std::uint64_t hit_score(const std::array<std::string, 3>& keys, std::span<const std::string> terms) {
  std::uint64_t score = 0;
  for (std::size_t field = 0; field < keys.size(); ++field) {
    const std::uint64_t weight = field == 0 ? kTitleWeight : 1;
    for (const std::string& term : terms) score += weight * count_occurrences(keys[field], term);
  }
  return score;
}

bool holds_every_term(const std::array<std::string, 3>& keys, std::span<const std::string> terms) {
  return std::ranges::all_of(terms, [&](const std::string& term) {
    return std::ranges::any_of(keys, [&](const std::string& key) { return key.find(term) != std::string::npos; });
  });
}

// The candidate of the statement's current row, or none when no key holds a term. A row whose index may hold old
// tag spellings is judged on the extra key it holds now, and must hold every term itself: the statement found it
// through what the index holds, or through its tags alone.
Result<std::optional<SearchCandidate>> read_candidate(sql::Connection& conn, sql::Statement& stmt,
                                                      std::span<const std::string> terms) {
  std::array<std::string, 3> keys;
  for (std::size_t field = 0; field < keys.size(); ++field) {
    auto key = stmt.get_opt_text(static_cast<int>(field) + 2);
    if (!key) return fail(std::move(key.error()));
    keys[field] = key->value_or(std::string());
  }
  auto seq = stmt.get_int(0);
  if (!seq) return fail(std::move(seq.error()));
  const bool stale = stmt.int64(5) != 0;
  if (stale) {
    auto extra = current_search_extra(conn, *seq);
    if (!extra) return fail(std::move(extra.error()));
    if (!*extra) return std::optional<SearchCandidate>{};
    keys[2] = std::move((*extra)->key);
    if (!holds_every_term(keys, terms)) return std::optional<SearchCandidate>{};
  }
  const auto field = first_matching_field(keys, terms);
  if (!field) return std::optional<SearchCandidate>{};
  auto occurred_at = stmt.get_int(1);
  if (!occurred_at) return fail(std::move(occurred_at.error()));
  return std::optional<SearchCandidate>(SearchCandidate{hit_score(keys, terms), *occurred_at, *seq, *field, stale});
}

// The rows whose current tags hold a term and whose index may not: each read through the filters alone and
// judged on what it holds now, unless the statement met it already.
Status add_tagged_candidates(sql::Connection& conn, const CandidateStatement& built, std::span<const std::string> terms,
                             std::span<const std::vector<StaleTagPlace>> tag_places,
                             std::vector<SearchCandidate>& candidates, const std::unordered_set<std::int64_t>& met) {
  std::unordered_set<std::int64_t> tried;
  auto stmt = conn.cached(built.row_sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(built.row_params); !bound) return bound;
  const int rowid_param = static_cast<int>(built.row_params.size()) + 1;
  for (const auto& places : tag_places) {
    for (const StaleTagPlace& place : places) {
      if (met.contains(place.seq) || !tried.insert(place.seq).second) continue;
      if (auto reset = stmt->reset(); !reset) return reset;
      if (auto bound = stmt->bind(rowid_param, place.seq); !bound) return bound;
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) continue;
      auto candidate = read_candidate(conn, *stmt, terms);
      if (!candidate) return fail(std::move(candidate.error()));
      if (*candidate) candidates.push_back(**candidate);
    }
  }
  return stmt->reset();
}

Result<std::vector<SearchCandidate>> collect_candidates(sql::Connection& conn, const CandidateStatement& built,
                                                        std::span<const std::string> terms,
                                                        std::span<const std::vector<StaleTagPlace>> tag_places) {
  auto stmt = conn.cached(built.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(built.params); !bound) return fail(bound.error());
  std::vector<SearchCandidate> candidates;
  std::unordered_set<std::int64_t> met;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (!tag_places.empty()) met.insert(stmt->int64(0));
    auto candidate = read_candidate(conn, *stmt, terms);
    if (!candidate) return fail(std::move(candidate.error()));
    if (*candidate) candidates.push_back(**candidate);
  }
  if (auto reset = stmt->reset(); !reset) return fail(reset.error());
  if (auto added = add_tagged_candidates(conn, built, terms, tag_places, candidates, met); !added) {
    return fail(added.error());
  }
  return candidates;
}

// True when `a` comes before `b` on the page.
bool ranks_before(const SearchCandidate& a, const SearchCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.occurred_at != b.occurred_at) return a.occurred_at > b.occurred_at;
  return a.seq > b.seq;
}

// A row named by the short-term index, placed as well as its bound lets it be.
struct BoundRow {
  std::int64_t seq = 0;
  std::int64_t occurred_at = 0;
};

// Rows of one bound are looked up one by one, or met along the timeline index in page order, a walk that stops
// once the page is settled. A walk that needs k rows of g spread over n passes about k·n/g index entries, each some
// 64 times cheaper than a lookup; the g lookups cost more once g² · 64 > k · n.
constexpr std::uint64_t kWalkCheapness = 64;
constexpr std::string_view kLastRowid = "SELECT coalesce(max(seq), 0) FROM entries";

constexpr std::string_view kOccurredAtOf = "SELECT occurred_at FROM entries WHERE seq = ?1";
constexpr std::string_view kLiveTimeline =
    "SELECT seq, occurred_at FROM entries WHERE deleted_at IS NULL ORDER BY occurred_at DESC, seq DESC";

// The page of the rows the short-term index names, filled by `offer` in page order.
class BoundedPage {
 public:
  BoundedPage(sql::Connection& conn, const CandidateStatement& built, std::span<const std::string> terms,
              std::size_t limit)
      : conn_(conn), built_(built), terms_(terms), limit_(limit) {}

  Status open() {
    auto stmt = conn_.cached(built_.sql + " AND e.seq = ?");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind_values(built_.params); !bound) return bound;
    row_ = std::move(*stmt);
    return {};
  }

  // True when a row of this bound could still come before the page's last hit.
  bool wants(std::uint64_t bound) const { return page_.size() < limit_ || page_.front().score <= bound; }
  bool wants(std::uint64_t bound, const BoundRow& row) const {
    return page_.size() < limit_ || !ranks_before(page_.front(), SearchCandidate{bound, row.occurred_at, row.seq, 0});
  }

  // Reads the row's keys and filters and puts it on the page when it belongs there.
  Status offer(std::int64_t seq) {
    if (auto reset = row_.reset(); !reset) return reset;
    if (auto bound = row_.bind(static_cast<int>(built_.params.size()) + 1, seq); !bound) return bound;
    auto found = row_.step();
    if (!found) return fail(std::move(found.error()));
    if (!*found) return {};
    auto candidate = read_candidate(conn_, row_, terms_);
    if (!candidate) return fail(std::move(candidate.error()));
    if (!*candidate) return {};
    page_.push_back(**candidate);
    std::ranges::push_heap(page_, ranks_before);
    if (page_.size() > limit_) {
      std::ranges::pop_heap(page_, ranks_before);
      page_.pop_back();
    }
    return {};
  }

  std::vector<SearchCandidate> take() {
    (void)row_.reset();
    return std::move(page_);
  }

 private:
  sql::Connection& conn_;
  const CandidateStatement& built_;
  std::span<const std::string> terms_;
  std::size_t limit_;
  sql::Statement row_;
  std::vector<SearchCandidate> page_;  // a heap: the last hit on top
};

// The rows of one bound, few of them: looked up and offered in page order.
Status offer_looked_up(sql::Connection& conn, BoundedPage& page, std::span<const ShortTermBound> group) {
  std::vector<BoundRow> rows;
  rows.reserve(group.size());
  auto lookup = conn.cached(kOccurredAtOf);
  if (!lookup) return fail(std::move(lookup.error()));
  for (const ShortTermBound& named : group) {
    if (auto reset = lookup->reset(); !reset) return reset;
    if (auto bound = lookup->bind(1, named.seq); !bound) return bound;
    auto found = lookup->step();
    if (!found) return fail(std::move(found.error()));
    if (*found) rows.push_back(BoundRow{named.seq, lookup->int64(0)});
  }
  if (auto reset = lookup->reset(); !reset) return reset;
  std::ranges::sort(rows, [](const BoundRow& a, const BoundRow& b) {
    return a.occurred_at != b.occurred_at ? a.occurred_at > b.occurred_at : a.seq > b.seq;
  });
  const std::uint64_t bound = group.front().score_bound;
  for (const BoundRow& row : rows) {
    if (!page.wants(bound, row)) break;
    if (auto offered = page.offer(row.seq); !offered) return offered;
  }
  return {};
}

// The rows of one bound, many of them: met in page order along the live timeline.
Status offer_walked(sql::Connection& conn, BoundedPage& page, std::span<const ShortTermBound> group) {
  std::unordered_set<std::int64_t> members;
  members.reserve(group.size());
  for (const ShortTermBound& named : group) members.insert(named.seq);
  const std::uint64_t bound = group.front().score_bound;
  auto walk = conn.cached(kLiveTimeline);
  if (!walk) return fail(std::move(walk.error()));
  std::size_t left = members.size();
  while (left > 0) {
    auto step = walk->step();
    if (!step) return fail(std::move(step.error()));
    if (!*step) break;
    const BoundRow row{walk->int64(0), walk->int64(1)};
    if (!members.contains(row.seq)) continue;
    --left;
    if (!page.wants(bound, row)) break;
    if (auto offered = page.offer(row.seq); !offered) return offered;
  }
  return walk->reset();
}

// The first `limit` candidates in page order, reading only the rows that can reach them. Rows come in falling order
// of their score bound, and rows of one bound in page order, until the page is full and its last hit comes before
// anything the next row could score. Short terms match much of the journal, so this reads about a page's worth of
// keys where the plain statement reads every row.
Result<std::vector<SearchCandidate>> collect_bounded_candidates(sql::Connection& conn, const CandidateStatement& built,
                                                                std::span<const std::string> terms, std::size_t limit,
                                                                std::span<const std::vector<StaleTagPlace>> tag_places) {
  auto bounds = short_term_bounds(conn, terms, tag_places);
  if (!bounds) return fail(std::move(bounds.error()));
  std::ranges::sort(*bounds, std::ranges::greater{}, &ShortTermBound::score_bound);
  // Rowids only grow, so the last one, read from the end of the primary key, bounds the rows.
  auto last_rowid = sql::query_int(conn, kLastRowid);
  if (!last_rowid) return fail(std::move(last_rowid.error()));
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(*last_rowid, 1));
  BoundedPage page(conn, built, terms, limit);
  if (auto opened = page.open(); !opened) return fail(opened.error());
  for (auto first = bounds->begin(); first != bounds->end();) {
    const std::uint64_t bound = first->score_bound;
    if (!page.wants(bound)) break;
    const auto last = std::find_if(first, bounds->end(), [&](const ShortTermBound& b) { return b.score_bound != bound; });
    const std::span<const ShortTermBound> group(first, last);
    const std::uint64_t g = group.size();
    auto offered = g * g * kWalkCheapness > limit * rows ? offer_walked(conn, page, group)
                                                          : offer_looked_up(conn, page, group);
    if (!offered) return fail(offered.error());
    first = last;
  }
  return page.take();
}

void sort_search_hits(std::vector<SearchCandidate>& candidates) { std::ranges::sort(candidates, ranks_before); }

Result<std::string> load_field_text(sql::Connection& conn, const SearchCandidate& candidate) {
  if (candidate.stale && kFieldNames[candidate.field] == "extra") {
    auto extra = current_search_extra(conn, candidate.seq);
    if (!extra) return fail(std::move(extra.error()));
    return *extra ? std::move((*extra)->text) : std::string();
  }
  const std::string sql = "SELECT " + std::string(kFieldNames[candidate.field]) + " FROM entries_fts WHERE rowid = ?1";
  auto text = sql::query_opt_text(conn, sql, candidate.seq);
  if (!text) return fail(std::move(text.error()));
  return text->value_or(std::string());
}

Result<SearchHit> build_hit(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                            const SearchCandidate& candidate, std::span<const std::string> terms, std::int64_t now) {
  auto text = load_field_text(conn, candidate);
  if (!text) return fail(std::move(text.error()));
  // A summary needs no body and only the start of the body text.
  auto row = load_summary_row_by_seq(conn, candidate.seq);
  if (!row) return fail(std::move(row.error()));
  auto summary = build_entry_summary(conn, attachments_dir, *row, now);
  if (!summary) return fail(std::move(summary.error()));
  return SearchHit{std::move(*summary), std::string(kFieldNames[candidate.field]), build_snippet(*text, terms),
                   static_cast<double>(candidate.score)};
}

// The query's own errors, found before the search touches the journal.
Status check_search_query(const SearchQuery& query) {
  auto limit = read_limit(query.limit, kDefaultLimit, kMaxLimit);
  if (!limit) return fail(std::move(limit.error()));
  const std::vector<std::string> terms = search_terms(query.text);
  if (terms.empty()) return {};
  auto built = build_candidate_statement(terms, query);
  if (!built) return fail(std::move(built.error()));
  return {};
}

}  // namespace

Result<SearchQuery> read_search_query(const Json& value) {
  auto reader = RecordReader::open(value, "SearchQuery", kSearchQueryFields);
  if (!reader) return fail(std::move(reader.error()));
  auto text = reader->text("text");
  if (!text) return fail(std::move(text.error()));
  auto dimension = reader->opt_text("dimension");
  if (!dimension) return fail(std::move(dimension.error()));
  auto kinds = reader->opt_text_list("kinds");
  if (!kinds) return fail(std::move(kinds.error()));
  auto from = reader->opt_integer("from");
  if (!from) return fail(std::move(from.error()));
  auto to = reader->opt_integer("to");
  if (!to) return fail(std::move(to.error()));
  auto limit = reader->opt_value("limit");
  if (!limit) return fail(std::move(limit.error()));
  return SearchQuery{std::move(*text), std::move(*dimension), std::move(*kinds), *from, *to, std::move(*limit)};
}

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (const std::string_view piece : split_white_space(text)) {
    std::string term;
    for (std::size_t pos = 0; pos < piece.size();) {
      // The mapping works per code point, so lowering character by character gives the same text as lowering
      // the whole, and lets the snippet trace every lowered byte to its character.
      const DecodedChar c = decode_utf8_at(piece, pos);
      append_tw_lower(term, c.value);
      pos += c.length;
    }
    terms.push_back(std::move(term));
  }
  return terms;
}

std::vector<SnippetPart> build_snippet(std::string_view text, std::span<const std::string> terms) {
  // The stored text with any ill-formed byte as U+FFFD, the byte offset of each of its characters (and of its
  // end), the lower-cased text and, for every byte of it, the character it came from.
  const std::string stored = to_valid_utf8(text);
  std::vector<std::size_t> bounds;
  std::string lowered;
  lowered.reserve(stored.size());
  std::vector<std::size_t> owner;
  owner.reserve(stored.size());
  bounds.reserve(stored.size() + 1);
  for (std::size_t pos = 0; pos < stored.size();) {
    const DecodedChar c = decode_utf8_at(stored, pos);
    const std::size_t before = lowered.size();
    append_tw_lower(lowered, c.value);
    owner.insert(owner.end(), lowered.size() - before, bounds.size());
    bounds.push_back(pos);
    pos += c.length;
  }
  const std::size_t n = bounds.size();
  bounds.push_back(stored.size());

  std::size_t first = std::string::npos;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    first = std::min(first, lowered.find(term));
  }
  const std::size_t h = first == std::string::npos ? 0 : owner[first];
  const std::size_t start = h >= kSnippetLead ? h - kSnippetLead : 0;
  const std::size_t end = std::min(start + kSnippetWidth, n);

  std::vector<bool> marks(end > start ? end - start : 0, false);
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    for (std::size_t pos = lowered.find(term); pos != std::string::npos; pos = lowered.find(term, pos + term.size())) {
      const std::size_t from = owner[pos];
      if (from >= end) break;
      const std::size_t to = owner[pos + term.size() - 1] + 1;
      for (std::size_t c = std::max(from, start); c < std::min(to, end); ++c) marks[c - start] = true;
    }
  }

  std::vector<SnippetPart> parts;
  if (start > 0) parts.push_back(SnippetPart{std::string(kEllipsis), false});
  for (std::size_t c = start; c < end;) {
    const bool hit = marks[c - start];
    const std::size_t run_start = c;
    while (c < end && marks[c - start] == hit) ++c;
    parts.push_back(SnippetPart{stored.substr(bounds[run_start], bounds[c] - bounds[run_start]), hit});
  }
  if (start + kSnippetWidth < n) parts.push_back(SnippetPart{std::string(kEllipsis), false});
  return parts;
}

Result<std::vector<SearchHit>> search_entries(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                              const SearchQuery& query, std::int64_t now, SearchRoad road) {
  auto limit = read_limit(query.limit, kDefaultLimit, kMaxLimit);
  if (!limit) return fail(std::move(limit.error()));
  const std::vector<std::string> terms = search_terms(query.text);
  if (terms.empty()) return std::vector<SearchHit>{};
  if (auto checked = build_candidate_statement(terms, query); !checked) return fail(std::move(checked.error()));

  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));

  auto stale = any_stale_search_rows(conn);
  if (!stale) return fail(std::move(stale.error()));
  std::vector<std::vector<StaleTagPlace>> tag_places;
  if (*stale) {
    auto places = stale_tag_places(conn, terms);
    if (!places) return fail(std::move(places.error()));
    tag_places = std::move(*places);
  }
  auto built = build_candidate_statement(terms, query, *stale);
  if (!built) return fail(std::move(built.error()));
  // No limit is zero: read_limit refuses it.
  auto candidates = road == SearchRoad::Indexed && all_short_terms(terms)
                        ? collect_bounded_candidates(conn, *built, terms, static_cast<std::size_t>(*limit), tag_places)
                        : collect_candidates(conn, *built, terms, tag_places);
  if (!candidates) return fail(std::move(candidates.error()));
  sort_search_hits(*candidates);

  const std::size_t count = std::min<std::size_t>(candidates->size(), *limit);
  std::vector<SearchHit> hits;
  hits.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto hit = build_hit(conn, attachments_dir, (*candidates)[i], terms, now);
    if (!hit) return fail(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return hits;
}

OrderedJson serialize_search_hits(std::span<const SearchHit> hits) {
  OrderedJson array = OrderedJson::array();
  for (const SearchHit& hit : hits) {
    OrderedJson snippet = OrderedJson::array();
    for (const SnippetPart& part : hit.snippet) {
      OrderedJson item = OrderedJson::object();
      item["text"] = part.text;
      item["hit"] = part.hit;
      snippet.push_back(std::move(item));
    }
    OrderedJson object = OrderedJson::object();
    object["entry"] = serialize_entry_summary(hit.entry);
    object["field"] = hit.field;
    object["snippet"] = std::move(snippet);
    object["score"] = hit.score;
    array.push_back(std::move(object));
  }
  return array;
}

Answer search_command(App& app, const Args& args) {
  auto query = read_search_query(args[0]);
  if (!query) return reject_error(query.error());
  if (auto checked = check_search_query(*query); !checked) return reject_error(checked.error());
  const std::int64_t now = app.clock().now_unix_ms();
  const bool has_terms = !search_terms(query->text).empty();
  auto hits = run_journal_read(
      app,
      [&](JournalContext& ctx) -> Status {
        if (!has_terms) return {};
        return refresh_unsealed_markers(ctx.conn, now);
      },
      [&](ReadContext& ctx) { return search_entries(ctx.conn, ctx.attachments_dir, *query, now); });
  if (!hits) return reject_error(hits.error());
  return resolve_json(serialize_search_hits(*hits));
}

}  // namespace tw
