#include "app/attachment_scheme.hpp"

#include "core/uuid.hpp"
#include "journal/attachment_files.hpp"
#include "journal/entries.hpp"
#include "journal/journal_frame.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

AttachmentResponse not_found() {
  AttachmentResponse response;
  response.status = 404;
  response.headers = {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
  return response;
}

AttachmentResponse found(AttachmentFile file) {
  AttachmentResponse response = not_found();
  response.status = 200;
  response.headers.emplace_back("content-type", file.mime);
  response.mime = std::move(file.mime);
  response.file = std::move(file.file.fd);
  response.size = file.file.size;
  return response;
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
  return AttachmentFile{std::move(*opened), std::move(attachment->mime)};
}

AttachmentResponse serve_attachment_request(App& app, std::string_view method, std::string_view path) {
  const std::string_view id = without_leading_slashes(path);
  if (method != "GET" || !parse_uuid(id) || !app.has_db()) return not_found();

  Result<AttachmentFile> file = fail(AppError::internal("not loaded"));
  {
    // Released before the response leaves: storage lock, move check, Db mutex, expiry purge, then the drain.
    auto frame = JournalFrame::enter(app.db(), app.clock());
    if (!frame) return not_found();
    JournalContext ctx = frame->context();
    file = load_attachment_for_request(ctx.conn, ctx.attachments_dir, id, ctx.clock);
    frame->finish(file.has_value());
  }
  // Why it failed stays here: the page gets the same 404 for every cause.
  if (!file) return not_found();
  return found(std::move(*file));
}

}  // namespace tw
