#pragma once
// What the person settling conflicts sees: each open conflict as a summary with the actions allowed right now,
// and one conflict in detail with its local and cloud versions side by side. A letter still sealed on either
// side shows its title, status and unlock time, never its content.
//
// Everything reads on the caller's connection inside the caller's (rolled back) transaction. A check that finds
// a conflict stale (INVALID_INPUT, CONFLICT, NOT_FOUND, SEALED, TRASHED) only takes actions away; any other
// failure fails the whole answer, so no partial list is ever shown.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/conflicts/conflict_checks.hpp"

namespace tw {

struct ConflictSummary {
  std::string conflict_id;
  std::optional<std::string> entry_id;  // none when the conflict has neither side
  std::string code;
  std::optional<std::string> title;
  std::optional<std::int64_t> occurred_at;
  std::optional<std::string> local_date;
  std::int64_t created_at = 0;
  std::vector<ConflictAction> allowed_actions;  // in the order useCloud, editOnCloudBase, saveAsNew
};

struct ConflictDetail {
  ConflictSummary conflict;
  std::optional<Json> local;    // a projection
  std::optional<Json> current;  // a projection of the cloud entry, or the tombstone object
};

// The summary members in order: conflictId, entryId, code, title, occurredAt, localDate, createdAt,
// allowedActions.
OrderedJson serialize_conflict_summary(const ConflictSummary& summary);
// {conflict, local, current}.
OrderedJson serialize_conflict_detail(const ConflictDetail& detail);

// One side as the front end shows it, from an entry object (a local snapshot or a cloud entry's value). Open:
// 26 members; sealed: 19, with an empty body and no content. Keys in byte order.
Json serialize_conflict_projection(const Json& source, bool sealed);

CloudResult<ConflictSummary> summarize_conflict(sql::Connection& conn, const LoadedConflict& loaded,
                                                std::int64_t now);
CloudResult<ConflictDetail> build_conflict_detail(sql::Connection& conn, const LoadedConflict& loaded,
                                                  std::int64_t now);

// Every conflict, newest first (equal times by remote id), each with its allowed actions at `now`.
CloudResult<std::vector<ConflictSummary>> list_conflicts(sql::Connection& conn, std::int64_t now,
                                                         std::int64_t server_offset_ms);

}  // namespace tw
