#include "cloud/attachments/attachment_install.hpp"

#include <system_error>

#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/session/guard.hpp"
#include "core/uuid.hpp"
#include "journal/attachment_files.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;
namespace fs = std::filesystem;

// A statement that answers whether it yields a row; any failure is IO.
template <class... Args>
CloudResult<bool> yields_row(sql::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = sql::query(conn, sql, args...);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  return *row;
}

}  // namespace

Result<bool> is_remote_attachment_due(sql::Connection& conn, const RemoteAttachmentTask& task, std::int64_t now_ms,
                                      std::int64_t server_now_ms) {
  auto stmt = sql::query(conn, R"(SELECT 1 FROM cloud_attachment_remote a
    JOIN entries e ON e.id = a.entry_id
    JOIN cloud_entry_map m ON m.local_id = e.id
    WHERE a.id = ?1 AND a.projection = ?2
      AND (a.cached = 0 OR a.verification_source LIKE 'server_%')
      AND a.visible = 1 AND m.withheld = 0 AND m.remote_purged_at IS NULL
      AND NOT (e.status IS 'sealed' AND e.unlock_at > min(?3, ?4))
      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_seals s
                        WHERE s.entry_id = e.id AND (s.locked = 1 OR s.unlock_at > min(?3, ?4)))
      AND NOT EXISTS (SELECT 1 FROM cloud_attachment_edits x WHERE x.id = a.id))",
                         task.id, task.projection, now_ms, server_now_ms);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->step();
}

CloudResult<std::string> write_downloaded_attachment_file(const fs::path& attachments_dir, std::string_view base,
                                                          std::string_view extension,
                                                          std::span<const std::uint8_t> bytes) {
  const std::string final_name = attachment_file_name(base, extension);
  // Only names of the journal's own form are joined to the folder.
  if (!is_attachment_file_name(final_name)) return cloud_fail(Io);
  const fs::path part_path = attachments_dir / attachment_part_name(base);
  const fs::path final_path = attachments_dir / final_name;
  auto written = write_attachment_file(part_path, final_path, bytes);
  if (written) return final_name;
  // A part file that was already there is not ours to remove. Ours is either still there (the move did not
  // happen) or already moved onto the final name (flushing the folder failed): remove whichever it is.
  if (written.error().kind() != IoKind::AlreadyExists) {
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(part_path, ignored))) {
      fs::remove(part_path, ignored);
    } else {
      fs::remove(final_path, ignored);
    }
  }
  return cloud_fail(Io);
}

CloudStatusResult mark_remote_attachment_cached(sql::Connection& conn, std::string_view attachment_id) {
  if (!sql::execute(conn,
                    "UPDATE cloud_attachment_remote SET cached = 1, verification_source = 'client_sha256', "
                    "error = NULL, retry_at = 0, attempts = 0 WHERE id = ?1",
                    attachment_id)) {
    return cloud_fail(Io);
  }
  return {};
}

CloudStatusResult store_downloaded_attachment(sql::Connection& conn, const fs::path& attachments_dir,
                                              const RemoteAttachmentTask& task, const Remote& projection,
                                              std::span<const std::uint8_t> bytes, std::string_view extension,
                                              std::string& written_file) {
  auto replaced = read_entry_attachment_row(conn, task.id, task.entry_id);
  if (!replaced) return std::unexpected(replaced.error());

  auto elsewhere = yields_row(conn, "SELECT 1 FROM attachments WHERE id = ?1 AND entry_id <> ?2", task.id,
                              task.entry_id);
  if (!elsewhere) return std::unexpected(elsewhere.error());
  if (*elsewhere) return cloud_fail(BlobUnavailable);

  if (projection.client_request_id) {
    auto clash = yields_row(conn, "SELECT 1 FROM attachments WHERE entry_id = ?1 AND client_request_id = ?2 AND id <> ?3",
                            task.entry_id, *projection.client_request_id, task.id);
    if (!clash) return std::unexpected(clash.error());
    if (*clash) return cloud_fail(Conflict);
  }

  auto name = write_downloaded_attachment_file(attachments_dir, new_uuid_v7_text(), extension, bytes);
  if (!name) return std::unexpected(name.error());
  written_file = *name;

  // The local ids are the task's: the projection's own id and entry id name the cloud side.
  if (!sql::execute(conn,
                    "INSERT INTO attachments(id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, "
                    "width, height, caption, position, created_at, client_request_id) VALUES (?1, ?2, 'image', ?3, "
                    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(id) DO UPDATE SET file_name = "
                    "excluded.file_name, original_name = excluded.original_name, mime = excluded.mime, size_bytes = "
                    "excluded.size_bytes, sha256 = excluded.sha256, width = excluded.width, height = excluded.height, "
                    "caption = excluded.caption, position = excluded.position, created_at = excluded.created_at, "
                    "client_request_id = excluded.client_request_id",
                    task.id, task.entry_id, *name, projection.original_name, projection.mime, projection.size_bytes,
                    projection.sha256, projection.width, projection.height, projection.caption, projection.position,
                    projection.created_at, projection.client_request_id)) {
    return cloud_fail(Io);
  }
  if (*replaced &&
      !sql::execute(conn, "INSERT OR IGNORE INTO attachment_deletes(file_name) VALUES (?1)", (*replaced)->file_name)) {
    return cloud_fail(Io);
  }
  return {};
}

CloudStatusResult install_downloaded_attachment(CloudGuard& guard, Db& db, const Checkpoint& snapshot,
                                                const RemoteAttachmentTask& task, const Remote& projection,
                                                std::span<const std::uint8_t> bytes, std::string_view extension) {
  const std::int64_t now = guard.now();
  const std::int64_t server_now = saturating_add(now, snapshot.server_offset_ms);
  fs::path attachments_dir;
  std::string written_file;
  auto done = run_guarded_journal_step(guard, db, snapshot, [&](ConnectionGuard& journal) -> CloudStatusResult {
    sql::Connection& conn = journal.conn();
    auto due = is_remote_attachment_due(conn, task, now, server_now);
    if (!due) return cloud_fail(Io);
    // Changed while the bytes were fetched: nothing to do now.
    if (!*due) return {};
    auto cached = sql::query_int(conn, "SELECT cached FROM cloud_attachment_remote WHERE id = ?1", task.id);
    if (!cached) return cloud_fail(Io);
    // A cached row was due only for this device's own check of bytes the service alone had verified: the local
    // file and row already hold them.
    if (*cached == 0) {
      attachments_dir = journal.attachments_dir();
      if (auto stored = store_downloaded_attachment(conn, attachments_dir, task, projection, bytes, extension,
                                                    written_file);
          !stored) {
        return stored;
      }
    }
    return mark_remote_attachment_cached(conn, task.id);
  });
  // Rolled back after the file was written: no row names it, so it goes (its name is new, nothing else uses it).
  if (!done && !written_file.empty()) {
    std::error_code ignored;
    fs::remove(attachments_dir / written_file, ignored);
  }
  return done;
}

}  // namespace tw
