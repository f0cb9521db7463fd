#pragma once
// SQL conditions shared by the queries that read entries.
#include <string_view>

namespace tw {

// True for an entry (alias `e`) that is neither a sealed letter still before its unlock time nor withheld by the
// cloud: the SQL negation of `is_sealed_locked`. It takes one parameter, the current time in Unix ms. Queries
// that reveal an entry's tags apply it, since a locked entry's summary shows none.
inline constexpr std::string_view VISIBLE_ENTRY_PREDICATE =
    "NOT (e.status IS 'sealed' AND e.unlock_at IS NOT NULL AND e.unlock_at > ?)\n"
    "    AND NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id AND m.withheld = 1)";

}  // namespace tw
