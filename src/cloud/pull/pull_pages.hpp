#pragma once
// The wire side of a pull: every page of one pull session of "sync_pull", each page checked on its own and
// against page 1, the items read into records, the server clock offset measured; and the acknowledgement of a
// pulled cursor through "ack_cursor", recorded in the checkpoint.
//
// Nothing here applies records. A fetch hands back all records of the session or an error, never a part of
// them, so the caller applies a whole session or nothing. The records wait in a spool on disk, not in memory. No storage lock, connection or transaction is held
// during a remote call: the acknowledgement checks the checkpoint before its call and writes after it.
// Every fault of a reply is CLOUD_REPLY; failures of the leased call pass through unchanged.
#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/pull/pull_spool.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace tw {

class CloudGuard;

inline constexpr std::int64_t kPullPageLimit = 50;
// A session that announces more items than this, or whose pages take longer than this, ends the fetch with
// CLOUD_REPLY: nothing is applied, and the cloud lock is released.
inline constexpr std::int64_t kPullMaxItems = 10'000'000;
inline constexpr std::int64_t kPullSessionDeadlineMs = 3'600'000;

// One checked reply of "sync_pull". Its items have had still-sealed letters withheld (on `server_now_ms`) and
// are not read further.
struct PullPage {
  std::optional<UuidBytes> session_id;
  bool is_full_snapshot = false;
  std::optional<UuidBytes> from_cursor;
  std::optional<UuidBytes> to_cursor;
  std::int64_t page_no = 0;
  std::int64_t total_pages = 0;
  bool has_more = false;
  std::vector<Json> items;
  std::int64_t server_now_ms = 0;
};

// Every record of one pull session, waiting in its spool, with what the pull pass stores of the session.
struct PulledPages {
  PullSpool spool;                    // the items in page order; read them at `server_now_ms`
  std::int64_t server_now_ms = 0;     // the latest server time of the session
  std::int64_t server_offset_ms = 0;  // latest server time minus the local clock, saturated
  bool is_full_snapshot = false;
  std::optional<UuidBytes> to_cursor;
  std::optional<UuidBytes> session_id;
};

// One page: `cursor` none asks for a full snapshot, `session_id` none opens a session (page 1). A 200 reply
// whose "code" is "PULL_SESSION_EXPIRED" or "PULL_SESSION_INVALIDATED" fails with that code.
CloudResult<PullPage> call_sync_pull(CloudGuard& guard, const UuidBytes& device_id, const Lease& lease,
                                     const std::optional<UuidBytes>& cursor,
                                     const std::optional<UuidBytes>& session_id, std::int64_t page_no);

// All pages of one pull session from page 1; any failure drops whatever was fetched.
CloudResult<PulledPages> fetch_pull_page(CloudGuard& guard, const UuidBytes& device_id, const Lease& lease,
                                         const std::optional<UuidBytes>& start_cursor);

// `fetch_pull_page`, started over once from page 1 when the service ended the session (expired or
// invalidated); the second outcome is final.
CloudResult<PulledPages> pull_page(CloudGuard& guard, const UuidBytes& device_id, const Lease& lease,
                                   const std::optional<UuidBytes>& start_cursor);

// Acknowledges `cursor` with the pull session of `checkpoint` (the pull pass's copy, which the stored row must
// still equal before and after the call; `cursor` must be its cursor with `ack_pending` set, else IO and nothing
// is sent), then clears `ack_pending` and the pull session and sets
// `last_synced_at` to the local clock in one transaction. On any failure the stored row is left as it was.
// The caller updates its copy on success.
CloudStatusResult ack_pulled_cursor(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, const Lease& lease,
                                    const UuidBytes& device_id, const UuidBytes& cursor);

// Before a pull that continues from the checkpoint's cursor (`start_cursor` equal to it): a cursor whose
// acknowledgement is still pending is acknowledged first, and `checkpoint` updated to match. INVALID_INPUT
// (the service no longer knows the cursor) turns the pull into a full snapshot; any other failure is answered.
// Answers the start cursor to pull from.
CloudResult<std::optional<UuidBytes>> ack_pending_cursor(CloudGuard& guard, Db& db, Checkpoint& checkpoint,
                                                         const Lease& lease, const UuidBytes& device_id,
                                                         std::optional<UuidBytes> start_cursor);

}  // namespace tw
