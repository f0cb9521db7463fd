#pragma once
// JSON as the journal writes and reads it.
//   - Records (entries, replies) are `OrderedJson`: members in the order they were set, every member present.
//   - Maps (meta, outbox actions, snapshots, settings) are `Json`: keys kept in ascending byte order.
// Both are written compactly as UTF-8 by `json_text`; digests are taken over exactly that text.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace tw {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; non-ASCII stays UTF-8; 1.0 is written "1.0". Text that is not valid UTF-8 (which the journal
// never stores) is replaced by U+FFFD rather than failing the reply.
std::string json_text(const Json& value);
std::string json_text(const OrderedJson& value);

// Parses JSON text strictly: a key repeated within one object, at any depth, is refused (nlohmann's DOM would
// keep the last one silently), as is trailing content. Failures are INVALID_INPUT "json: {}".
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);
// The deepest nesting of arrays and objects the parsers accept; deeper input fails with "json: nesting deeper
// than 1000 levels" (the limit SQLite's JSON functions have too).
inline constexpr std::size_t kMaxJsonDepth = 1000;

// `parse_json`, except that an array holding only integers from 0 to 255 (at least one) becomes one binary value
// instead of a node per element: a byte field given as JSON numbers is read without millions of nodes. Binary
// values stand for byte arrays only where a command reads bytes; `expand_binary` turns the others back.
Result<Json> parse_json_with_byte_arrays(std::string_view text);

// Turns every binary value inside `value` into the array of integers it stands for, except at the places `keep`
// points to (where a command reads the bytes as one buffer).
void expand_binary(Json& value, std::span<const Json::json_pointer> keep = {});

// The JSON reader's short description of a value's type and value, as used in "invalid type" messages:
// "integer `5`", "floating point `3.5`", "string \"x\"", "boolean `true`", "null", "map", "sequence" (also for a
// binary value, which stands for an array of bytes).
std::string describe_json_value(const Json& value);

// A map value (sorted keys) converted to a record value, keeping the map's key order.
OrderedJson to_ordered(const Json& value);
// A record value converted to a map value (keys re-sorted at every depth).
Json to_sorted(const OrderedJson& value);

}  // namespace tw
