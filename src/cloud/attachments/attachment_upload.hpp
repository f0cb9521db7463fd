#pragma once
// The upload of one attachment edit: bringing the cloud in line with one local attachment change.
//
// In order, each step ending the transfer at its first success or failure:
//   1. the decision, in one guarded transaction: an edit no longer due ends quietly; an edit the cloud already
//      reflects (or an attachment added and deleted before any upload) leaves the queue; an edit whose base is
//      no longer the cloud's projection is CONFLICT; a deletion or a caption/position change becomes an
//      "attachment_delete" or "attachment_update" operation; a local attachment the cloud lacks is read (once,
//      checked against its row) and goes on;
//   2. the binding: the shared storage lock held while the journal is still the run's library, so that a backup
//      export, a restore or a directory move waits for the network part of the upload;
//   3. the blob: a promoted blob left by an earlier run is checked against the file, else the file is promoted
//      (`promote_attachment_blob`) and the blob stored in the row;
//   4. the verification: the promoted object is signed and downloaded (at most two rounds) and its bytes checked;
//      a missing object resets the upload, bytes that differ mark the blob rejected; when the service refuses
//      this device the download, its own check is taken instead, unless the blob was rejected once;
//   5. the "attachment_add" operation, queued only while the edit is still due.
// No transaction is open during a network call; every write names the edit's generation.
#include "cloud/attachments/attachment_calls.hpp"
#include "cloud/session/checkpoint.hpp"

namespace tw {

class CloudGuard;

// One transfer of `task` against the run's `snapshot`: success (nothing to do, the edit finished, or an
// operation queued) or the failure for the run to record (`record_attachment_failure`) or to end with.
TransferStatus transfer_attachment_edit(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                        const AttachmentEditTask& task);

}  // namespace tw
