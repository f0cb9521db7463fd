#pragma once
// The search rows whose tag spellings the full-text index may not hold.
//
// Renaming or deleting a tag does not write the search row of every entry that carries it (that would tokenize
// each title and body again): the rows are listed in `entries_fts_stale` instead, and their extra text in the
// index may still hold the old spellings. What such a row holds now is what `entries_fts_source` says: its title
// and body keys are the index's (every change of them rewrites the row, taking it off the list), and the part of
// its extra key that is not tags (the meta texts) is still in the index, after the old spellings. So a search
// finds a listed row through the index by anything but its current tags, by its current tags through
// `entry_tags`, and must check its terms against the current extra key. Everything is read in the caller's
// transaction, on any connection that has the journal's SQL functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// Non-overlapping occurrences of `needle` in `haystack`, scanned left to right: how the search counts a term.
std::uint64_t count_occurrences(std::string_view haystack, std::string_view needle);

// True when some search row is listed.
Result<bool> any_stale_search_rows(sql::Connection& conn);

// A listed row and how often a term stands, not overlapping, in the lower-cased tag spellings it carries now.
struct StaleTagPlace {
  std::int64_t seq = 0;
  std::uint64_t count = 0;
};

// For each (lower-cased) term, every listed row whose current tag spellings hold it, ascending by rowid.
Result<std::vector<std::vector<StaleTagPlace>>> stale_tag_places(sql::Connection& conn,
                                                                 std::span<const std::string> terms);

// The extra text and key a row holds now, or none when its entry has no search row (trashed or gone).
struct CurrentExtra {
  std::string text;
  std::string key;
};
Result<std::optional<CurrentExtra>> current_search_extra(sql::Connection& conn, std::int64_t seq);

// Writes again, in the full-text index of schema `target`, every search row that the journal attached as schema
// `listing` lists (from `target`'s own entries, tags and source view), so that a copy of the index made row for
// row holds every current tag spelling. Nothing when `listing` has no list (a journal of an older schema).
Status rewrite_listed_search_rows(sql::Connection& conn, std::string_view target, std::string_view listing);

}  // namespace tw
