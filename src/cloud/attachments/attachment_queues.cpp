/*
 * Keeps the queue side of the attachment transfer: selecting due upload edits, re-checking one
 * edit before each network attempt, computing back-off and recording failures, plus small readers
 * of projections and the entry map. Steps that read or write the journal for a run go through
 * `run_guarded_journal_step`, which opens the journal, begins an immediate transaction, requires
 * the session and checks the run's checkpoint before running the step and committing.
 * `record_failure` serves both the edit and the remote variants, which differ only in their UPDATE
 * and the key they match. The per-attempt re-check is looser than the selection about outbox rows.
 */
#include "cloud/attachments/attachment_queues.hpp"

#include <algorithm>

#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// Saturates instead of wrapping. On overflow, `a` and `b` share a sign, so the sign of `b` picks
// the side. For example, now plus a delay near INT64_MAX gives INT64_MAX, a retry time that never
// arrives.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxMs : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// A stored attempt count outside 0..2^32-1 (only a hand-edited journal has one) is clamped, not refused.
std::uint32_t attempts_of(std::int64_t stored) {
  // For example, -3 becomes 0 and 2^40 becomes 4294967295.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored, 0, std::numeric_limits<std::uint32_t>::max()));
}

CloudStatusResult record_failure(CloudGuard& guard, Db& db, const Checkpoint& snapshot, std::string_view sql,
                                 std::string_view id, std::string_view key, std::uint32_t attempts,
                                 const CloudError& error, std::optional<std::uint64_t> retry_after_s) {
  // Run-ending errors touch no row: they return at once, and the row keeps its attempt count.
  if (ends_attachment_run(error.code)) return std::unexpected(error);
  // The delay uses `attempts` as loaded with the task, before the UPDATE adds one. A task loaded
  // with 0 attempts gets the unshifted base delay.
  const std::int64_t retry_at =
      saturating_add(guard.now(), attachment_retry_delay_ms(error.code, attempts, retry_after_s));
  const std::string_view name = cloud_error_code_name(error.code);
  // The write goes through the guarded step, so a checkpoint that no longer matches fails it
  // before the UPDATE runs.
  return run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) -> CloudStatusResult {
    // No row changed (a newer generation, another projection, the row gone) is no failure.
    if (!sql::execute(conn, sql, id, key, retry_at, name)) return cloud_fail(Io);
    return {};
  });
}

}  // namespace

CloudStatusResult run_guarded_step(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                   const std::function<CloudStatusResult(sql::Connection&)>& step) {
  // Adapts a connection-only step by passing it the guard's connection, so both kinds share one
  // transaction path.
  return run_guarded_journal_step(guard, db, snapshot,
                                  [&](ConnectionGuard& connection) { return step(connection.conn()); });
}

CloudStatusResult run_guarded_journal_step(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                           const std::function<CloudStatusResult(ConnectionGuard&)>& step) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  // An immediate transaction takes the write lock at begin, so no other writer can change what the
  // checkpoint check and the step read before the commit.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  if (auto same = ensure_checkpoint_unchanged(conn, *(*held)->session, snapshot); !same) return same;
  // A failing step returns before `commit`, so nothing it wrote is committed.
  if (auto done = step(journal->connection); !done) return done;
  if (!tx->commit()) return cloud_fail(Io);
  return {};
}

