#pragma once
// The checkpoint as the cloud lock's holder reads it: the signed-in session is required and the row must still
// belong to the run's library. Kept apart from `checkpoint`, which only reads the journal, so the status that
// the lock builds on release can read the checkpoint without the lock's module depending on itself.
#include <string_view>

#include "cloud/session/checkpoint.hpp"

namespace tw {

class CloudGuard;

// The stored checkpoint, freshly read after proving it unchanged against `snapshot`.
CloudResult<Checkpoint> reload_checkpoint(CloudGuard& guard, Db& db, const Checkpoint& snapshot);

// The stored checkpoint when it still belongs to the run's library; else LIBRARY_CHANGED.
CloudResult<Checkpoint> load_bound_checkpoint(CloudGuard& guard, Db& db, std::string_view library_id);

// The closing counts of a run: the checkpoint re-read (its library must still be the run's, else
// LIBRARY_CHANGED), then `read_sync_counts`.
CloudResult<SyncCounts> read_sync_summary(CloudGuard& guard, Db& db, std::string_view library_id);

}  // namespace tw
