/*
 * Replaces a local entry with the cloud's version of it during conflict resolution, and removes an
 * entry the cloud never received. take_cloud_version writes either the tombstone rows or, through
 * write_entry, the entry itself. Unless the local body was retained, it then removes local
 * attachments that differ from the cloud's. It follows the record's attachments, rebases pending
 * attachment edits while editing, and finally clears the entry map's dirty flags. Every step runs
 * on the caller's connection, and any failure stops the sequence.
 */
#include "cloud/conflicts/cloud_version.hpp"

#include <string>
#include <variant>
#include <vector>

#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/pull/pulled_entries.hpp"
#include "cloud/pull/pulled_tombstones.hpp"
#include "cloud/pull/record_attachments.hpp"
#include "cloud/wire/record_writing.hpp"
#include "journal/entry_states.hpp"
#include "journal/trash_purge.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

// For a deleted cloud entry, an attachment may stay only when its local copy was downloaded from
// the cloud and has no pending edit.
constexpr std::string_view kDownloadedCopy =
    "SELECT 1 FROM cloud_attachment_remote r WHERE r.id = ?1 AND r.entry_id = ?2 AND r.cached = 1\n"
    " AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits x WHERE x.id = r.id)";

// Each pending edit of the entry starts over against the cloud's current projection: retries and
// errors are reset, a new random generation is drawn and all upload progress is cleared.
// base_projection becomes NULL when there is no remote row.
constexpr std::string_view kRebaseEdits =
    "UPDATE cloud_attachment_edits AS a SET base_projection = (SELECT r.projection FROM cloud_attachment_remote r\n"
    "   WHERE r.id = a.id AND r.entry_id = a.entry_id), attempts = 0, retry_at = 0, error = NULL,\n"
    "   generation = lower(hex(randomblob(16))), upload_lease_id = NULL, upload_expires_at = NULL,\n"
    "   upload_versioned = 0, upload_written = 0, upload_repair = 0, promoted_blob = NULL, promoted_rejected = 0\n"
    " WHERE entry_id = ?1";

template <class... Args>
CloudStatusResult run(sql::Connection& conn, std::string_view statement, const Args&... args) {
  // Any execute failure becomes IO, and the SQL error itself is dropped.
  if (!sql::execute(conn, statement, args...)) return cloud_fail(Io);
  return {};
}

// Whether a local attachment is what the cloud holds of it, so it can stay.
CloudResult<bool> same_as_cloud(sql::Connection& conn, const wire::Record& record, const std::string& id,
                                std::string_view local_id) {
  // A tombstone carries no attachment list, so only the downloaded-copy check decides.
  if (std::holds_alternative<wire::Tombstone>(record)) {
    auto stmt = sql::query(conn, kDownloadedCopy, id, local_id);
    if (!stmt) return cloud_fail(Io);
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    return *row;
  }
  for (const Remote& remote : std::get<wire::Entry>(record).attachments) {
    // An attachment missing from the cloud's list falls through to false and is removed.
    if (remote.id != id) continue;
    auto row = read_entry_attachment_row(conn, id, local_id);
    if (!row) return std::unexpected(row.error());
    // A missing local row counts as different from the cloud's.
    return *row && attachment_matches_projection(remote, **row);
  }
  return false;
}

CloudStatusResult reconcile_attachments(sql::Connection& conn, const wire::Record& record, std::string_view local_id,
                                        bool editing) {
  auto ids = entry_texts(conn, "SELECT id FROM attachments WHERE entry_id = ?1", local_id);
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    // While editing, attachments with a pending edit are left in place; take_cloud_version rebases
    // them afterwards.
    if (editing) {
      auto edited = attachment_edit_exists(conn, id);
      if (!edited) return std::unexpected(edited.error());
      if (*edited) continue;
    }
    auto keep = same_as_cloud(conn, record, id, local_id);
    if (!keep) return std::unexpected(keep.error());
    if (*keep) continue;
    // The row's trigger queues the file for removal; the cloud's copy, if any, is downloaded again.
    if (auto gone = run(conn, "DELETE FROM attachments WHERE id = ?1 AND entry_id = ?2", id, local_id); !gone) {
      return gone;
    }
    // Marking the remote copy as not cached lets it be downloaded again; this statement changes
    // nothing when there is no remote row.
    if (auto again = run(conn,
                         "UPDATE cloud_attachment_remote SET cached = 0, verification_source = NULL "
                         "WHERE id = ?1 AND entry_id = ?2",
                         id, local_id);
        !again) {
      return again;
    }
  }
  // The entry's pending attachment edits are thrown away only when the user is not editing.
  if (editing) return {};
  return run(conn, "DELETE FROM cloud_attachment_edits WHERE entry_id = ?1", local_id);
}

