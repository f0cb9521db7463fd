#pragma once
// The plain search text of an entry body. Every writer of an entry (local commands, pull, import) derives
// `entries.body_text` through `body_text`, so an entry is searchable the same way wherever it came from.
// Pure functions: no storage, no lock.
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace tw {

// By format (compared exactly):
//   "prosemirror": the text of the editor's JSON document (an empty body gives ""), tidied;
//                  INVALID_INPUT "prosemirror body is not valid JSON" or
//                  "prosemirror body must be an object with type \"doc\"".
//   "html":        the markup without tags (the 21 block tags become line breaks), six entities decoded, tidied.
//   anything else: the body unchanged.
Result<std::string> body_text(std::string_view body, std::string_view body_format);

// Splits at line feeds, collapses each run of White_Space inside a line to one space, trims every line, drops
// empty lines and joins the rest with single line feeds.
std::string tidy_lines(std::string_view text);

// Every non-overlapping occurrence of `pattern`, found from the left, replaced. An empty pattern changes nothing.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace tw
