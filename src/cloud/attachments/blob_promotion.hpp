#pragma once
// Turning a local file the cloud does not know into a promoted storage blob: an upload lease from the service
// ("request_upload_lease"), the object written into the bucket under the account's canonical key (or, when that
// key is taken or refused, the versioned key of the lease), and the promotion ("blob_promote"). The service may
// answer the lease request with a blob of the same content it already holds ("reused"): nothing is uploaded.
//
// The lease and its flags are saved in the edit row after every change, so a later transfer resumes where this
// one stopped. Within one transfer the lease is replaced at most once because of the promotion's answer, the key
// switches to the versioned form at most once per lease, and at most one overwriting upload is sent.
#include <optional>
#include <span>

#include "cloud/attachments/attachment_calls.hpp"
#include "cloud/attachments/upload_state.hpp"

namespace tw {

// What one transfer of an edit works with.
struct TransferContext {
  CloudGuard& guard;
  Db& db;
  const Checkpoint& snapshot;
  const AttachmentEditTask& task;
};

// The promoted blob of the row's content, checked against the row (`check_promoted_blob`), or the failure that
// ends the transfer (with the lease saved as the next transfer should find it).
TransferResult<Blob> promote_attachment_blob(const TransferContext& context, const LocalAttachmentRow& row,
                                             std::span<const std::uint8_t> bytes,
                                             std::optional<UploadLeaseState> lease);

}  // namespace tw
