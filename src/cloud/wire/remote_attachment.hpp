#pragma once
// The attachment projection the sync service sends for every attachment of a synchronised entry, and that the
// journal keeps as JSON text beside its own attachment rows.
//
// Reading checks shape and types only: which keys, digests, kinds, sizes, codecs and states may be downloaded is
// judged by the download gate. A projection is one JSON object (never the positional array form); keys in any
// order, unknown keys ignored; `width`, `height` and `clientRequestId` are none when missing or null, every other
// member is required; integers within 64 bits; `position` any JSON number; `blobId` in any UUID text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/uuid.hpp"

namespace tw {

struct Remote {
  std::string id;        // the attachment id
  std::string entry_id;  // the owning remote entry
  UuidBytes blob_id{};
  std::string object_key;
  std::string sha256;
  std::string codec;
  std::string blob_state;
  // The attachment's own fields, one to one with the local attachment columns.
  std::string kind;
  std::string original_name;
  std::string mime;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string caption;
  double position = 0.0;
  std::int64_t created_at = 0;
  std::optional<std::string> client_request_id;

  bool operator==(const Remote&) const = default;
};

// A projection inside a JSON value the caller already holds (a pulled record, an operation result); none when
// the value breaks the reading rules. The caller decides what that failure is.
std::optional<Remote> read_remote_attachment(const Json& value);

// A stored projection text: one object, white space around it only, no key repeated. A text that does not read
// is local sync data that cannot be used: IO.
CloudResult<Remote> parse_remote_attachment(std::string_view text);

// A projection as a JSON object value to embed in a larger value (the `_attachmentProjection` of an outbox
// action, the attachments of an entry value). Its keys are kept in ascending byte order, so written out it lists
// blobId, blobState, caption, clientRequestId, codec, createdAt, entryId, height, id, kind, mime, objectKey,
// originalName, position, sha256, sizeBytes, width; `blobId` is lower-case hyphenated, an absent optional member
// and a position that is not finite are null.
Json serialize_remote_attachment(const Remote& remote);

// The same values written as one object in declaration order: id, entryId, blobId, objectKey, sha256, codec,
// blobState, kind, originalName, mime, sizeBytes, width, height, caption, position, createdAt, clientRequestId.
// A position is the shortest text that reads back to the same double, keeping ".0" (3 is "3.0").
void write_remote_attachment(JsonWriter& writer, const Remote& remote);
// That object as compact text: the form projections are stored and compared in, byte for byte.
std::string serialize_remote(const Remote& remote);

// The attachment's own fields agree: size, position (as doubles), creation time, kind, original name, MIME
// type, width, height, caption and client request id (an optional field: both absent, or both equal).
bool attachment_fields_equal(const Remote& a, const Remote& b);

}  // namespace tw
