#pragma once
// The first import of a journal that already held entries before it was synchronised: within a sync run, a
// safety backup, the import job with its items, a full snapshot fetched and applied whenever the pending batches
// are not reconciled under the current lease (always on a job's first pass), frozen `bulk_import` batches until
// nothing is left to send, a full reconciliation pull and the end of the job, which allows the push.
//
// The import's progress lives in the journal's tables, so a run that fails or is killed is continued by the next
// one: no new backup for an unfinished job (unless invalid items need a repair), pending batches re-checked and
// re-sent or rebuilt. Each step opens the storage itself and checks the run's checkpoint in its transaction; no
// transaction is open during a network call, and the shared storage lock is held across a batch request so that
// no export, restore or directory move happens while it is in flight.
#include <cstdint>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/state.hpp"
#include "cloud/session/checkpoint.hpp"
#include "db/storage.hpp"

namespace tw {

class CloudGuard;

inline constexpr std::int64_t kImportBatchStaleMs = 7'776'000'000;  // 90 days

// Whether the first import must run: an unfinished job, or the push is not ready and some entry is neither
// mapped nor queued, or some local tombstone is not queued. A checkpoint of another account is ACCOUNT_MISMATCH.
CloudResult<bool> needs_first_import(CloudGuard& guard, Db& db);

// The whole sequence; answers its reconciliation pull's summary with the import's applied and replayed counts
// added. Every failure ends the run; what was committed stays for the next run.
CloudResult<SyncSummary> run_first_import(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                          std::string_view library_id);

// The end of the job inside its own transaction: fails with LIBRARY_CHANGED when the checkpoint is another
// library's or its cursor still waits for its acknowledgement; then the item states are refreshed, and items
// still pending fail with CLOUD_REQUEST_FAILED (some wait for a retry) or IMPORT_VALIDATION_FAILED (the refreshed
// states are kept); else the job is finished, the push made ready, items and batches deleted.
CloudResult<SyncCounts> finish_import(CloudGuard& guard, Db& db, std::string_view library_id);

}  // namespace tw
