#pragma once
// What the cloud client reads of the journal's sync tables: the checkpoint's binding to a project and account,
// and the counts shown to the user. Storage failures are IO, the refusal of a waiting directory move is
// LIBRARY_CHANGED.
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/errors.hpp"
#include "cloud/records.hpp"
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

// The storage opened for reading in the journal's lock order; released in reverse when it goes.
struct OpenJournal {
  StorageLock storage;
  ConnectionGuard connection;
};
CloudResult<OpenJournal> open_journal(Db& db);

// The checkpoint row; ACCOUNT_MISMATCH when it is bound to another project or account than the session's.
CloudResult<Checkpoint> load_checkpoint(sql::Connection& conn, const Session& session);
CloudResult<SyncCounts> read_sync_counts(sql::Connection& conn);

}  // namespace tw
