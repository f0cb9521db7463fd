#pragma once
// The attachment transfer's queues in the journal: which local attachment edits a sync run may upload now, the
// weaker re-check before every network attempt of an upload, the record of a failed upload or download with its
// back-off, the test for attachment operations still waiting unsent in the outbox, and the frame every database
// step of the transfer runs in.
//
// The frame (`run_guarded_step`): shared storage lock, move check, connection, "BEGIN IMMEDIATE", the session,
// the checkpoint compared with the run's snapshot, the step, "COMMIT". A waiting directory move or another
// library is LIBRARY_CHANGED, every other storage failure IO; no network call ever runs inside it. Every write
// to an edit row names the generation it works on, so a step that started from an older local change never
// touches a newer one.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "db/sqlite.hpp"
#include "db/storage.hpp"

namespace tw {

class CloudGuard;

// One item of the upload queue.
struct AttachmentEditTask {
  std::string id;  // the attachment id
  std::string entry_id;
  std::string generation;
  std::uint32_t attempts = 0;
  bool operator==(const AttachmentEditTask&) const = default;
};

// One item of the download queue: keyed by the stored projection text instead of a generation.
struct RemoteAttachmentTask {
  std::string id;
  std::string entry_id;
  std::string projection;
  std::uint32_t attempts = 0;
  bool operator==(const RemoteAttachmentTask&) const = default;
};

inline constexpr std::size_t kAttachmentQueueLimit = 32;
inline constexpr std::int64_t kAttachmentBaseBackoffMs = 1000;
inline constexpr std::uint32_t kAttachmentBackoffShiftCap = 8;
inline constexpr std::int64_t kAttachmentServerUpgradeWaitMs = 300000;
// Never due again unless the user asks for a sync.
inline constexpr std::int64_t kAttachmentPolicyWaitMs = std::numeric_limits<std::int64_t>::max();

// Runs `step` in the guarded frame against the run's `snapshot`. The step's own failure rolls back and is
// answered as it is (its SQL failures should be IO); so is every failure of the frame. The connection guard and
// then the storage lock are released on every path.
CloudStatusResult run_guarded_step(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                   const std::function<CloudStatusResult(sql::Connection&)>& step);
// The same frame for a step that also needs the active generation's folders (it writes attachment files).
CloudStatusResult run_guarded_journal_step(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                           const std::function<CloudStatusResult(ConnectionGuard&)>& step);

// The due edits, at most 32, by (`retry_at`, `id`). Due: `retry_at` <= `now_ms` (or, with `manual_retry`, an
// edit parked by a storage policy refusal or a digest mismatch); the entry not a letter sealed until after
// `now_ms`, without an attachment seal that is locked or ends after it (the service refuses a letter's photos only
// while it is locked; a photo added before the seal goes up once the letter opens); its map row on the cloud, not purged, not withheld, clean and with a sync version; and no outbox row, tag
// member or conflict of the entry. A trashed entry (here or on the cloud) still uploads: a photo added before the
// trash belongs to the entry the trash keeps, and the service takes it; waiting for a restore would leave it on
// this device alone, with the sync's work never done. On the caller's connection and transaction; failure IO.
CloudResult<std::vector<AttachmentEditTask>> select_due_attachment_edits(sql::Connection& conn, std::int64_t now_ms,
                                                                         bool manual_retry);

// The upload queue of a run: `select_due_attachment_edits` in the guarded frame, now from the cloud clock.
CloudResult<std::vector<AttachmentEditTask>> load_attachment_upload_queue(CloudGuard& guard, Db& db,
                                                                          const Checkpoint& snapshot,
                                                                          bool manual_retry);

// The re-check of an upload in progress at `now_ms`: the edit of this id and generation still exists, its entry
// (trashed or not) is not locked by a seal as the queue reads it, not purged and not withheld, and nothing but unsent attachment operations waits for the entry (a frozen attachment
// operation, any other operation, a tag member or a conflict stops it). Back-off, the manual flag and a dirty or
// version-less map row are not looked at, so operations queued by earlier edits of the same run do not stop the
// later edits of that entry. On the caller's connection; failure IO.
CloudResult<bool> is_attachment_edit_due(sql::Connection& conn, const AttachmentEditTask& task, std::int64_t now_ms);

// The same re-check in a step of its own (storage opened, no transaction, no session or checkpoint check), before
// each network attempt of an upload: not due is CONFLICT.
CloudStatusResult is_attachment_edit_still_due(Db& db, const AttachmentEditTask& task, std::int64_t now_ms);

// The wait before the next attempt after a failure with `code` at `attempts` earlier failures: five minutes for a
// service being upgraded, forever for a storage policy refusal or a digest mismatch, else 1 s doubled per
// attempt up to 256 s; never shorter than a Retry-After of the service (whole seconds). Saturating.
std::int64_t attachment_retry_delay_ms(CloudErrorCode code, std::uint32_t attempts,
                                       std::optional<std::uint64_t> retry_after_s);

// Whether a failure with this code ends the sync run instead of being recorded on the item.
bool ends_attachment_run(CloudErrorCode code);

// Records a failed transfer on its queue row in the guarded frame: attempts + 1, `retry_at` = now (cloud clock)
// + the delay, `error` = the code's name; only the row of the task's generation (edits) or projection (remote)
// is touched, and none left is no failure. The run-ending codes (SIGN_IN_REQUIRED, LEASE_INVALID, LEASE_EXPIRED,
// DEVICE_REVOKED, LIBRARY_CHANGED) write nothing and come back as the error. Success: the run goes on.
CloudStatusResult record_attachment_failure(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                            const AttachmentEditTask& task, const CloudError& error,
                                            std::optional<std::uint64_t> retry_after_s = std::nullopt);
CloudStatusResult record_attachment_failure(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                            const RemoteAttachmentTask& task, const CloudError& error,
                                            std::optional<std::uint64_t> retry_after_s = std::nullopt);

// Whether an unblocked, not yet frozen attachment operation waits in the outbox (then the run pushes once more).
CloudResult<bool> has_unsent_attachment_ops(CloudGuard& guard, Db& db, const Checkpoint& snapshot);

// The cloud's projection of the attachment in that entry, none without a row; unreadable text or SQL failure: IO.
CloudResult<std::optional<Remote>> read_remote_projection(sql::Connection& conn, std::string_view attachment_id,
                                                          std::string_view entry_id);

// Whether the edit still starts from the cloud's current projection (byte-equal texts, or neither present). A
// missing edit row is a failure.
Result<bool> edit_base_is_current(sql::Connection& conn, std::string_view attachment_id);

// The cloud id of a local entry; a missing map row is a failure.
Result<std::string> read_entry_remote_id(sql::Connection& conn, std::string_view local_entry_id);

}  // namespace tw
