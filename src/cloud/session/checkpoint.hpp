#pragma once
// What the cloud client reads of the journal's sync tables: the checkpoint's binding to a project and account,
// the proof that the row is still the one a sync run started with, and the counts shown to the user.
// Storage failures are IO, the refusal of a waiting directory move is LIBRARY_CHANGED. Nothing here writes.
//
// A sync run reads its `Checkpoint` once, before its stages; every later write step compares the stored row with
// that snapshot inside its transaction (`ensure_checkpoint_unchanged`), so a restore, a directory move or a
// stage that moved the cursor behind the run's back ends the run instead of writing into another library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "db/storage.hpp"

namespace tw {

struct Checkpoint {
  std::string library_id;
  std::optional<UuidBytes> lease_id;
  std::optional<UuidBytes> cursor;
  bool ack_pending = false;
  std::optional<UuidBytes> pull_session_id;
  std::int64_t server_offset_ms = 0;
};

struct SyncCounts {
  std::optional<std::int64_t> last_synced_at;
  std::int64_t pending = 0;
  std::int64_t conflicts = 0;
};

// The storage opened in the journal's lock order (shared storage lock, move check, connection); released in
// reverse when it goes.
struct OpenJournal {
  StorageLock storage;
  ConnectionGuard connection;
};
CloudResult<OpenJournal> open_journal(Db& db);

// A UUID column: NULL is none; any textual UUID form is read; any other text is IO.
CloudResult<std::optional<UuidBytes>> parse_uuid_column(std::optional<std::string_view> text);
// True when an account is stored and it is not the session's account in canonical (lower-case) text.
bool account_differs(const std::optional<std::string>& stored, const Session& session);

// The checkpoint row; ACCOUNT_MISMATCH when it is bound to another project or account than the session's.
CloudResult<Checkpoint> load_checkpoint(sql::Connection& conn, const Session& session);
// The stored row against a run's snapshot: library id, lease id, cursor, acknowledgement flag and pull session
// must all be as they were (the server offset may move); else LIBRARY_CHANGED. Call it inside the write
// step's transaction.
CloudStatusResult ensure_checkpoint_unchanged(sql::Connection& conn, const Session& session,
                                              const Checkpoint& snapshot);

// The shared storage lock, kept only while the journal still carries `library_id` (session, account and lease
// are not looked at); the caller holds it across a network call so that an export, a restore or a move waits.
// Another library id is the journal's CONFLICT refusal, as is a waiting move: `cloud_error_from_app` makes
// both LIBRARY_CHANGED and every other failure IO.
Result<StorageLock> open_bound_journal(Db& db, std::string_view library_id);

// The counts shown to the user. `pending` is the work that still has to leave or reach this device: every outbox
// operation, frozen or not, blocked or not, unless an open conflict holds it (its entry's own, or that of an
// earlier tag operation listing the entry; `conflicts` shows those) or it is an attachment operation whose edit
// is counted already; entries and local tombstones nothing has queued yet; attachment edits; remote
// attachments not yet downloaded. So "nothing pending" is never said while an operation waits in the outbox.
CloudResult<SyncCounts> read_sync_counts(sql::Connection& conn);

}  // namespace tw
