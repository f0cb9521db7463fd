#pragma once
// The answer to one request of the "tw-attachment" URI scheme. The shell hands each request to the runtime's
// blocking pool, calls `serve_attachment_request` there, and finishes the request on the main thread.
//
// Only GET of a path that is an attachment id is served: the file's bytes, whole, with the attachment's MIME
// type. The file is opened while the locks are held and handed over open, so the bytes served are those of the
// file the committed row named, however long the web view takes to read them; nothing holds them in memory. Attachments that are currently hidden (a sealed letter still locked, an entry withheld by the cloud, a
// locked or not yet due attachment seal) are not served; an entry in the trash still is. Every failure is the
// same 404 with an empty body, so the page learns nothing about why an image is missing. Both forms forbid
// caching and type sniffing, so an image that becomes hidden or is deleted is a 404 on its next load.
//
// A request whose query asks for a thumbnail ("thumb=card") gets the attachment's thumbnail of that size class
// instead, under the same checks: the one kept beside the attachment (made after the add), or one made now from
// the opened file when there is none
// (decoded after the Db mutex is let go, under the shared storage lock only, so commands never wait for a
// decoder), or the original itself when the picture is no larger than a thumbnail or does not decode. So a
// card always gets a picture when the original would have been served. Every other query is ignored.
//
// A request takes, in order, the storage lock (shared), the move check and the Db mutex, runs the expiry purge
// of the trash, reads in one DEFERRED transaction, drains queued attachment files when there is cause, and
// releases everything before it answers. Files are found through committed rows only; the stored file name is
// checked to be one of our own names and is opened without following links, so nothing outside the attachments
// folder is ever served.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"
#include "db/thumbnail_files.hpp"
#include "journal/attachment_files.hpp"

namespace tw {

class App;

struct AttachmentResponse {
  int status = 404;
  // In order, names in lower case: "cache-control" "no-store", "x-content-type-options" "nosniff", and for a
  // found file "content-type" with its MIME type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string mime;  // the content type of a found file; empty for a 404
  // The body: a found file opened for reading (its `size` bytes from offset 0), or none for the empty body of
  // a 404. The file is never read here: the shell streams it to the web view off the main thread.
  UniqueFd file;
  std::uint64_t size = 0;
};

// `method` is the HTTP method; `path` the URL's path without query, not percent-decoded; `query` the URL's
// query without its "?". The id is the path with every leading "/" removed and must parse as a UUID (in any
// textual form); it is then looked up as it stands, so only the canonical lower-case form finds a row.
AttachmentResponse serve_attachment_request(App& app, std::string_view method, std::string_view path,
                                            std::string_view query = {});

// The query of a URL (after "?", before any "#"); empty when it has none.
std::string_view url_query(std::string_view url);

// The thumbnail a query asks for: one of its "&"-separated parts is "thumb=card".
std::optional<ThumbnailSize> requested_thumbnail(std::string_view query);

struct AttachmentFile {
  OpenedFile file;
  std::string mime;
  std::string file_name;  // the stored name, checked to be one of ours
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};

// The opened file and MIME type of a visible attachment, in one DEFERRED transaction that writes nothing:
// NOT_FOUND "attachment {id}" / "entry {id}", SEALED "the attachment is sealed" (judged at the clock's now), IO
// (a missing file, a stored name that is not one of ours, a link), or DATABASE.
Result<AttachmentFile> load_attachment_for_request(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                                   std::string_view id, const Clock& clock);

}  // namespace tw
