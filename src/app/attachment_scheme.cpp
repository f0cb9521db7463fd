#include "app/attachment_scheme.hpp"

#include "core/uuid.hpp"
#include "journal/attachment_files.hpp"
#include "journal/attachment_thumbnails.hpp"
#include "journal/entries.hpp"
#include "journal/journal_frame.hpp"
#include "platform/image_scaling.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

AttachmentResponse not_found() {
  AttachmentResponse response;
  response.status = 404;
  response.headers = {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
  return response;
}

AttachmentResponse found(std::string mime, UniqueFd file, std::uint64_t size) {
  AttachmentResponse response = not_found();
  response.status = 200;
  response.headers.emplace_back("content-type", mime);
  response.mime = std::move(mime);
  response.file = std::move(file);
  response.size = size;
  return response;
}

AttachmentResponse found(AttachmentFile file) {
  return found(std::move(file.mime), std::move(file.file.fd), file.file.size);
}

AttachmentResponse found(OpenedThumbnail thumbnail) {
  return found(std::string(scaled_format_mime(thumbnail.format)), std::move(thumbnail.fd), thumbnail.size);
}

std::string_view without_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

Result<AttachmentFile> load_attachment_for_request(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                                   std::string_view id, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  auto attachment = load_attachment_row(conn, attachments_dir, id);
  if (!attachment) return fail(std::move(attachment.error()));
  auto entry = load_entry_row(conn, attachment->entry_id);
  if (!entry) return fail(std::move(entry.error()));
  if (attachments_hidden(*entry, clock.now_unix_ms())) return fail(AppError::sealed("the attachment is sealed"));
  // The stored name, not the record's display path: the name is checked before it is joined to the folder.
  auto file_name = sql::query_opt_text(conn, "SELECT file_name FROM attachments WHERE id = ?1", id);
  if (!file_name) return fail(std::move(file_name.error()));
  if (!*file_name) return fail(AppError::not_found("attachment " + std::string(id)));
  auto opened = open_stored_attachment_file(attachments_dir, **file_name);
  if (!opened) return fail(opened.error().to_app_error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return AttachmentFile{std::move(*opened), std::move(attachment->mime), std::move(**file_name), attachment->width,
                        attachment->height};
}

std::string_view url_query(std::string_view url) {
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return {};
  const std::string_view rest = url.substr(mark + 1);
  return rest.substr(0, rest.find('#'));
}

std::optional<ThumbnailSize> requested_thumbnail(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "thumb=card") return ThumbnailSize::Card;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

AttachmentResponse serve_attachment_request(App& app, std::string_view method, std::string_view path,
                                            std::string_view query) {
  const std::string_view id = without_leading_slashes(path);
  if (method != "GET" || !parse_uuid(id) || !app.has_db()) return not_found();
  const std::optional<ThumbnailSize> thumbnail = requested_thumbnail(query);

  // Released before the response leaves: storage lock, move check, Db mutex, expiry purge, then the drain.
  auto frame = JournalFrame::enter(app.db(), app.clock());
  if (!frame) return not_found();
  JournalContext ctx = frame->context();
  Result<AttachmentFile> file = load_attachment_for_request(ctx.conn, ctx.attachments_dir, id, ctx.clock);
  frame->finish(file.has_value());
  // Why it failed stays here: the page gets the same 404 for every cause.
  if (!file) return not_found();
  if (!thumbnail || fits_thumbnail(file->width, file->height, *thumbnail)) return found(std::move(*file));

  // Looked for under the Db mutex, like the file: a deletion that commits removes its thumbnails under it too.
  const std::filesystem::path thumbnails_dir = thumbnails_dir_beside(ctx.attachments_dir);
  if (auto kept = open_thumbnail(thumbnails_dir, file->file_name, *thumbnail)) return found(std::move(*kept));
  // Decoding takes a while: commands go on meanwhile, while the shared storage lock keeps a restore or a move
  // from replacing the folder underneath. Should the attachment be deleted in between, the thumbnail made now
  // outlives it until the next start-up sweep.
  frame->release_connection();
  if (auto made = make_thumbnail(thumbnails_dir, file->file.fd.get(), file->mime, file->file_name, *thumbnail)) {
    return found(std::move(*made));
  }
  return found(std::move(*file));
}

}  // namespace tw
