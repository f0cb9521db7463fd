/*
 * Decides whether an attachment picture needs a thumbnail and makes one, on request or as a queued
 * job. The job reads the row and opens the file inside a read transaction in the journal frame,
 * then checks the stored size and any kept thumbnail. It lets go of the connection before the slow
 * decode and store.
 */
#include "journal/attachment_thumbnails.hpp"

#include "journal/attachment_files.hpp"
#include "journal/journal_frame.hpp"
#include "platform/image_scaling.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

// What `open_stored_picture` gathers: the opened file and the row fields that decide on, and make,
// a thumbnail; width and height are empty when the row has no value.
struct StoredPicture {
  OpenedFile file;
  std::string file_name;
  std::string mime;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};

Result<StoredPicture> open_stored_picture(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                          std::string_view id) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  StoredPicture picture;
  {
    auto stmt = sql::query(conn, "SELECT file_name, mime, width, height FROM attachments WHERE id = ?1", id);
    if (!stmt) return fail(stmt.error());
    auto has_row = stmt->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(AppError::not_found("attachment " + std::string(id)));
    auto file_name = stmt->get_text(0);
    auto mime = stmt->get_text(1);
    auto width = stmt->get_opt_int(2);
    auto height = stmt->get_opt_int(3);
    if (!file_name || !mime || !width || !height) return fail(AppError::database("unreadable attachment row"));
    picture.file_name = std::move(*file_name);
    picture.mime = std::move(*mime);
    picture.width = *width;
    picture.height = *height;
  }
  // Opened while the transaction holds the row, so the file is the one the committed row names.
  auto opened = open_stored_attachment_file(attachments_dir, picture.file_name);
  if (!opened) return fail(opened.error().to_app_error());
  picture.file = std::move(*opened);
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return picture;
}

}  // namespace

bool fits_thumbnail(std::optional<std::int64_t> width, std::optional<std::int64_t> height, ThumbnailSize size) {
  const int edge = thumbnail_edge(size);
  // An unknown width or height never fits. With an edge of 480, a 400 by 300 picture fits, so no
  // thumbnail is made, but 481 by 10 does not.
  return width && height && *width <= edge && *height <= edge;
}

std::optional<OpenedThumbnail> make_thumbnail(const std::filesystem::path& thumbnails_dir, int fd,
                                              std::string_view mime, std::string_view file_name, ThumbnailSize size) {
  auto scaled = scale_image(fd, mime, thumbnail_edge(size));
  if (!scaled) return std::nullopt;
  if (!store_thumbnail(thumbnails_dir, file_name, size, *scaled)) return std::nullopt;
  // Reopened rather than kept in memory, so the caller gets what is on disk, through the same
  // empty-file check as every reader.
  auto opened = open_thumbnail(thumbnails_dir, file_name, size);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

bool make_missing_thumbnail(App& app, std::string_view id) {
  if (!app.has_db()) return false;
  constexpr ThumbnailSize kSize = ThumbnailSize::Card;
  auto frame = JournalFrame::enter(app.db(), app.clock());
  if (!frame) return false;
  JournalContext ctx = frame->context();
  auto picture = open_stored_picture(ctx.conn, ctx.attachments_dir, id);
  frame->finish(false);
  if (!picture || fits_thumbnail(picture->width, picture->height, kSize)) return false;
  // Looked for under the Db mutex, as the attachment scheme does: a deletion removes its thumbnails under it.
  const std::filesystem::path thumbnails_dir = thumbnails_dir_beside(ctx.attachments_dir);
  // A thumbnail already kept means there is nothing to do.
  if (open_thumbnail(thumbnails_dir, picture->file_name, kSize)) return false;
  // From here on the connection is not held. `picture->file` stays open, so the decode reads the
  // file opened under the transaction even if the row changes meanwhile.
  frame->release_connection();
  return make_thumbnail(thumbnails_dir, picture->file.fd.get(), picture->mime, picture->file_name, kSize)
      .has_value();
}

void queue_thumbnail(App& app, std::string id) {
  // `app` is captured by reference, so the App must outlive every queued job; the job owns its
  // moved-in id.
  app.picture_jobs().post([&app, id = std::move(id)] { (void)make_missing_thumbnail(app, id); });
}

}  // namespace tw
