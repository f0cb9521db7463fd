#pragma once
// The frame every journal command runs in, so that a command is only its own transaction:
//   1. the storage lock, shared;
//   2. the move-pending check;
//   3. the Db connection mutex (which reopens the database when the active generation changed);
//   4. the expiry purge of the trash (its failure is the command's result; the body does not run);
//   5. the body: the command's own transaction on the connection;
//   6. the drain of queued attachment files, when the purge removed entries or the body succeeded;
//   7. release in reverse order (connection mutex, then storage lock), then one result.
// Every step that is taken is a guard, so an early return or an exception releases what was taken; an
// exception escaping the body also poisons the connection mutex (ConnectionGuard), since the connection may be
// left in the middle of its work.
//
// Commands read and check their arguments before they enter the frame: a call whose arguments cannot be read
// takes no lock and changes nothing.
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/connection.hpp"
#include "db/sqlite.hpp"
#include "db/storage.hpp"
#include "journal/entries.hpp"
#include "runtime/app.hpp"

namespace tw {

struct Answer;

// What the body of a journal command works with: the connection of the active generation, that generation's
// attachments folder, and the clock.
struct JournalContext {
  sql::Connection& conn;
  const std::filesystem::path& attachments_dir;
  const Clock& clock;
};

// Steps 1 to 4 held, as one guard; destroying it releases the connection mutex and then the storage lock.
class JournalFrame {
 public:
  // Takes steps 1 to 4. Each failure answers its own error (IO of the lock, CONFLICT of a pending move, the
  // connection's errors, DATABASE of the purge) with everything taken so far released again.
  static Result<JournalFrame> enter(Db& db, const Clock& clock);

  JournalFrame(JournalFrame&&) noexcept = default;
  JournalFrame& operator=(JournalFrame&&) = delete;
  JournalFrame(const JournalFrame&) = delete;
  JournalFrame& operator=(const JournalFrame&) = delete;

  JournalContext context() { return JournalContext{guard_.conn(), attachments_dir_, *clock_}; }
  // The read connection of the open generation; valid after `release_connection` too.
  std::shared_ptr<ReadConnection> reader() { return guard_.slot().reader; }
  // Unlocks the connection mutex early, keeping the storage lock: after it only `reader()` work may follow.
  void release_connection() { guard_.release(); }
  // Whether the expiry purge deleted entries (and so queued their attachment files).
  bool purged() const { return purged_; }

  // Step 6: removes the queued attachment files when the purge deleted entries or `body_succeeded`; removal
  // failures are only logged. Must run outside any transaction.
  void finish(bool body_succeeded);

 private:
  JournalFrame(StorageLock lock, ConnectionGuard guard, const Clock& clock);

  // Declared in lock order, so they are destroyed in the reverse order.
  StorageLock lock_;
  ConnectionGuard guard_;
  std::filesystem::path attachments_dir_;
  const Clock* clock_;
  bool purged_ = false;
};

// Runs `body(JournalContext&)`, which returns a Result<T> or a Status, inside the frame and answers its result
// (or the frame's own error). The body must leave no transaction open.
template <class Body>
auto run_journal_command(Db& db, const Clock& clock, Body&& body) -> std::invoke_result_t<Body&, JournalContext&> {
  auto frame = JournalFrame::enter(db, clock);
  if (!frame) return std::unexpected(std::move(frame.error()));
  JournalContext context = frame->context();
  auto result = body(context);
  frame->finish(result.has_value());
  return result;
}

// A read that neither waits for the writes of this process nor holds them up: `prepare(JournalContext&)` runs
// first like a command body (a Status; for short writes the read depends on), then the connection mutex is let go
// and `read(ReadContext&)` runs on the generation's read connection, still under the shared storage lock (so no
// restore or move can replace the data meanwhile). `read` opens its own read transaction.
struct ReadContext {
  sql::Connection& conn;
  const std::filesystem::path& attachments_dir;
  const Clock& clock;
};

template <class Prepare, class Read>
auto run_journal_read(Db& db, const Clock& clock, Prepare&& prepare, Read&& read)
    -> std::invoke_result_t<Read&, ReadContext&> {
  auto frame = JournalFrame::enter(db, clock);
  if (!frame) return std::unexpected(std::move(frame.error()));
  JournalContext context = frame->context();
  const std::filesystem::path attachments_dir = context.attachments_dir;
  auto prepared = prepare(context);
  frame->finish(false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto reader = frame->reader();
  if (!reader) return std::unexpected(AppError::internal("no read connection"));
  frame->release_connection();
  auto held = reader->hold();
  if (!held) return std::unexpected(std::move(held.error()));
  ReadContext read_context{held->conn(), attachments_dir, clock};
  return read(read_context);
}

template <class Prepare, class Read>
auto run_journal_read(App& app, Prepare&& prepare, Read&& read) -> std::invoke_result_t<Read&, ReadContext&> {
  return run_journal_read(app.db(), app.clock(), std::forward<Prepare>(prepare), std::forward<Read>(read));
}

// The same with the application's managed `Db` and clock.
template <class Body>
auto run_journal_command(App& app, Body&& body) -> std::invoke_result_t<Body&, JournalContext&> {
  return run_journal_command(app.db(), app.clock(), std::forward<Body>(body));
}

// The answer of a command that replies with an entry: its JSON, or the error object.
Answer entry_answer(const Result<Entry>& result);

}  // namespace tw
