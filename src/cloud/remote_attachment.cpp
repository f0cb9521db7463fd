#include "cloud/remote_attachment.hpp"

#include "cloud/json_members.hpp"

namespace tw {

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

CloudResult<Remote> parse_remote_attachment(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return cloud_fail(CloudErrorCode::Io);
  auto remote = read_remote_attachment(*value);
  if (!remote) return cloud_fail(CloudErrorCode::Io);
  return std::move(*remote);
}

}  // namespace tw
