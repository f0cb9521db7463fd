#pragma once
// Full-text search over the live entries: title, body text and the "extra" text (tag display names and the text
// values of meta), matched case-insensitively through the tw_lower keys of the entries_fts index, ranked, with a
// highlighted snippet of the field that matched.
//
// A sealed letter takes part in the index with its title only until a search finds its unlock time has come:
// every search with at least one term first brings the `unsealed_at` markers up to date (a short write, only when
// one is due: `refresh_unsealed_markers`, journal/entry_states.hpp), so the body of a letter that is still locked
// can never match, rank or show in a snippet. The search itself then reads on the journal's read connection in a
// read transaction: it never holds the write lock, and the writes of this process go on while it reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/short_term_index.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The argument "query". Read strictly ("struct SearchQuery" in the reader's messages); `limit` is kept as the
// raw JSON value for `read_limit`.
struct SearchQuery {
  std::string text;
  std::optional<std::string> dimension;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<Json> limit;
};

// INVALID_INPUT "json: {}" with the reader's message when the value is not a SearchQuery.
Result<SearchQuery> read_search_query(const Json& value);

struct SnippetPart {
  std::string text;
  bool hit = false;

  bool operator==(const SnippetPart&) const = default;
};

struct SearchHit {
  EntrySummary entry;
  std::string field;  // "title", "body" or "extra"
  std::vector<SnippetPart> snippet;
  double score = 0;
};

// The terms of a search text: the maximal runs of non-White_Space characters, each lower-cased character by
// character with the tw_lower mapping; in order, repeats kept.
std::vector<std::string> search_terms(std::string_view text);

// The highlighted window of a stored field text: up to 96 characters starting 24 characters before the first
// occurrence of any term (or at 0), cut into runs of hit and non-hit characters, with "…" parts where the text
// was cut. Positions count code points; matching is on the lower-cased text, the parts keep the stored spelling.
std::vector<SnippetPart> build_snippet(std::string_view text, std::span<const std::string> terms);

// How the candidates are found: `Indexed` lets a text whose terms are all of one or two characters rank the rows
// named for them by their score bounds and read only those that can reach the page (short_term_index.hpp);
// `FullScan` reads every row. The hits are the same.
enum class SearchRoad { Indexed, FullScan };

// The search proper, in its own read (DEFERRED) transaction on any connection to the journal, with the markers
// refreshed for `now` before. The limit is read first (default 30, at most 100), then a text without terms
// answers [] at once, then the dimension is checked; only then the transaction: candidates, ranking, the first
// `limit` hits.
Result<std::vector<SearchHit>> search_entries(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                              const SearchQuery& query, std::int64_t now,
                                              SearchRoad road = SearchRoad::Indexed);

// The reply: an array of {"entry", "field", "snippet": [{"text", "hit"}], "score" (a float)}.
OrderedJson serialize_search_hits(std::span<const SearchHit> hits);

Answer search_command(App& app, const Args& args);  // query: JSON

}  // namespace tw
