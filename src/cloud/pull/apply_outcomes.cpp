/*
 * Reads the `cloud_entry_map` and entry rows that the pull's apply steps consult, and records the
 * outcome of deciding one record. `read_entry_map_row` reads all eight columns strictly and fails
 * the whole read if any one is unreadable. `record_apply_outcome` then turns an outcome into
 * writes: it follows the record's attachments, removes or writes conflicts, and bumps the summary
 * counters.
 */
#include "cloud/pull/apply_outcomes.hpp"

#include <variant>

#include "cloud/pull/record_attachments.hpp"

namespace tw {
namespace {

// `remote_purged_at IS NOT NULL` turns the purge time into the 0/1 flag read at column 3.
constexpr std::string_view kReadEntryMapRow =
    "SELECT local_id, remote_revision, sync_version, remote_purged_at IS NOT NULL,\n"
    "                withheld, dirty, import_body_omitted, kind FROM cloud_entry_map WHERE remote_id = ?1";

// A 0/1 column read strictly: anything but an integer is a row this program did not write.
CloudResult<bool> flag(const sql::Statement& stmt, int column) {
  // Any nonzero integer counts as set; a null or non-integer value is IO.
  auto value = stmt.get_int(column);
  if (!value) return cloud_fail(CloudErrorCode::Io);
  return *value != 0;
}

}  // namespace

CloudResult<std::optional<EntryMapRow>> read_entry_map_row(sql::Connection& conn, std::string_view remote_id) {
  auto stmt = sql::query(conn, kReadEntryMapRow, remote_id);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto has_row = stmt->step();
  if (!has_row) return cloud_fail(CloudErrorCode::Io);
  // An unmapped cloud id is an empty result, not an error.
  if (!*has_row) return std::optional<EntryMapRow>{};

  auto local_id = stmt->get_text(0);
  // The revision and version are nullable, since a row may exist before any cloud version was
  // applied.
  auto revision = stmt->get_opt_int(1);
  auto version = stmt->get_opt_text(2);
  auto purged = flag(*stmt, 3);
  auto withheld = flag(*stmt, 4);
  auto dirty = flag(*stmt, 5);
  auto body_omitted = flag(*stmt, 6);
  auto kind = stmt->get_text(7);
  // All columns are read before this one check, so a single bad column fails the whole row and no
  // partial row is returned.
  if (!local_id || !revision || !version || !purged || !withheld || !dirty || !body_omitted || !kind) {
    return cloud_fail(CloudErrorCode::Io);
  }
  return std::optional<EntryMapRow>(EntryMapRow{std::move(*local_id), *revision, std::move(*version), *purged,
                                                *withheld, *dirty, *body_omitted, std::move(*kind)});
}

CloudResult<bool> entry_is_mapped(sql::Connection& conn, std::string_view local_id) {
  return row_exists(conn, "SELECT 1 FROM cloud_entry_map WHERE local_id = ?1", local_id);
}

CloudResult<std::optional<EntryRow>> load_entry_row_optional(sql::Connection& conn, std::string_view id) {
  auto row = load_entry_row(conn, id);
  if (row) return std::optional<EntryRow>(std::move(*row));
  // Only NotFound becomes "none"; every other load error is IO.
  if (row.error().kind() == ErrorKind::NotFound) return std::optional<EntryRow>{};
  return cloud_fail(CloudErrorCode::Io);
}

std::string record_local_id(const std::optional<EntryMapRow>& map_row, std::string_view record_id) {
  // The map row wins, so a cloud id bound to a differently named local entry resolves to that
  // entry.
  return map_row ? map_row->local_id : std::string(record_id);
}

CloudStatusResult record_apply_outcome(sql::Connection& conn, const wire::Record& record, const ApplyOutcome& outcome,
                                       SyncSummary& counts) {
  switch (outcome.kind) {
    case ApplyOutcome::Kind::Applied: {
      // Attachments follow first; the record's pull conflict is removed, keyed by the cloud id,
      // only after they succeed.
      if (auto followed = apply_record_attachments(conn, record); !followed) return followed;
      const std::string& remote_id = std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
      if (auto removed = remove_pull_conflict(conn, remote_id); !removed) return removed;
      ++counts.applied;
      return {};
    }
    case ApplyOutcome::Kind::Current: {
      // An unchanged record still has its attachments followed.
      if (auto followed = apply_record_attachments(conn, record); !followed) return followed;
      ++counts.replayed;
      return {};
    }
    case ApplyOutcome::Kind::Skipped:
      return {};
    case ApplyOutcome::Kind::Conflict: {
      // True means the entry had a queued operation, which now carries a push conflict and is
      // blocked; false means there was nothing to block, so a pull conflict is written instead.
      auto blocked = block_pending_op(conn, outcome.local_id, outcome.code, record);
      if (!blocked) return std::unexpected(blocked.error());
      if (*blocked) return {};
      return upsert_pull_conflict(conn, outcome.local_id, outcome.code, record);
    }
  }
  // Reached only by a kind value outside the four listed, and treated as success.
  return {};
}

}  // namespace tw
