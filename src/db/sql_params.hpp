#pragma once
// Pieces for statements whose text is built at run time (list filters, search, the timeline).
//
// The text only ever receives fixed SQL fragments and anonymous "?" placeholders; every value that comes from
// outside travels in a parameter list, bound by position in the order its clause was appended.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

// One positional value: null, a signed 64-bit integer, a 64-bit float, a text or a blob. The list owns its texts
// and blobs. Bind a whole list with `sql::Statement::bind_values`.
using SqlParam = sql::Value;
using SqlParams = std::vector<SqlParam>;

// A page size read from an optional JSON value: absent or null gives `default_limit`; a JSON integer n with
// 1 <= n <= `max_limit` gives n; anything else (0, negative, above the maximum, 30.0, 1e1, strings, booleans,
// arrays, objects) fails with INVALID_INPUT "limit must be an integer 1..{max_limit}".
Result<std::uint64_t> read_limit(const std::optional<Json>& value, std::uint64_t default_limit,
                                 std::uint64_t max_limit);

// n placeholders joined by commas ("?,?,?" for 3), for the inside of an IN list. n must be at least 1.
std::string sql_placeholders(std::size_t n);

// Appends each text, in order, as a text parameter.
void push_text_params(SqlParams& params, std::span<const std::string> texts);

// Appends the values in order.
void append_sql_params(SqlParams& params, std::initializer_list<SqlParam> values);

}  // namespace tw
