#pragma once
// Downloaded attachment bytes becoming part of the journal. The download stage hands over bytes that already
// passed `verify_attachment_bytes`; here, in one guarded step, the cloud row is checked once more to still want
// exactly that content, the bytes are written as a new file in the active generation's attachments folder, the
// local `attachments` row is inserted or replaced, the replaced file is queued in `attachment_deletes`, and the
// cloud row is marked cached with this device's own verification.
//
// A downloaded file always gets a new name (a new UUIDv7 text and the verified type's extension), so the name
// that is queued for removal is never the one just written, and a reader of the old row never sees half a file.
// The old file stays until a journal command drains the queue; the sync run never drains it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cloud/attachments/attachment_queues.hpp"
#include "cloud/base/errors.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "db/sqlite.hpp"
#include "db/storage.hpp"

namespace tw {

class CloudGuard;

// Installs one verified download in the guarded frame against the run's `snapshot`, with now from the cloud
// clock. A row that is no longer due (another projection, an edit waiting, the letter or its attachments sealed
// again, hidden, withheld or purged) commits nothing and succeeds: the bytes are dropped and a later run handles
// the new state. A row already cached (due only because the service alone had verified it) keeps its local
// file and row and is only marked cached. Any failure rolls back, leaves no new file, and comes back for the
// stage to record.
CloudStatusResult install_downloaded_attachment(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                                const RemoteAttachmentTask& task, const Remote& projection,
                                                std::span<const std::uint8_t> bytes, std::string_view extension);

// Whether the remote row of `task` still wants a download of exactly the task's projection text: not cached or
// verified only by the service, visible, its entry mapped, not withheld nor purged, no local edit of the
// attachment, and neither the letter nor its attachment seal locked at the earlier of `now_ms` and
// `server_now_ms` (a local clock that runs ahead never reveals a letter early). The back-off is not looked at.
// An SQL failure comes back as it is (the caller answers IO).
Result<bool> is_remote_attachment_due(sql::Connection& conn, const RemoteAttachmentTask& task, std::int64_t now_ms,
                                      std::int64_t server_now_ms);

// The local part of the install, inside the caller's transaction, writing into `attachments_dir`. An id that
// belongs to another entry is BLOB_UNAVAILABLE, a client request id held by another attachment of the entry is
// CONFLICT; both write nothing. On success `written_file` names the new file (it is set as soon as the file
// exists, so a caller whose transaction fails later can remove it). Other failures: IO.
CloudStatusResult store_downloaded_attachment(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                              const RemoteAttachmentTask& task, const Remote& projection,
                                              std::span<const std::uint8_t> bytes, std::string_view extension,
                                              std::string& written_file);

// Writes `bytes` as "<base>.<extension>" in `attachments_dir` by way of "<base>.part" (created exclusively,
// flushed, moved over the final name). Answers the final name; any failure is IO and leaves neither the part
// file this call created nor the final file.
CloudResult<std::string> write_downloaded_attachment_file(const std::filesystem::path& attachments_dir,
                                                          std::string_view base, std::string_view extension,
                                                          std::span<const std::uint8_t> bytes);

// The cloud row of the attachment: cached, verified by this device, no error, no back-off. Failure: IO.
CloudStatusResult mark_remote_attachment_cached(sql::Connection& conn, std::string_view attachment_id);

}  // namespace tw
