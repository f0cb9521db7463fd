#pragma once
// The stages of a sync run that exchange journal data with the service: the first import of a journal that was
// never synchronised, the pull, the push of the outbox and the two attachment stages. The run (`sync_run`)
// calls them in its fixed order and decides from their answers; each stage opens the storage itself, compares
// the stored checkpoint with the one it is given before writing, and answers a `CloudError` when it fails.
//
// The pull is `pull_changes` (`cloud/pull/pull_pass`), the first import `needs_first_import` and
// `run_first_import` (`cloud/import/first_import`), the push `run_push_pass` (`cloud/push/push_pass`) with an
// ordinary pull as its follow-up, the attachment stages `cloud/attachments/attachment_stages`.
#include <optional>
#include <string_view>

#include "cloud/base/state.hpp"
#include "cloud/import/first_import.hpp"
#include "cloud/pull/pull_pass.hpp"
#include "cloud/session/checkpoint.hpp"

namespace tw {

class CloudGuard;

// One push pass; adds what it applied, replayed and pulled to `summary`. A failure it defers (the run keeps
// it while the attachment download still runs) is answered as a code; a hard failure as the error.
CloudResult<std::optional<CloudErrorCode>> push_outbox(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                                       SyncSummary& summary);
// Up to 32 due attachment uploads (`manual` also admits edits that wait for a manual retry); answers whether
// attachment operations now wait unsent in the outbox.
CloudResult<bool> run_attachment_upload_stage(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, bool manual);
// Up to 32 due attachment downloads; loads its own checkpoint for the run's library.
CloudStatusResult run_attachment_download_stage(CloudGuard& guard, Db& db, std::string_view library_id);

}  // namespace tw
