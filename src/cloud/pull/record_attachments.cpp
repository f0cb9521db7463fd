/*
 * Keeps the cloud's attachment rows of a local entry in step with a pulled record.
 * `apply_record_attachments` resolves the record's cloud id through `cloud_entry_map`, stops early
 * for a purge, a missing entry or a version the entry does not hold, follows the letter seal and
 * then hands the listed attachments to `sync_remote_attachments`. That function first removes
 * stored rows the list no longer names (`drop_unlisted`), then upserts each listed one
 * (`write_listed`). The first failing step ends the whole call with its error.
 */
#include "cloud/pull/record_attachments.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/apply/attachment_results.hpp"
#include "cloud/apply/letter_seals.hpp"
#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/wire/text_rows.hpp"
#include "cloud/pull/apply_outcomes.hpp"

namespace tw {
namespace {

// In an SQLite UPDATE every SET expression reads the row's old values, so the bare `projection`
// here is the stored text, not the new one. `cached` stays true only while the projection text is
// unchanged, unless the new value is itself cached. The CASE forms without ELSE yield NULL, which
// clears `verification_source` and `error` when they do not match.
constexpr std::string_view kUpsertRemote =
    "INSERT INTO cloud_attachment_remote(id, entry_id, projection, cached)\n"
    "             VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET\n"
    "               cached = excluded.cached OR (cloud_attachment_remote.cached AND projection = "
    "excluded.projection),\n"
    "               verification_source = CASE WHEN\n"
    "                 json_extract(projection, '$.blobId') = json_extract(excluded.projection, '$.blobId')\n"
    "                 AND json_extract(projection, '$.objectKey') = json_extract(excluded.projection, "
    "'$.objectKey')\n"
    "                 AND json_extract(projection, '$.sha256') = json_extract(excluded.projection, '$.sha256')\n"
    "                 AND json_extract(projection, '$.sizeBytes') = json_extract(excluded.projection, "
    "'$.sizeBytes')\n"
    "                 THEN verification_source END,\n"
    "               visible = 1,\n"
    "               retry_at = CASE WHEN projection = excluded.projection THEN retry_at ELSE 0 END,\n"
    "               attempts = CASE WHEN projection = excluded.projection THEN attempts ELSE 0 END,\n"
    "               error = CASE WHEN projection = excluded.projection THEN error END,\n"
    "               projection = excluded.projection\n"
    "             WHERE entry_id = excluded.entry_id";

// An outbox operation names the attachment through the `attachmentId` field of its JSON action.
constexpr std::string_view kQueuedOpOfAttachment =
    "SELECT 1 FROM cloud_outbox WHERE local_id = ?1 AND json_extract(action, '$.attachmentId') = ?2";

template <class... Args>
CloudStatusResult run(sql::Connection& conn, std::string_view sql, const Args&... args) {
  if (!sql::execute(conn, sql, args...)) return cloud_fail(CloudErrorCode::Io);
  return {};
}

CloudResult<std::vector<std::string>> remote_ids_of(sql::Connection& conn, std::string_view local_id) {
  return text_rows(conn, "SELECT id FROM cloud_attachment_remote WHERE entry_id = ?1", local_id);
}

// Each stored id is checked against the whole list. With an empty `attachments` list, every cloud
// row of the entry goes.
CloudStatusResult drop_unlisted(sql::Connection& conn, std::span<const Remote> attachments,
                                std::string_view local_id) {
  auto stored = remote_ids_of(conn, local_id);
  if (!stored) return std::unexpected(stored.error());
  for (const std::string& id : *stored) {
    const bool listed = std::ranges::any_of(attachments, [&](const Remote& remote) { return remote.id == id; });
    if (listed) continue;
    auto edited = attachment_edit_exists(conn, id);
    if (!edited) return std::unexpected(edited.error());
    // An unsent local edit is the user's newer version; only the cloud's row of it goes.
    if (!*edited) {
      // The `entry_id` condition keeps a row of the same id under another entry untouched.
      if (auto gone = run(conn, "DELETE FROM attachments WHERE id = ?1 AND entry_id = ?2", id, local_id); !gone) {
        return gone;
      }
    }
    if (auto gone = run(conn, "DELETE FROM cloud_attachment_remote WHERE id = ?1", id); !gone) return gone;
  }
  return {};
}

// `cached` is true only when a local row exists and already matches the projection. For example, a
// matching local row with no queued operation naming it loses its pending edit. If an operation is
// still queued, the edit stays so that it can be uploaded.
CloudStatusResult write_listed(sql::Connection& conn, const Remote& remote, std::string_view local_id) {
  auto text = attachment_projection_text(remote);
  if (!text) return std::unexpected(text.error());
  auto local = read_entry_attachment_row(conn, remote.id, local_id);
  if (!local) return std::unexpected(local.error());
  const bool cached = *local && attachment_matches_projection(remote, **local);
  if (cached) {
    auto queued = row_exists(conn, kQueuedOpOfAttachment, local_id, remote.id);
    if (!queued) return std::unexpected(queued.error());
    if (!*queued) {
      auto dropped = run(conn, "DELETE FROM cloud_attachment_edits WHERE id = ?1 AND entry_id = ?2", remote.id,
                         local_id);
      if (!dropped) return dropped;
    }
  }
  return run(conn, kUpsertRemote, remote.id, local_id, *text, cached);
}

// The map row of a cloud id as the attachment step needs it: the local entry and whether the cloud purged it.
struct MappedEntry {
  std::string local_id;
  bool purged = false;
};

// Gives none when the cloud id has no map row. The second column is SQLite's 0 or 1 result of
// `remote_purged_at IS NOT NULL`.
CloudResult<std::optional<MappedEntry>> mapped_entry(sql::Connection& conn, std::string_view remote_id) {
  auto stmt = sql::query(conn, "SELECT local_id, remote_purged_at IS NOT NULL FROM cloud_entry_map WHERE remote_id = ?1",
                         remote_id);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto has_row = stmt->step();
  if (!has_row) return cloud_fail(CloudErrorCode::Io);
  if (!*has_row) return std::optional<MappedEntry>{};
  auto local_id = stmt->get_text(0);
  auto purged = stmt->get_int(1);
  if (!local_id || !purged) return cloud_fail(CloudErrorCode::Io);
  return std::optional<MappedEntry>(MappedEntry{std::move(*local_id), *purged != 0});
}

}  // namespace

CloudStatusResult apply_record_attachments(sql::Connection& conn, const wire::Record& record) {
  // Both record alternatives carry an `id`, so the lookup works the same for entries and
  // tombstones.
  const std::string& remote_id = std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
  auto mapped = mapped_entry(conn, remote_id);
  if (!mapped) return std::unexpected(mapped.error());
  if (!*mapped) return {};
  const std::string& local_id = (*mapped)->local_id;
  const bool purged = (*mapped)->purged;

  // A tombstone whose map row is not yet purged leaves the rows visible. Only a recorded purge
  // hides them.
  if (std::holds_alternative<wire::Tombstone>(record)) {
    if (!purged) return {};
    return run(conn, "UPDATE cloud_attachment_remote SET visible = 0 WHERE entry_id = ?1", local_id);
  }
  if (purged) return {};
  // An entry deleted here whose purge has not reached the cloud yet (a full snapshot still lists it) has nothing
  // to hold the cloud's attachments: its rows would name an entry that is gone.
  auto present = row_exists(conn, "SELECT 1 FROM entries WHERE id = ?1", local_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  const auto& entry = std::get<wire::Entry>(record);
  // The record ended in a conflict, or a newer version is known: the local entry does not show this one.
  auto holds = row_exists(conn, "SELECT 1 FROM cloud_entry_map WHERE local_id = ?1 AND sync_version = ?2",
                          local_id, entry.sync_version);
  if (!holds) return std::unexpected(holds.error());
  if (!*holds) return {};
  // The seal is followed before the locked check, so a locked letter still has its seal state
  // updated.
  if (auto sealed = apply_letter_seal(conn, record); !sealed) return sealed;
  // A locked letter lists no attachments: its rows stay as they are until it opens.
  if (entry.sealed_locked) return {};
  return sync_remote_attachments(conn, entry.attachments, local_id);
}

CloudStatusResult sync_remote_attachments(sql::Connection& conn, std::span<const Remote> attachments,
                                          std::string_view local_id) {
  // Unlisted rows are removed before any upsert. The first write error stops the loop, leaving
  // later attachments unwritten within the caller's transaction.
  if (auto dropped = drop_unlisted(conn, attachments, local_id); !dropped) return dropped;
  for (const Remote& remote : attachments) {
    if (auto written = write_listed(conn, remote, local_id); !written) return written;
  }
  return {};
}

// When the ids are the same, an attachment listed but missing locally does not count against
// agreement; only a present row with different fields does. When the ids differ, the
// `carries_attachments` flag alone decides false. Otherwise the result is true only when the entry
// has no attachment rows at all.
CloudResult<bool> attachments_agree(sql::Connection& conn, std::string_view local_id, const wire::Entry& record) {
  if (local_id == record.id) {
    for (const Remote& remote : record.attachments) {
      auto local = read_entry_attachment_row(conn, remote.id, local_id);
      if (!local) return std::unexpected(local.error());
      if (*local && !attachment_matches_projection(remote, **local)) return false;
    }
    return true;
  }
  if (record.carries_attachments) return false;
  auto any = row_exists(conn, "SELECT 1 FROM attachments WHERE entry_id = ?1", local_id);
  if (!any) return std::unexpected(any.error());
  return !*any;
}

// The lookup is by attachment id alone, whatever entry the edit belongs to.
CloudResult<bool> attachment_edit_exists(sql::Connection& conn, std::string_view attachment_id) {
  return row_exists(conn, "SELECT 1 FROM cloud_attachment_edits WHERE id = ?1", attachment_id);
}

}  // namespace tw
