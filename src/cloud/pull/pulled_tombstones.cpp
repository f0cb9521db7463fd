#include "cloud/pull/pulled_tombstones.hpp"

#include <string>
#include <vector>

#include "journal/entry_states.hpp"
#include "journal/trash_purge.hpp"

namespace tw {
namespace {

constexpr std::string_view kMarkPurged =
    "INSERT INTO cloud_entry_map(remote_id, local_id, kind, remote_deleted_at, remote_purged_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(remote_id) DO UPDATE\n"
    "         SET remote_deleted_at = excluded.remote_deleted_at, remote_purged_at = excluded.remote_purged_at,\n"
    "             dirty = 0";

CloudResult<bool> kind_known(sql::Connection& conn, std::string_view kind) {
  auto stmt = sql::query(conn, "SELECT 1 FROM entry_kinds WHERE kind = ?1", kind);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto has_row = stmt->step();
  if (!has_row) return cloud_fail(CloudErrorCode::Io);
  return *has_row;
}

// The trashed local copy of a purged entry goes the way the journal's own purge takes it: its steps, tags and
// attachment rows with it, its files queued for removal (the next journal command removes them and their
// thumbnails), its search rows dropped. Its children stay without a parent, as clean as they were.
CloudStatusResult purge_local_copy(sql::Connection& conn, std::string_view local_id) {
  auto deleted = purge_trashed_entry(conn, local_id);
  if (!deleted) return cloud_fail(CloudErrorCode::Io);
  if (*deleted != 1) return cloud_fail(CloudErrorCode::Conflict);
  return {};
}

}  // namespace

CloudResult<ApplyOutcome> apply_pulled_tombstone(sql::Connection& conn, const wire::Tombstone& tombstone) {
  auto known = kind_known(conn, tombstone.kind);
  if (!known) return std::unexpected(known.error());
  if (!*known) return cloud_fail(CloudErrorCode::CloudReplyUnreadable);

  auto map_row = read_entry_map_row(conn, tombstone.id);
  if (!map_row) return std::unexpected(map_row.error());
  if (*map_row) {
    const EntryMapRow& mapped = **map_row;
    if (mapped.purged) return ApplyOutcome::current();
    // The cloud never held this entry's body: deleting it here could lose the only copy.
    if (mapped.import_body_omitted) return ApplyOutcome::conflict(mapped.local_id, ConflictCode::Tombstoned);
  } else {
    // The id is a local entry bound to another cloud id: this tombstone is not about that entry.
    auto bound = entry_is_mapped(conn, tombstone.id);
    if (!bound) return std::unexpected(bound.error());
    if (*bound) return ApplyOutcome::conflict(tombstone.id, ConflictCode::Tombstoned);
  }
  const std::string local_id = record_local_id(*map_row, tombstone.id);

  auto row = load_entry_row_optional(conn, local_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    if (auto written = apply_tombstone_rows(conn, tombstone, local_id, nullptr); !written) {
      return std::unexpected(written.error());
    }
    return ApplyOutcome::applied();
  }
  // Only an entry known to be the cloud's copy, with nothing of its own waiting, may simply follow the purge.
  const bool clean = (*row)->kind == tombstone.kind && *map_row && !(*map_row)->dirty;
  if (!clean) return ApplyOutcome::conflict(local_id, ConflictCode::Tombstoned);
  if (auto written = apply_tombstone_rows(conn, tombstone, local_id, &**row); !written) {
    return std::unexpected(written.error());
  }
  return ApplyOutcome::applied();
}

CloudStatusResult apply_tombstone_rows(sql::Connection& conn, const wire::Tombstone& tombstone,
                                       std::string_view local_id, const EntryRow* row) {
  if (row) {
    const EntryStateWrite write{.guard = EntryStateGuard::AtRevision,
                                .stamp = EntryStateStamp::CloudChange,
                                .revision = row->revision};
    auto trashed = move_entry_to_trash(conn, local_id, tombstone.deleted_at, write);
    if (!trashed) return cloud_fail(CloudErrorCode::Io);
    // The entry changed since it was read: the decision was made on a version that no longer exists.
    if (*trashed != 1) return cloud_fail(CloudErrorCode::Conflict);
  }
  // The purge is recorded first, so deleting the row below leaves no local tombstone to push back.
  if (!sql::execute(conn, kMarkPurged, tombstone.id, local_id, tombstone.kind, tombstone.deleted_at,
                    tombstone.purged_at)) {
    return cloud_fail(CloudErrorCode::Io);
  }
  if (row) {
    if (auto purged = purge_local_copy(conn, local_id); !purged) return purged;
  }
  if (!sql::execute(conn, "DELETE FROM cloud_local_tombstones WHERE id = ?1", local_id)) {
    return cloud_fail(CloudErrorCode::Io);
  }
  return {};
}

}  // namespace tw
