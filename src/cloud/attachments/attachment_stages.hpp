#pragma once
// The two attachment stages of a sync run, and the download of one remote attachment.
//
// Upload stage: up to 32 due edits, one after another (`transfer_attachment_edit`); a failure is recorded on the
// edit with its back-off and the stage goes on, except the run-ending codes (sign-in, lease, revocation, another
// library), which end the run. Its answer: whether attachment operations now wait unsent (the run pushes again).
//
// Download stage: its own checkpoint snapshot, then up to 32 due remote attachments, one after another: the
// projection read and judged (blob available and plain; the account's key; an image of 1 byte to 50 MiB), the
// journal bound to the run's library by the shared storage lock while the object is signed (60 s) and fetched
// through the signed address without the user's credentials (at most two signing rounds), the lock released,
// the bytes verified against the projection and installed (`install_downloaded_attachment`). Failures are
// recorded on the remote row, keyed by its exact projection text. The signing reply and the token are wiped on
// every path. A sealed letter's attachments are never taken while it is locked on either clock.
#include <cstdint>
#include <string_view>
#include <vector>

#include "cloud/attachments/attachment_calls.hpp"
#include "cloud/session/checkpoint.hpp"

namespace tw {

class CloudGuard;

// The due remote attachments at `now_ms`, at most 32 by (`retry_at`, `id`): not cached or verified only by the
// service, visible, mapped, not withheld nor purged, no locked letter or seal, no local edit waiting. On the
// caller's transaction; failure IO.
CloudResult<std::vector<RemoteAttachmentTask>> select_due_remote_attachments(sql::Connection& conn,
                                                                            std::int64_t now_ms);

// The gate before any network call: "available" and "plain" (else BLOB_UNAVAILABLE: it may become so later);
// one of the account's keys for the digest, a blob id that is not nil, kind "image", a finite position, a size
// of 1 byte to 50 MiB, a client request id absent or of 8 to 128 characters (else BLOB_INTEGRITY_FAILED).
CloudStatusResult check_remote_downloadable(const Remote& remote, const UuidBytes& account_id);

// The download of one task, up to its install; a failure for the stage to record.
TransferStatus download_remote_attachment(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                          const RemoteAttachmentTask& task);

// Whether attachment work waits for an automatic sync: an edit due without the manual flag (so not one parked
// until the user asks), or a remote attachment due for download. On the caller's connection; failure IO.
CloudResult<bool> attachments_need_sync(sql::Connection& conn, std::int64_t now_ms);

// The stages as the run calls them.
CloudResult<bool> run_upload_stage(CloudGuard& guard, Db& db, const Checkpoint& snapshot, bool manual);
CloudStatusResult run_download_stage(CloudGuard& guard, Db& db, std::string_view library_id);

}  // namespace tw