CloudResult<std::vector<AttachmentEditTask>> select_due_attachment_edits(sql::Connection& conn, std::int64_t now_ms,
                                                                         bool manual_retry) {
  // An edit is due when its `retry_at` has passed, or on a manual retry when its last error was
  // storage policy or digest mismatch, whatever its back-off. Its entry must be clean and synced
  // (a sync version, no outbox, tag-member or conflict rows) and not sealed or attachment-locked
  // at `now_ms`. Ordering by `retry_at` and then id keeps the order stable within the queue limit.
  auto stmt = sql::query(conn, R"(SELECT a.id, a.entry_id, a.generation, a.attempts
    FROM cloud_attachment_edits a
    JOIN entries e ON e.id = a.entry_id
    JOIN cloud_entry_map m ON m.local_id = e.id
    WHERE (a.retry_at <= ?1 OR (?2 = 1 AND a.error IN (?3, ?4)))
      AND NOT (e.status IS 'sealed' AND e.unlock_at > ?1)
      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_seals s WHERE s.entry_id = e.id AND (s.locked = 1 OR s.unlock_at > ?1))
      AND m.remote_purged_at IS NULL AND m.withheld = 0 AND m.dirty = 0
      AND m.sync_version IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id)
      AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members t WHERE t.local_id = e.id)
      AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = e.id)
    ORDER BY a.retry_at, a.id
    LIMIT ?5)",
                         now_ms, manual_retry, cloud_error_code_name(AttachmentStoragePolicy),
                         cloud_error_code_name(StorageDigestMismatch), static_cast<std::int64_t>(kAttachmentQueueLimit));
  if (!stmt) return cloud_fail(Io);
  std::vector<AttachmentEditTask> tasks;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) break;
    auto id = stmt->get_text(0);
    auto entry = stmt->get_text(1);
    auto generation = stmt->get_text(2);
    auto attempts = stmt->get_int(3);
    if (!id || !entry || !generation || !attempts) return cloud_fail(Io);
    // Attempts are clamped into `uint32_t` rather than refused.
    tasks.push_back({std::move(*id), std::move(*entry), std::move(*generation), attempts_of(*attempts)});
  }
  return tasks;
}

CloudResult<std::vector<AttachmentEditTask>> load_attachment_upload_queue(CloudGuard& guard, Db& db,
                                                                          const Checkpoint& snapshot,
                                                                          bool manual_retry) {
  std::vector<AttachmentEditTask> tasks;
  const std::int64_t now = guard.now();
  // The queue is read only inside a guarded step whose checkpoint still matches. The tasks leave
  // the lambda only when that step succeeds.
  auto done = run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) -> CloudStatusResult {
    auto due = select_due_attachment_edits(conn, now, manual_retry);
    if (!due) return std::unexpected(due.error());
    tasks = std::move(*due);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return tasks;
}

CloudResult<bool> is_attachment_edit_due(sql::Connection& conn, const AttachmentEditTask& task, std::int64_t now_ms) {
  // Matching the generation too means a newer edit of the same attachment makes this task no
  // longer due. Unlike the selection, this check ignores back-off, `dirty` and sync version. It
  // also accepts outbox rows of the entry that are unsent and carry an attachment generation.
  auto stmt = sql::query(conn, R"(SELECT 1
    FROM cloud_attachment_edits a
    JOIN entries e ON e.id = a.entry_id
    JOIN cloud_entry_map m ON m.local_id = e.id
    WHERE a.id = ?1 AND a.generation = ?2
      AND NOT (e.status IS 'sealed' AND e.unlock_at > ?3)
      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_seals s WHERE s.entry_id = e.id AND (s.locked = 1 OR s.unlock_at > ?3))
      AND m.remote_purged_at IS NULL AND m.withheld = 0
      AND NOT EXISTS (SELECT 1 FROM cloud_outbox q WHERE q.local_id = e.id
                        AND (q.request IS NOT NULL OR json_extract(q.action, '$._attachmentGeneration') IS NULL))
      AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members t WHERE t.local_id = e.id)
      AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = e.id))",
                         task.id, task.generation, now_ms);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  return *row;
}

// Reads without a transaction or checkpoint check. A task that is no longer due becomes CONFLICT,
// which ends the attempt unsent.
CloudStatusResult is_attachment_edit_still_due(Db& db, const AttachmentEditTask& task, std::int64_t now_ms) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  auto due = is_attachment_edit_due(journal->connection.conn(), task, now_ms);
  if (!due) return std::unexpected(due.error());
  if (!*due) return cloud_fail(Conflict);
  return {};
}

std::int64_t attachment_retry_delay_ms(CloudErrorCode code, std::uint32_t attempts,
                                       std::optional<std::uint64_t> retry_after_s) {
  std::int64_t delay = 0;
  // Policy-type failures wait a fixed time. Everything else doubles per attempt up to the shift
  // cap; with 3 attempts under the cap, the delay is the base shifted by 3, eight times the base.
  switch (code) {
    case AttachmentServerUpgrade:
      delay = kAttachmentServerUpgradeWaitMs;
      break;
    case AttachmentStoragePolicy:
    case StorageDigestMismatch:
      delay = kAttachmentPolicyWaitMs;
      break;
    default:
      delay = kAttachmentBaseBackoffMs << std::min(attempts, kAttachmentBackoffShiftCap);
      break;
  }
  // Retry-After only ever lengthens the delay: 30 s gives 30000 ms, used only when that exceeds
  // the computed delay. Seconds above INT64_MAX/1000 would overflow the product, so they saturate
  // to INT64_MAX instead.
  if (retry_after_s) {
    const std::uint64_t limit = static_cast<std::uint64_t>(kMaxMs) / 1000;
    const std::int64_t asked = *retry_after_s > limit ? kMaxMs : static_cast<std::int64_t>(*retry_after_s * 1000);
    delay = std::max(delay, asked);
  }
  return delay;
}

