#pragma once
// The JSON texts that the sync tables store (outbox actions and frozen requests, import payloads and requests,
// conflict projections and drafts) and the flag that asks the next pull for a full snapshot.
//
// Stored texts are local sync data: a text that cannot be read is the journal's fault, never the service's, so
// every failure here is IO "无法读取或保存本机的云同步数据。". The reader is the journal's strict parser: a key
// given twice in one object, trailing content or nesting past `kMaxJsonDepth` make the text unreadable.
#include <optional>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The parsed value of a stored text. Any JSON value is a value here (a stored `null` is null); whether it has
// the shape a caller needs is the caller's question.
CloudResult<Json> parse_stored_json(std::string_view text);

// The stored text in `column` of the statement's current row, parsed. A value that is not TEXT (NULL, a number,
// a blob) is IO like an unreadable text; the optional form reads NULL as none.
CloudResult<Json> stored_json_column(const sql::Statement& stmt, int column);
CloudResult<std::optional<Json>> optional_stored_json_column(const sql::Statement& stmt, int column);

// Asks, inside the caller's open transaction, that the next pull be a full snapshot before pushing goes on
// ("push_needs_pull" = 1; a committed normal pull clears it). Setting it twice leaves it set. IO on failure.
CloudStatusResult set_push_needs_pull(sql::Connection& conn);

}  // namespace tw