// The local body stays when the first import kept it back, or when the draft goes back onto the same sealed
// letter that the cloud withholds.
bool retains_body(const wire::Entry& entry, const std::optional<EntryRow>& local, const ResolutionBase& base,
                  bool editing) {
  // A body the first import kept back is always retained.
  if (base.body_omitted_letter) return true;
  // Example: while editing, a cloud entry sealed_locked with unlock_at 5000 keeps a local sealed,
  // non-withheld row whose unlock_at is also 5000.
  return editing && entry.sealed_locked && local && !local->withheld && local->status == "sealed" &&
         local->unlock_at == entry.unlock_at;
}

// B: the cloud entry into the local row and the map; answers whether the body was retained.
CloudResult<bool> write_entry(sql::Connection& conn, const wire::Entry& entry, std::string_view local_id,
                              const std::optional<EntryRow>& local, const ResolutionBase& base, bool editing,
                              std::int64_t now) {
  const bool retain = retains_body(entry, local, base, editing);
  // The entry is alive again, so its local tombstone row is removed.
  if (auto gone = run(conn, "DELETE FROM cloud_local_tombstones WHERE id = ?1", local_id); !gone) {
    return std::unexpected(gone.error());
  }
  // The local revision, when a row exists, is passed on as the expected revision; none means no
  // local row exists.
  const std::optional<std::int64_t> expected =
      local ? std::optional<std::int64_t>(local->revision) : std::nullopt;
  if (auto written = upsert_pulled_entry(conn, entry, local_id, base.parent_local_id, retain, expected, now);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto mapped = wire::upsert_entry_map(conn, entry, local_id, base.body_omitted_letter); !mapped) {
    return std::unexpected(mapped.error());
  }
  // When the body is retained for the draft rather than because of the import, the map row is
  // marked as not withheld.
  if (retain && !base.body_omitted_letter) {
    if (auto open = run(conn, "UPDATE cloud_entry_map SET withheld = 0 WHERE local_id = ?1", local_id); !open) {
      return std::unexpected(open.error());
    }
  }
  return retain;
}

}  // namespace

CloudStatusResult take_cloud_version(sql::Connection& conn, const wire::Record& record, std::string_view local_id,
                                     const std::optional<EntryRow>& local, ResolutionBase base, bool editing,
                                     std::int64_t now) {
  bool retained = false;
  // On the tombstone path `retained` stays false, so attachments are always reconciled.
  if (const auto* tombstone = std::get_if<wire::Tombstone>(&record)) {
    if (auto written = apply_tombstone_rows(conn, *tombstone, local_id, local ? &*local : nullptr); !written) {
      return written;
    }
  } else {
    auto written = write_entry(conn, std::get<wire::Entry>(record), local_id, local, base, editing, now);
    if (!written) return std::unexpected(written.error());
    retained = *written;
  }
  // When the local body is retained, its attachments are kept as they are.
  if (!retained) {
    if (auto reconciled = reconcile_attachments(conn, record, local_id, editing); !reconciled) return reconciled;
  }
  if (auto followed = apply_record_attachments(conn, record); !followed) return followed;
  if (editing) {
    if (auto rebased = run(conn, kRebaseEdits, local_id); !rebased) return rebased;
  }
  // The entry now matches the cloud's version, so its dirty flags are cleared last.
  return run(conn, "UPDATE cloud_entry_map SET dirty = 0, legacy_dirty = 0 WHERE local_id = ?1", local_id);
}

CloudStatusResult discard_unsent_entry(sql::Connection& conn, const EntryRow& row, std::int64_t now) {
  // An entry that is not yet deleted is moved to the trash first. The purge must then remove
  // exactly one entry; any other count is IO.
  if (!row.deleted_at && !move_entry_to_trash(conn, row.id, now, EntryStateWrite{})) {
    return cloud_fail(CloudErrorCode::Io);
  }
  auto purged = purge_trashed_entry(conn, row.id);
  if (!purged || *purged != 1) return cloud_fail(CloudErrorCode::Io);
  // The cloud never held it: there is no deletion to tell it of.
  return run(conn, "DELETE FROM cloud_local_tombstones WHERE id = ?1", row.id);
}

}  // namespace tw
