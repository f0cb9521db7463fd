/*
 * Finds which full-text search rows are listed as stale and where their current tag spellings hold
 * search terms, on the caller's connection. `all_spellings` walks every distinct (tag_id,
 * display_name) pair one seek at a time and lower-cases each. `stale_tag_places` counts each term
 * in those keys and, for every matching spelling, adds the count to each listed rowid that carries
 * it, merging per rowid in an ordered map. `current_search_extra` reads one row's extra text and
 * key from the source view. `rewrite_listed_search_rows` deletes the listed rows of a target
 * schema's index and inserts them again from its source view.
 */
#include "db/stale_tag_rows.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "db/tw_lower.hpp"

namespace tw {

namespace {

// EXISTS yields 0 or 1, so the caller only compares the result with zero.
constexpr std::string_view kAnyStale = "SELECT EXISTS (SELECT 1 FROM entries_fts_stale)";
// The next spelling of any tag after (?1, ?2), one step along the index of spellings: a journal has few of them
// however many links they have.
constexpr std::string_view kNextSpelling =
    "SELECT tag_id, display_name FROM entry_tags WHERE (tag_id, display_name) > (?1, ?2) "
    "ORDER BY tag_id, display_name LIMIT 1";
// The join with entries_fts_stale keeps only listed rows, so entries whose search row is current
// never show up here.
constexpr std::string_view kStaleRowsWithSpelling =
    "SELECT e.seq FROM entry_tags et JOIN entries e ON e.id = et.entry_id "
    "JOIN entries_fts_stale s ON s.seq = e.seq WHERE et.tag_id = ?1 AND et.display_name = ?2";
// Either column may be NULL; `current_search_extra` reads NULL as an empty string.
constexpr std::string_view kCurrentExtra = "SELECT extra, extra_key FROM entries_fts_source WHERE rowid = ?1";

struct Spelling {
  std::int64_t tag_id = 0;
  std::string name;
  std::string key;  // lower-cased
};

// The statement is prepared again for each step, with the last pair seen bound as the lower bound;
// the loop ends when the seek returns no row.
Result<std::vector<Spelling>> all_spellings(sql::Connection& conn) {
  std::vector<Spelling> spellings;
  std::int64_t tag_id = std::numeric_limits<std::int64_t>::min();
  std::string name;
  for (;;) {
    auto next = sql::query(conn, kNextSpelling, tag_id, name);
    if (!next) return fail(std::move(next.error()));
    auto row = next->step();
    if (!row) return fail(std::move(row.error()));
    // No pair lies past the last one, so the walk is complete and the spellings are in (tag_id,
    // display_name) order.
    if (!*row) return spellings;
    auto id = next->get_int(0);
    if (!id) return fail(std::move(id.error()));
    auto text = next->get_text(1);
    if (!text) return fail(std::move(text.error()));
    // The cursor advances even when the spelling is dropped below; otherwise the same pair would
    // be sought again forever.
    tag_id = *id;
    name = std::move(*text);
    // A spelling that is not UTF-8 cannot come from the tag writer; its row stays out of the search.
    auto key = tw_lower_text(name);
    if (key) spellings.push_back(Spelling{tag_id, name, std::move(*key)});
  }
}

// A row that carries several matching spellings gets their counts summed. For example, the term
// "work" in the keys "work" and "homework" gives 1 + 1 = 2.
Status add_rows_with_spelling(sql::Connection& conn, const Spelling& spelling, std::uint64_t count,
                              std::map<std::int64_t, std::uint64_t>& rows) {
  auto stmt = sql::query(conn, kStaleRowsWithSpelling, spelling.tag_id, spelling.name);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    // `operator[]` starts a new rowid at zero before adding.
    rows[stmt->int64(0)] += count;
  }
}

}  // namespace

// After a match, the search resumes at the match's end, so matches never overlap: "aaaa" holds
// "aa" twice, not three times.
std::uint64_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::uint64_t count = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Schema names cannot be bound as parameters, so both are spliced into the statement text.
Status rewrite_listed_search_rows(sql::Connection& conn, std::string_view target, std::string_view listing) {
  const std::string from(listing);
  auto listed = sql::query_int(conn, "SELECT count(*) FROM " + from +
                                         ".sqlite_schema WHERE type = 'table' AND name = 'entries_fts_stale'");
  if (!listed) return fail(std::move(listed.error()));
  if (*listed == 0) return {};
  const std::string to(target);
  const std::string rows = " WHERE rowid IN (SELECT seq FROM " + from + ".entries_fts_stale)";
  // Deleting first means each listed rowid is inserted afresh from the source view, not beside its
  // old row.
  if (auto removed = conn.exec("DELETE FROM " + to + ".entries_fts" + rows); !removed) return removed;
  // A listed rowid that is absent from the target's source view is deleted and not inserted again.
  return conn.exec("INSERT INTO " + to + ".entries_fts (rowid, title, body, extra, title_key, body_key, extra_key) " +
                   "SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM " + to +
                   ".entries_fts_source" + rows);
}

Result<bool> any_stale_search_rows(sql::Connection& conn) {
  auto any = sql::query_int(conn, kAnyStale);
  if (!any) return fail(std::move(any.error()));
  return *any != 0;
}

// The spellings are read once and reused for every term. Each term gets its own map, so its places
// come out ascending by rowid; a term that matches nothing gets an empty list.
Result<std::vector<std::vector<StaleTagPlace>>> stale_tag_places(sql::Connection& conn,
                                                                 std::span<const std::string> terms) {
  auto spellings = all_spellings(conn);
  if (!spellings) return fail(std::move(spellings.error()));
  std::vector<std::vector<StaleTagPlace>> places(terms.size());
  for (std::size_t n = 0; n < terms.size(); ++n) {
    std::map<std::int64_t, std::uint64_t> rows;
    for (const Spelling& spelling : *spellings) {
      // An empty term counts as found nowhere.
      const std::uint64_t count = terms[n].empty() ? 0 : count_occurrences(spelling.key, terms[n]);
      if (count == 0) continue;
      if (auto added = add_rows_with_spelling(conn, spelling, count, rows); !added) return fail(added.error());
    }
    places[n].reserve(rows.size());
    for (const auto& [seq, count] : rows) places[n].push_back(StaleTagPlace{seq, count});
  }
  return places;
}

// A missing row is an empty optional, not an error; NULL columns become empty strings.
Result<std::optional<CurrentExtra>> current_search_extra(sql::Connection& conn, std::int64_t seq) {
  auto stmt = sql::query(conn, kCurrentExtra, seq);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<CurrentExtra>{};
  auto text = stmt->get_opt_text(0);
  if (!text) return fail(std::move(text.error()));
  auto key = stmt->get_opt_text(1);
  if (!key) return fail(std::move(key.error()));
  return std::optional<CurrentExtra>(CurrentExtra{text->value_or(""), key->value_or("")});
}

}  // namespace tw
