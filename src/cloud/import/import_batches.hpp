#pragma once
// The first import's batches: queued items frozen on disk as one `bulk_import` request before it is first
// sent, the checks of a frozen request before every attempt, the reading of the service's receipt against the
// batch and the receipt's application to the items.
//
// A batch holds items of one tier (tombstones, then root entries, then entries whose parent the cloud knows),
// at most 500, and at most 1,048,320 bytes of payload text plus one byte per item; a payload of 1,048,320 bytes
// or more is marked "invalid" and never travels. At most one batch is pending: building returns it until its
// receipt is applied. Its request {"entries", "opId", "tombstones"} is compact JSON and is re-sent byte for byte
// under the same `opId`, so the service answers a repeat as "replayed".
//
// Everything but `confirm_import_batch` runs inside the caller's open transaction and never commits. Statement
// failures and unreadable stored texts are IO.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

class CloudGuard;

inline constexpr std::size_t kImportBatchMaxItems = 500;
inline constexpr std::size_t kImportBatchMaxBytes = 1'048'320;

struct ImportBatch {
  std::string op_id;
  std::string request_digest;
  std::string request;
};

struct ImportConflict {
  std::string id;
  ConflictCode code = ConflictCode::Conflict;
  std::optional<wire::Record> current;
};
struct ImportError {
  std::string id;
  bool retryable = false;
};
using ImportItemResult = std::variant<ImportConflict, ImportError>;

struct ImportReceipt {
  std::vector<ImportItemResult> results;  // conflicts first, then errors, in reply order
  std::int64_t applied = 0;
  std::int64_t replayed = 0;
};

// The pending batch, else a new one frozen under `lease_id` at `now`, else none (nothing may travel now). A
// letter travels sealed: whole when its unlock time is not after `seal_time`, else as a shell; a draft letter
// never travels in a batch.
CloudResult<std::optional<ImportBatch>> build_import_batch(sql::Connection& conn, std::string_view lease_id,
                                                           std::int64_t now, std::int64_t seal_time);
// The oldest batch, or none.
CloudResult<std::optional<ImportBatch>> load_pending_import_batch(sql::Connection& conn);
// The frozen request as JSON after its digest and "opId" proved it unchanged (IDEMPOTENCY_KEY_REUSED else).
CloudResult<Json> verify_import_batch_request(const ImportBatch& batch);
// Every letter among the request's "entries" is sealed, and goes as a shell (no "payload", no "tags") unless
// its "unlockAt" is not after `seal_time`: no draft's words and no locked letter's words travel in an import.
bool letters_may_travel(const Json& request, std::int64_t seal_time);
// True when the pending batch must not be sent (it holds a letter that may not travel at `seal_time`).
CloudResult<bool> verify_pending_import_batch(sql::Connection& conn, std::int64_t seal_time);

// The reply of "bulk_import" read against the batch; CLOUD_REPLY for anything that breaks the receipt's rules,
// IDEMPOTENCY_KEY_REUSED and E2EE_REQUIRED for the service's two refusals the client knows.
CloudResult<ImportReceipt> parse_bulk_import_reply(const Json& reply, std::string_view op_id, const Json& request);

// The receipt's changes inside the caller's transaction: the batch's items confirmed, each result applied
// (retry, invalid, settled or a conflict), the batch deleted.
CloudStatusResult apply_import_receipt(sql::Connection& conn, std::string_view op_id,
                                       const std::vector<ImportItemResult>& results);
// `apply_import_receipt` in its own transaction, after the session and the run's checkpoint were checked; all
// or nothing.
CloudStatusResult confirm_import_batch(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                       std::string_view op_id, const std::vector<ImportItemResult>& results);

}  // namespace tw
