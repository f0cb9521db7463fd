#pragma once
// list_entries: one page of entry summaries that match a filter, in time order, with a keyset cursor for the
// next page. The cursor holds the (occurred_at, seq) position of the page's last entry, so the next page
// continues strictly after it whatever was added or removed in between; the filters are not in the cursor.
//
// The statement is assembled from fixed fragments and "?" placeholders only; every value of the query travels
// as a bound parameter.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record_reader.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The argument "query": every member optional, null counts as absent (except `parent_id`, where null selects
// top-level entries). Read strictly; an array of the 13 values in this order is read too.
struct ListEntriesQuery {
  std::optional<std::string> dimension;             // "past", "present" or "future"
  std::optional<std::vector<std::string>> kinds;    // empty: no filter
  std::optional<std::vector<std::string>> tags;     // every one of them; empty: no filter
  std::optional<std::vector<std::string>> status;   // empty: no filter
  std::optional<bool> starred;
  Patch<std::string> parent_id;                     // absent: any; null: top level only; a value: its children
  std::optional<std::int64_t> from;                 // occurred_at >= from
  std::optional<std::int64_t> to;                   // occurred_at <= to
  std::optional<std::string> local_date;
  std::optional<std::string> order;                 // "desc" (default) or "asc"
  std::optional<Json> limit;                        // any JSON value; checked by the query
  std::optional<std::string> cursor;                // "" counts as absent
  std::optional<bool> deleted;                      // true: the trash only
};

// INVALID_INPUT "json: {}" with the reader's message when the value is not a ListEntriesQuery.
Result<ListEntriesQuery> read_list_entries_query(const Json& value);

enum class ListOrder { Desc, Asc };

// A position in the (occurred_at, seq) order.
struct CursorPosition {
  std::int64_t occurred_at = 0;
  std::int64_t seq = 0;
  bool operator==(const CursorPosition&) const = default;
};

// "{d|a}.{occurred_at}.{seq}" for the page's last row; none when there is no row.
std::optional<std::string> format_cursor(const EntryRow* last, ListOrder order);
// The position of a cursor made for `order`; none for any other text (the other order's letter, a piece too
// many or too few, a time that is not a signed 64-bit decimal, a seq with a sign or out of range).
std::optional<CursorPosition> parse_cursor(std::string_view text, ListOrder order);
// INVALID_INPUT "bad cursor for this query".
AppError bad_cursor_error();

struct EntryPage {
  std::vector<EntrySummary> items;
  std::optional<std::string> next_cursor;
};

// The page in one deferred transaction, time taken once from `clock`. Checks, in this order: the limit (default
// 50, at most 200), the order, the dimension, the local date, the cursor; each fails with INVALID_INPUT. Only a
// tag filter leaves locked entries out; without it they are listed, masked by their summaries.
Result<EntryPage> list_entries_query(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                     const ListEntriesQuery& query, const Clock& clock);

// {"items":[...],"nextCursor":text or null}, as JSON text.
std::string serialize_entry_page(const EntryPage& page);

// The command: query: optional JSON (missing or null is the default query).
Answer list_entries_command(App& app, const Args& args);

}  // namespace tw
