#pragma once
// The lower-case mapping behind tag keys and the search index. Per code point, the full Unicode lower-case
// mapping without context rules or normalisation: U+0130 becomes U+0069 U+0307, every other code point its
// simple lower-case mapping (or itself). Capital sigma is always U+03C3, also at the end of a word.
//
// The expression index on tag names and the stored search keys depend on this mapping, so the Unicode data
// behind it must not change for an existing database without rebuilding them.
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The mapping of a UTF-8 text. Text that is not valid UTF-8 fails with INVALID_INPUT carrying the decoder's
// message, for example "invalid utf-8 sequence of 1 bytes from index 2".
Result<std::string> tw_lower_text(std::string_view utf8);

// Appends the mapping of one code point as UTF-8, without allocating beyond `out`'s own growth.
void append_tw_lower(std::string& out, char32_t code_point);

// Registers the one-argument SQL function `tw_lower` (UTF-8, deterministic, innocuous) on the connection.
// In SQL, an argument that is not TEXT fails the statement with SQLITE_ERROR and
// "Invalid function or filter parameter type {Integer|Real|Blob|Null} at index 0"; TEXT that is not valid UTF-8
// fails with "{decoder message} at index 0". Fails with DATABASE when the function cannot be registered.
Status register_tw_lower(sql::Connection& conn);

}  // namespace tw
