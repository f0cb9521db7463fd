/*
 * Reads and writes the storage records of attachments. A blob arrives as an object or as a
 * six-element array, and the array is rebuilt as an object so that `read_blob_object` alone
 * applies the member rules. `serialize_blob` writes the object form back for storage, and
 * `parse_stored_blob` joins parsing and reading, mapping each failure to Io. Verification sources
 * map to and from fixed texts, with the reverse mapping reusing the forward one. Object keys are
 * built from the account id and digest, then tested for either the bare key or the key plus a UUID
 * suffix.
 */
#include "cloud/wire/attachment_records.hpp"

#include "backup/backup_format.hpp"
#include "cloud/base/json_members.hpp"
#include "core/json_writer.hpp"

namespace tw {

namespace {

constexpr std::size_t kBlobArrayLength = 6;

// The array form, turned into the object form so that one reader applies the member rules.
std::optional<Json> blob_array_as_object(const Json& array) {
  // Any other length, such as five or seven elements, is refused rather than padded or cut.
  if (array.size() != kBlobArrayLength) return std::nullopt;
  return Json{{"blobId", array[0]},    {"objectKey", array[1]}, {"sha256", array[2]},
              {"sizeBytes", array[3]}, {"md5", array[4]},       {"verifiedVia", array[5]}};
}

std::optional<Blob> read_blob_object(const Json& object) {
  JsonMembers members(object);
  Blob blob;
  // All six members are read first, and a single `members.ok()` check afterwards decides. The id
  // stays text until then, because it still has to pass `parse_uuid`.
  const std::string blob_id = members.text("blobId");
  blob.object_key = members.text("objectKey");
  blob.sha256 = members.text("sha256");
  blob.size_bytes = members.integer("sizeBytes");
  blob.md5 = members.opt_text("md5");
  blob.verified_via = members.opt_text("verifiedVia");
  if (!members.ok()) return std::nullopt;
  const auto parsed = parse_uuid(blob_id);
  // A blob whose members are well typed still fails as a whole when the id text is no UUID.
  if (!parsed) return std::nullopt;
  blob.blob_id = *parsed;
  return blob;
}

}  // namespace

std::string_view verification_source_text(VerificationSource source) {
  switch (source) {
    case VerificationSource::ClientSha256:
      return "client_sha256";
    case VerificationSource::ServerEtag:
      return "server_etag";
    case VerificationSource::ServerEdgeSha256:
      return "server_edge_sha256";
  }
  // Reached only for a value outside the three enumerators, and it falls back to the first text.
  return "client_sha256";
}

std::optional<VerificationSource> verification_source_from_text(std::string_view text) {
  // Each enumerator is tried through `verification_source_text`, so both directions share one set
  // of texts. Any other text, including a different letter case, gives none.
  for (const auto source :
       {VerificationSource::ClientSha256, VerificationSource::ServerEtag, VerificationSource::ServerEdgeSha256}) {
    if (text == verification_source_text(source)) return source;
  }
  return std::nullopt;
}

std::optional<Blob> read_blob(const Json& value) {
  if (value.is_object()) return read_blob_object(value);
  // A value that is neither an object nor an array, such as a string, is never a blob.
  if (!value.is_array()) return std::nullopt;
  const auto object = blob_array_as_object(value);
  if (!object) return std::nullopt;
  return read_blob_object(*object);
}

CloudResult<Blob> parse_stored_blob(std::string_view text) {
  const auto value = parse_json(text);
  // Unparsable text and a well-formed value of the wrong shape are both reported as Io, the
  // failure of local data.
  if (!value) return cloud_fail(CloudErrorCode::Io);
  auto blob = read_blob(*value);
  if (!blob) return cloud_fail(CloudErrorCode::Io);
  return std::move(*blob);
}

// Every member is always written in one fixed order, with md5 and verifiedVia present even when
// absent (as null). The result is therefore in the object form that `read_blob` reads.
std::string serialize_blob(const Blob& blob) {
  std::string text;
  JsonWriter writer(text);
  writer.begin_object();
  writer.key("blobId");
  writer.string(uuid_text(blob.blob_id));
  writer.key("objectKey");
  writer.string(blob.object_key);
  writer.key("sha256");
  writer.string(blob.sha256);
  writer.key("sizeBytes");
  writer.integer(blob.size_bytes);
  writer.key("md5");
  writer.optional(blob.md5);
  writer.key("verifiedVia");
  writer.optional(blob.verified_via);
  writer.end_object();
  return text;
}

std::optional<SignedUrl> read_signed_url(const Json& value) {
  const Json* url = nullptr;
  if (value.is_object()) {
    // Only the exact key "signedURL" counts; other spellings of its case are ignored.
    const auto it = value.find("signedURL");
    if (it != value.end()) url = &*it;
  } else if (value.is_array() && value.size() == 1) {
    url = &value[0];
  }
  // A present value that is no string, such as a number, also gives none.
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return SignedUrl{url->get<std::string>()};
}

std::string canonical_object_key(const UuidBytes& account_id, std::string_view sha256) {
  // The result is "user/" + hyphenated account id + "/attachments/" + digest. The digest is
  // appended unchecked.
  return "user/" + uuid_text(account_id) + "/attachments/" + std::string(sha256);
}

bool is_canonical_object_key(std::string_view object_key, const UuidBytes& account_id, std::string_view sha256) {
  // The digest is checked first, so no key is ever accepted for a malformed digest.
  if (!is_lower_hex_sha256(sha256)) return false;
  const std::string canonical = canonical_object_key(account_id, sha256);
  if (object_key == canonical) return true;
  // With canonical key K, "K/<uuid>" leaves rest "/<uuid>", which passes when the part after '/'
  // is a canonical UUID. "Kx" fails because its rest does not start with '/', and a bare "K/"
  // fails the UUID test.
  if (!object_key.starts_with(canonical)) return false;
  const std::string_view rest = object_key.substr(canonical.size());
  return rest.starts_with('/') && is_canonical_uuid(rest.substr(1));
}

}  // namespace tw
