#pragma once
// The ends of search keys, and the SQL functions the journal's schema calls.
//
// The trigram index lists, for every place where two characters are followed by a third, a term that starts with
// the pair, so a two-character search term finds those rows through the index's term list. What it cannot list
// is a pair at the very end of a key (or a key of two characters): the schema keeps the last two characters of
// every key in `entries_key_ends`, computed by `tw_key_end` in its triggers. A one-character term is found the
// same way: through the terms that start with it, and through `entries_key_tails`, the characters of every key
// that start no trigram (its last two, or all of a shorter key), computed by `tw_key_tail`.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The last two characters of a key as the trigram tokenizer reads it (U+0000 left out, U+FFFE and U+FFFF read as
// U+FFFD), as UTF-8; "" for a key that is not well-formed UTF-8 (the tokenizer may read it as ending in
// anything); none for a key of fewer than two characters.
std::optional<std::string> key_end(std::string_view key);

// Character `place` (1 or 2) of a key's tail as the tokenizer reads it: the last two characters, or all of a key
// of fewer; none past the tail. A key that is not well-formed UTF-8 answers "" at place 1 and none at place 2.
std::optional<std::string> key_tail_char(std::string_view key, int place);

// Registers, deterministic and innocuous, every SQL function the schema's indexes, views and triggers call:
// `tw_lower` (see tw_lower.hpp), `tw_key_end(key)`, which answers `key_end`, and `tw_key_tail(key, place)`, which
// answers `key_tail_char` (NULL for none; a key that is not TEXT fails the statement). Every connection that
// writes the journal needs them. DATABASE on failure.
Status register_journal_functions(sql::Connection& conn);

}  // namespace tw
