/*
 * Reads the stored checkpoint for the cloud lock's holder. Each public function opens the journal
 * first, then requires the signed-in session from the guard, and reads through the journal's
 * connection. `reload_checkpoint` first proves the row still equals a caller's snapshot. The other
 * two compare the row's library id with the run's and answer LibraryChanged on a mismatch;
 * `read_sync_summary` then reads the sync counts on the same connection.
 */
#include "cloud/session/session_checkpoint.hpp"

#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// Opens the storage, requires the session and reads the checkpoint row with it.
CloudResult<Checkpoint> read_checkpoint(CloudGuard& guard, OpenJournal& journal) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  // The session comes from the guard, and the checkpoint row is read through the journal the
  // caller already opened.
  return load_checkpoint(journal.connection.conn(), *(*held)->session);
}

}  // namespace

CloudResult<Checkpoint> reload_checkpoint(CloudGuard& guard, Db& db, const Checkpoint& snapshot) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  // The journal is opened before the session is required, so a storage failure is reported ahead
  // of a missing session.
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  const Session& session = *(*held)->session;
  // The snapshot check runs before the read, so a changed row returns the check's error instead of
  // a fresh row.
  if (auto same = ensure_checkpoint_unchanged(journal->connection.conn(), session, snapshot); !same) {
    return std::unexpected(same.error());
  }
  return load_checkpoint(journal->connection.conn(), session);
}

CloudResult<Checkpoint> load_bound_checkpoint(CloudGuard& guard, Db& db, std::string_view library_id) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  auto checkpoint = read_checkpoint(guard, *journal);
  // The error is passed back as it stands, since the result type already matches.
  if (!checkpoint) return checkpoint;
  // Library ids are compared byte for byte; any difference means the checkpoint no longer belongs
  // to this run.
  if (checkpoint->library_id != library_id) return cloud_fail(LibraryChanged);
  return checkpoint;
}

CloudResult<SyncCounts> read_sync_summary(CloudGuard& guard, Db& db, std::string_view library_id) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  auto checkpoint = read_checkpoint(guard, *journal);
  // The result types differ here, so the error is rewrapped.
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (checkpoint->library_id != library_id) return cloud_fail(LibraryChanged);
  // The counts are read on the same connection that read the checkpoint.
  return read_sync_counts(journal->connection.conn());
}

}  // namespace tw
