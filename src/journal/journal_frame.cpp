/*
 * Implements the frame's entry and exit: `enter` takes the shared storage lock, checks for a
 * pending move, locks the connection and runs the trash purge; `finish` drains queued attachment
 * files afterwards.
 */
#include "journal/journal_frame.hpp"

#include "db/connection.hpp"
#include "journal/trash_purge.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

JournalFrame::JournalFrame(StorageLock lock, ConnectionGuard guard, const Clock& clock)
    : lock_(std::move(lock)), guard_(std::move(guard)), attachments_dir_(guard_.attachments_dir()), clock_(&clock) {}

Result<JournalFrame> JournalFrame::enter(Db& db, const Clock& clock) {
  auto lock = db.acquire_storage_lock(false);
  if (!lock) return fail(std::move(lock.error()));
  if (auto idle = ensure_not_migrating(db); !idle) return fail(std::move(idle.error()));
  auto guard = lock_connection(db, *lock);
  if (!guard) return fail(std::move(guard.error()));
  // The frame is built before the purge, so a purge failure destroys it and releases the
  // connection mutex and then the lock.
  JournalFrame frame(std::move(*lock), std::move(*guard), clock);
  auto purged = purge_expired_trash(frame.guard_.conn(), clock, frame.guard_.slot().trash_watch);
  if (!purged) return fail(std::move(purged.error()));
  frame.purged_ = *purged;
  return frame;
}

void JournalFrame::finish(bool body_succeeded) {
  // A failed body still drains when the purge deleted entries, since those deletions queued files.
  if (purged_ || body_succeeded) drain_attachment_deletes(guard_.conn(), attachments_dir_, guard_.slot().drain_watch);
}

Answer entry_answer(const Result<Entry>& result) {
  CommandReply reply = entry_reply(result);
  // A failed reply answers false with the error's JSON text.
  if (reply) return Answer{true, std::move(*reply)};
  return Answer{false, json_text(reply.error())};
}

}  // namespace tw
