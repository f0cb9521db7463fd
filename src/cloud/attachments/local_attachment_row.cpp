/*
 * Reads one journal attachment row and compares it with a cloud projection. The reader fills
 * `LocalAttachmentRow` column by column and fails with IO at the first column it cannot read. The
 * comparison reuses the projection's field equality by copying the row's fields into a `Remote`.
 */
#include "cloud/attachments/local_attachment_row.hpp"

namespace tw {

namespace {

// Filtering by entry as well as by id makes an attachment stored under another entry read as none.
constexpr std::string_view kReadRowSql =
    "SELECT file_name, sha256, kind, original_name, mime, size_bytes, width, height, caption, position, "
    "created_at, client_request_id FROM attachments WHERE id = ?1 AND entry_id = ?2";

// The row's fields as a projection, so the one field comparison of projections applies to it.
Remote fields_of(const LocalAttachmentRow& row) {
  // file_name and sha256 are not copied: the file name takes no part in the comparison, and the
  // SHA-256 is compared separately.
  Remote fields;
  fields.kind = row.kind;
  fields.original_name = row.original_name;
  fields.mime = row.mime;
  fields.size_bytes = row.size_bytes;
  fields.width = row.width;
  fields.height = row.height;
  fields.caption = row.caption;
  fields.position = row.position;
  fields.created_at = row.created_at;
  fields.client_request_id = row.client_request_id;
  return fields;
}

template <class T>
bool take(Result<T> read, T& into) {
  if (!read) return false;
  into = std::move(*read);
  return true;
}

}  // namespace

CloudResult<std::optional<LocalAttachmentRow>> read_entry_attachment_row(sql::Connection& conn,
                                                                          std::string_view attachment_id,
                                                                          std::string_view entry_id) {
  auto stmt = sql::query(conn, kReadRowSql, attachment_id, entry_id);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  auto found = stmt->step();
  if (!found) return cloud_fail(CloudErrorCode::Io);
  // No matching row is an empty result, not an error.
  if (!*found) return std::optional<LocalAttachmentRow>();
  LocalAttachmentRow row;
  const bool read = take(stmt->get_text(0), row.file_name) && take(stmt->get_text(1), row.sha256) &&
                    take(stmt->get_text(2), row.kind) && take(stmt->get_text(3), row.original_name) &&
                    take(stmt->get_text(4), row.mime) && take(stmt->get_int(5), row.size_bytes) &&
                    take(stmt->get_opt_int(6), row.width) && take(stmt->get_opt_int(7), row.height) &&
                    take(stmt->get_text(8), row.caption) && take(stmt->get_real(9), row.position) &&
                    take(stmt->get_int(10), row.created_at) && take(stmt->get_opt_text(11), row.client_request_id);
  if (!read) return cloud_fail(CloudErrorCode::Io);
  return std::optional<LocalAttachmentRow>(std::move(row));
}

bool attachment_matches_projection(const Remote& remote, const LocalAttachmentRow& row) {
  // The hashes are compared first; the remaining fields go through `attachment_fields_equal`.
  return remote.sha256 == row.sha256 && attachment_fields_equal(remote, fields_of(row));
}

}  // namespace tw
