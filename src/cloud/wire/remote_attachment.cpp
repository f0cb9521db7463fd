/*
 * Reads an attachment projection out of a JSON value or a stored text, and writes one back either
 * as a `Json` object value or as compact text in declaration order. `read_remote_attachment` pulls
 * every member through `JsonMembers` and checks `ok()` only once, after the last read.
 * `parse_remote_attachment` wraps it for stored text, so a parse failure and a shape failure both
 * become IO. The two writers carry the same values with the same null rules; only
 * `serialize_remote` gives the byte form that stored projections are compared in.
 */
#include "cloud/wire/remote_attachment.hpp"

#include <cmath>

#include "cloud/base/json_members.hpp"

namespace tw {

std::optional<Remote> read_remote_attachment(const Json& value) {
  JsonMembers members(value);
  Remote remote;
  remote.id = members.text("id");
  remote.entry_id = members.text("entryId");
  // Kept as text here and turned into bytes only after `ok()`, so a missing `blobId` and one that
  // is not a UUID both end in none.
  const std::string blob_id = members.text("blobId");
  remote.object_key = members.text("objectKey");
  remote.sha256 = members.text("sha256");
  remote.codec = members.text("codec");
  remote.blob_state = members.text("blobState");
  remote.kind = members.text("kind");
  remote.original_name = members.text("originalName");
  remote.mime = members.text("mime");
  remote.size_bytes = members.integer("sizeBytes");
  remote.width = members.opt_integer("width");
  remote.height = members.opt_integer("height");
  remote.caption = members.text("caption");
  remote.position = members.number("position");
  remote.created_at = members.integer("createdAt");
  remote.client_request_id = members.opt_text("clientRequestId");
  if (!members.ok()) return std::nullopt;
  // A `blobId` that does not parse makes the whole projection none, even when every other member
  // read.
  const auto blob = parse_uuid(blob_id);
  if (!blob) return std::nullopt;
  remote.blob_id = *blob;
  return remote;
}

CloudResult<Remote> parse_remote_attachment(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return cloud_fail(CloudErrorCode::Io);
  auto remote = read_remote_attachment(*value);
  if (!remote) return cloud_fail(CloudErrorCode::Io);
  return std::move(*remote);
}

Json serialize_remote_attachment(const Remote& remote) {
  // An engaged optional becomes its value and an empty one becomes null; it serves `width`,
  // `height` and `clientRequestId`.
  const auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{{"id", remote.id},
              {"entryId", remote.entry_id},
              {"blobId", uuid_text(remote.blob_id)},
              {"objectKey", remote.object_key},
              {"sha256", remote.sha256},
              {"codec", remote.codec},
              {"blobState", remote.blob_state},
              {"kind", remote.kind},
              {"originalName", remote.original_name},
              {"mime", remote.mime},
              {"sizeBytes", remote.size_bytes},
              {"width", optional(remote.width)},
              {"height", optional(remote.height)},
              {"caption", remote.caption},
              {"position", std::isfinite(remote.position) ? Json(remote.position) : Json(nullptr)},
              {"createdAt", remote.created_at},
              {"clientRequestId", optional(remote.client_request_id)}};
}

void write_remote_attachment(JsonWriter& writer, const Remote& remote) {
  writer.begin_object();
  writer.key("id");
  writer.string(remote.id);
  writer.key("entryId");
  writer.string(remote.entry_id);
  writer.key("blobId");
  writer.string(uuid_text(remote.blob_id));
  writer.key("objectKey");
  writer.string(remote.object_key);
  writer.key("sha256");
  writer.string(remote.sha256);
  writer.key("codec");
  writer.string(remote.codec);
  writer.key("blobState");
  writer.string(remote.blob_state);
  writer.key("kind");
  writer.string(remote.kind);
  writer.key("originalName");
  writer.string(remote.original_name);
  writer.key("mime");
  writer.string(remote.mime);
  writer.key("sizeBytes");
  writer.integer(remote.size_bytes);
  writer.key("width");
  writer.optional(remote.width);
  writer.key("height");
  writer.optional(remote.height);
  writer.key("caption");
  writer.string(remote.caption);
  writer.key("position");
  // JSON has no text for NaN or infinity, so either one is written as null, matching
  // `serialize_remote_attachment`.
  if (std::isfinite(remote.position)) {
    writer.real(remote.position);
  } else {
    writer.null();
  }
  writer.key("createdAt");
  writer.integer(remote.created_at);
  writer.key("clientRequestId");
  writer.optional(remote.client_request_id);
  writer.end_object();
}

// The writer appends into `text` in place, so the string holds the complete object once
// `write_remote_attachment` returns.
std::string serialize_remote(const Remote& remote) {
  std::string text;
  JsonWriter writer(text);
  write_remote_attachment(writer, remote);
  return text;
}

// Only the attachment's own fields count: id, entry id, blob id, object key, digest, codec and
// blob state are ignored, so the same content stored under another blob compares equal. Positions
// compare as doubles, so 0.0 equals -0.0 but a NaN position never equals itself.
bool attachment_fields_equal(const Remote& a, const Remote& b) {
  return a.size_bytes == b.size_bytes && a.position == b.position && a.created_at == b.created_at &&
         a.kind == b.kind && a.original_name == b.original_name && a.mime == b.mime && a.width == b.width &&
         a.height == b.height && a.caption == b.caption && a.client_request_id == b.client_request_id;
}

}  // namespace tw
