#pragma once
// Finds the full-text rows that may hold one- and two-character search terms, and bounds their scores, without
// reading any row's text.
//
// The trigram index lists, for every place where a character or pair is followed by more, a term that starts with
// it, and where and in which key column it stands: a scan of its term list from the character or pair up counts
// those places per row. What no trigram starts is kept by the schema: the pair at the very end of a key in
// `entries_key_ends`, the last characters of a key (all of a shorter one) in `entries_key_tails` (see
// key_ends.hpp). The index reads keys as the tokenizer does (U+0000 left out, U+FFFE and U+FFFF as U+FFFD, a key
// that is not well-formed UTF-8 as anything), so what it counts is a bound of the occurrences in the stored key,
// never less. Everything is read in the caller's transaction, on any connection: nothing is kept in memory
// between searches. A row whose tag spellings the index may not hold (stale_tag_rows.hpp) gets the places of its
// current spellings from the caller.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"
#include "db/stale_tag_rows.hpp"

namespace tw {

// A full-text row and the most its keys can score for the terms: occurrences of each term in the title key
// counted three times, in the other keys once.
struct ShortTermBound {
  std::int64_t seq = 0;
  std::uint64_t score_bound = 0;
};

// True for a (lower-cased) search term these bounds answer: one or two characters of well-formed UTF-8, none of
// them U+0000 or one of the two that the tokenizer reads as U+FFFD (U+FFFE, U+FFFF).
bool short_term_answerable(std::string_view term);

// Every full-text row whose keys may hold each of `terms` (at least one, each answerable), ascending by rowid,
// with a bound of its score: a row outside the list holds some term nowhere, and no row holds more occurrences
// than its bound counts. `tag_places`, empty or one list per term, adds the places of each term in the current
// tag spellings of the rows the index may not hold them for. Runs inside the caller's transaction.
Result<std::vector<ShortTermBound>> short_term_bounds(sql::Connection& conn, std::span<const std::string> terms,
                                                      std::span<const std::vector<StaleTagPlace>> tag_places = {});

}  // namespace tw
