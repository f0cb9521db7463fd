#pragma once
// What the service's answer for one pushed operation does to the journal.
//
// Each frozen request of a push batch comes back with one result object: "status" "applied" or "replayed" (the
// service took it, now or at an earlier send of the same bytes), "conflict" or "error". An acknowledgement
// removes the operation from the outbox, writes the entry's new cloud token into `cloud_entry_map`, hands that
// token to the entry's next operation that was never sent (the bookkeeping the pull shares, in
// `remote_revisions`), and applies what the operation itself implies (opening time of a letter, the cloud's trash
// time, a purge, an attachment's cloud row, a tag cursor). A transient error leaves the operation queued as it
// is; two attachment refusals send the attachment edit back to its upload queue; a tag operation the cloud moved
// past (HEAD_CURSOR_MISMATCH, or nothing changed where members were expected) goes back to the queue for the next
// full snapshot; every other refusal becomes a push conflict that blocks the operation and asks for a full pull. A create the service reports as unchanged,
// and a tag operation that changed entries, stay queued until the next pull confirms them.
//
// The reading rules of a result: the members of the outcome ("changed", "entryId", "openedAt", ...) come from
// the result itself for "applied" and from its object "detail" for "replayed" (a missing or non-object detail
// has no members); "revision", "syncVersion" and the cursors always come from the result. Values that must equal
// a request member are compared as JSON values (types must agree, 5 differs from 5.0, an absent member is null).
// A member that is missing or malformed is CLOUD_REPLY; SQL failures and unreadable local data are IO. Nothing
// here begins or commits a transaction: every function runs on the caller's open one, and the caller rolls the
// whole batch back on any error.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/apply/remote_revisions.hpp"
#include "cloud/base/errors.hpp"
#include "cloud/push/push_batches.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

class CloudGuard;

// What one result did. The push pass counts applied and replayed, sends a held-back operation again only in a
// later pass, and counts nothing for the others.
enum class PushOutcome : std::uint8_t { Applied, Replayed, Conflict, HeldBack, Released };

// Applies the result of `item` (a JSON value as received). `server_now_ms` is the reply's server time, used to
// decide whether a letter in "current" is still sealed; `now_ms` the local clock (retry times of attachment
// edits).
CloudResult<PushOutcome> apply_push_result(sql::Connection& conn, const PushItem& item, const Json& result,
                                           std::int64_t server_now_ms, std::int64_t now_ms);

// The code a refusal is stored with: the service's own code when this version knows it as a push refusal, else
// CLOUD_REQUEST_FAILED.
ConflictCode push_result_code(std::string_view code);

// Records a push conflict for `item` and blocks its operation: the conflict is filed under the request's
// "entryId" (the local id when it has none), or under the id of `current` when that names another cloud entry on
// which no other local entry holds a conflict yet. Asks for a full pull. Answers `PushOutcome::Conflict`.
CloudResult<PushOutcome> record_push_conflict(sql::Connection& conn, const PushItem& item, ConflictCode code,
                                              const wire::Record* current = nullptr);

// A create the service reports as unchanged: the row keeps the result's token for the next pull to compare and a
// full pull is asked for; true. A letter's create is never settled that way: false, nothing written.
CloudResult<bool> set_reconcile_token(sql::Connection& conn, const PushItem& item, const Json& result);

// A UUID text of a reply (any of the usual text forms, not the nil UUID), exactly as received; else
// CLOUD_REPLY.
CloudResult<std::string> reply_text_value(const Json& value);

// The two writes of the push pass after a failed call, each a guarded step of its own (`run_guarded_step`: the
// storage opened in lock order, the session required and the checkpoint proven unchanged against `snapshot`).
// The earliest time the next push may start.
CloudStatusResult set_push_retry_at(CloudGuard& guard, Db& db, const Checkpoint& snapshot, std::int64_t retry_at_ms);
// A full pull is asked for and every operation of the batch is reconciled after it.
CloudStatusResult mark_reconcile_after_conflict(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                                std::span<const PushItem> items);

}  // namespace tw
