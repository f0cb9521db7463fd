/*
 * Reads a remote attachment from JSON, writes it back to JSON, and compares two attachments on
 * their descriptive fields. The reader takes every member before it checks anything, then requires
 * `blobId` to parse as a UUID. The writer turns that UUID back into text and writes a non-finite
 * position as null. The parse wrapper turns any read failure into an I/O cloud error.
 */
#include "cloud/remote_attachment.hpp"

#include <cmath>

#include "cloud/json_members.hpp"

namespace tw {

// Every member is read before `members.ok()` is checked once, so any missing or mistyped member
// rejects the whole attachment. `blobId` is kept as text until that check passes, and only then is
// it parsed. A malformed UUID also yields `nullopt`.
std::optional<Remote> read_remote_attachment(const Json& value) {
  JsonMembers members(value);
  Remote remote;
  remote.id = members.text("id");
  remote.entry_id = members.text("entryId");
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
  const auto blob = parse_uuid(blob_id);
  if (!blob) return std::nullopt;
  remote.blob_id = *blob;
  return remote;
}

// Both invalid JSON text and a well-formed object that cannot be read come back as the same `Io`
// error.
CloudResult<Remote> parse_remote_attachment(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return cloud_fail(CloudErrorCode::Io);
  auto remote = read_remote_attachment(*value);
  if (!remote) return cloud_fail(CloudErrorCode::Io);
  return std::move(*remote);
}

OrderedJson serialize_remote_attachment(const Remote& remote) {
  const auto optional = [](const auto& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); };
  OrderedJson object = OrderedJson::object();
  object["id"] = remote.id;
  object["entryId"] = remote.entry_id;
  object["blobId"] = uuid_text(remote.blob_id);
  object["objectKey"] = remote.object_key;
  object["sha256"] = remote.sha256;
  object["codec"] = remote.codec;
  object["blobState"] = remote.blob_state;
  object["kind"] = remote.kind;
  object["originalName"] = remote.original_name;
  object["mime"] = remote.mime;
  object["sizeBytes"] = remote.size_bytes;
  object["width"] = optional(remote.width);
  object["height"] = optional(remote.height);
  object["caption"] = remote.caption;
  object["position"] = std::isfinite(remote.position) ? OrderedJson(remote.position) : OrderedJson(nullptr);
  object["createdAt"] = remote.created_at;
  object["clientRequestId"] = optional(remote.client_request_id);
  return object;
}

std::string serialize_remote(const Remote& remote) { return json_text(serialize_remote_attachment(remote)); }

// Compares only the fields that describe the attachment. The ids, the entry link, the blob
// identity, the object key, the checksum, the codec and the blob state are left out, so two
// records that differ only in storage details count as equal.
bool attachment_fields_equal(const Remote& a, const Remote& b) {
  return a.size_bytes == b.size_bytes && a.position == b.position && a.created_at == b.created_at &&
         a.kind == b.kind && a.original_name == b.original_name && a.mime == b.mime && a.width == b.width &&
         a.height == b.height && a.caption == b.caption && a.client_request_id == b.client_request_id;
}

}  // namespace tw