// Each code names a session, lease, device or library state rather than one attachment.
// `record_failure` hands these back without writing to any row.
bool ends_attachment_run(CloudErrorCode code) {
  return code == SignInRequired || code == LeaseInvalid || code == LeaseExpired || code == DeviceRevoked ||
         code == LibraryChanged;
}

CloudStatusResult record_attachment_failure(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                            const AttachmentEditTask& task, const CloudError& error,
                                            std::optional<std::uint64_t> retry_after_s) {
  // Matching on the generation leaves a newer edit of the same attachment untouched.
  return record_failure(guard, db, snapshot,
                        "UPDATE cloud_attachment_edits SET attempts = attempts + 1, retry_at = ?3, error = ?4"
                        " WHERE id = ?1 AND generation = ?2",
                        task.id, task.generation, task.attempts, error, retry_after_s);
}

CloudStatusResult record_attachment_failure(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                            const RemoteAttachmentTask& task, const CloudError& error,
                                            std::optional<std::uint64_t> retry_after_s) {
  // Matching on the projection leaves a row whose projection changed since the task was read
  // untouched.
  return record_failure(guard, db, snapshot,
                        "UPDATE cloud_attachment_remote SET attempts = attempts + 1, retry_at = ?3, error = ?4"
                        " WHERE id = ?1 AND projection = ?2",
                        task.id, task.projection, task.attempts, error, retry_after_s);
}

CloudResult<bool> has_unsent_attachment_ops(CloudGuard& guard, Db& db, const Checkpoint& snapshot) {
  bool unsent = false;
  auto done = run_guarded_step(guard, db, snapshot, [&](sql::Connection& conn) -> CloudStatusResult {
    // Counts only unblocked, never-sent outbox rows that carry an attachment generation.
    auto found = sql::query_int(conn, R"(SELECT EXISTS (SELECT 1 FROM cloud_outbox
      WHERE blocked = 0 AND request IS NULL AND json_extract(action, '$._attachmentGeneration') IS NOT NULL))");
    if (!found) return cloud_fail(Io);
    unsent = *found != 0;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return unsent;
}

CloudResult<std::optional<Remote>> read_remote_projection(sql::Connection& conn, std::string_view attachment_id,
                                                          std::string_view entry_id) {
  // Id and entry must both match, so an id stored under another entry reads as absent. A stored
  // projection that fails to parse is an error, not absence.
  auto text = sql::query_opt_text(conn, "SELECT projection FROM cloud_attachment_remote WHERE id = ?1 AND entry_id = ?2",
                                  attachment_id, entry_id);
  if (!text) return cloud_fail(Io);
  if (!*text) return std::optional<Remote>();
  auto remote = parse_remote_attachment(**text);
  if (!remote) return std::unexpected(remote.error());
  return std::optional<Remote>(std::move(*remote));
}

Result<bool> edit_base_is_current(sql::Connection& conn, std::string_view attachment_id) {
  // `IS` treats two nulls as equal, so an edit with no base and no remote projection counts as
  // current.
  auto same = sql::query_int(conn, R"(SELECT a.base_projection IS (SELECT r.projection FROM cloud_attachment_remote r
                                                                    WHERE r.id = a.id AND r.entry_id = a.entry_id)
                                      FROM cloud_attachment_edits a WHERE a.id = ?1)",
                             attachment_id);
  if (!same) return std::unexpected(same.error());
  return *same != 0;
}

Result<std::string> read_entry_remote_id(sql::Connection& conn, std::string_view local_entry_id) {
  auto id = sql::query_opt_text(conn, "SELECT remote_id FROM cloud_entry_map WHERE local_id = ?1", local_entry_id);
  if (!id) return std::unexpected(id.error());
  // A missing map row is an error here, not an empty id.
  if (!*id) return std::unexpected(AppError::database("query returned no rows"));
  return std::move(**id);
}

}  // namespace tw
