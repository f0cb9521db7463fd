#pragma once
// Finds the full-text rows that may hold a two-character search term without reading every row's text.
//
// The trigram index lists, for every place where two characters are followed by a third, a term that starts with
// the pair; a scan of its term list from the pair up finds all of those rows. The pairs at the very end of a key
// are kept by the schema in `entries_key_ends` (see key_ends.hpp). Both are read in the caller's transaction, on
// any connection: nothing is kept in memory between searches.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// True for a (lower-cased) search term these candidates answer: exactly two characters, neither U+0000 nor one of
// the two that the tokenizer reads as U+FFFD (U+FFFE, U+FFFF).
bool short_term_answerable(std::string_view term);

// The rowids, ascending, of every full-text row whose keys may hold all of `terms` (each one answerable): every
// row whose keys hold each term, and perhaps a few more. None when no term is given, or when a term is so common
// that reading the rows it names would cost more than reading every row. Runs inside the caller's transaction.
Result<std::optional<std::vector<std::int64_t>>> short_term_candidates(sql::Connection& conn,
                                                                       std::span<const std::string> terms);

}  // namespace tw
