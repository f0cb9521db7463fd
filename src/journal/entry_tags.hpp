#pragma once
// Writers of an entry's tag associations. Both run inside the caller's transaction and fail with DATABASE.
// Tags are found by their tw_lower key, so "Work" and "work" are one tag; each association keeps the spelling
// its entry uses as `display_name`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// Replaces every tag of the entry with `names` (already normalised), creating missing tags with created_at =
// now, and deletes tags that no entry carries any more. An empty list leaves the entry without tags.
Status replace_entry_tags(sql::Connection& conn, std::string_view entry_id, std::span<const std::string> names,
                          std::int64_t now);

// The id of the tag whose key equals the key of `name` (already normalised); when there is none, a new tag
// named `name` with created_at = now.
Result<std::int64_t> tag_id_for_name(sql::Connection& conn, std::string_view name, std::int64_t now);

}  // namespace tw
