#pragma once
// The storage-side records of an attachment: the blob the service promotes an uploaded object to, the signed
// download address it hands out, and the test that an object key is one this account's uploads may use.
//
// Like the projection reader (`remote_attachment`), the readers check shape and types only and leave the
// values to the stage that uses them; a value that breaks a rule reads as none and the caller decides what that
// failure is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace tw {

// How an attachment's stored bytes were confirmed: by this device's own SHA-256 of them, or by the service (the
// stored object's ETag, or a SHA-256 the service computed). The download stage fetches a row confirmed only by
// the service once more, to check it here.
enum class VerificationSource { ClientSha256, ServerEtag, ServerEdgeSha256 };

// "client_sha256", "server_etag", "server_edge_sha256": the texts of `verification_source`.
std::string_view verification_source_text(VerificationSource source);
std::optional<VerificationSource> verification_source_from_text(std::string_view text);

// A promoted storage blob.
struct Blob {
  UuidBytes blob_id{};
  std::string object_key;
  std::string sha256;  // 64 lower-case hex digits when valid
  std::int64_t size_bytes = 0;
  std::optional<std::string> md5;           // 32 lower-case hex digits when valid
  std::optional<std::string> verified_via;  // "etag" or "edge_sha256" when valid

  bool operator==(const Blob&) const = default;
};

// A blob as an object (keys in any order, unknown keys ignored; the caller's parser refuses a key given twice)
// or as an array of exactly six values in the order blobId, objectKey, sha256, sizeBytes, md5, verifiedVia.
// `md5` and `verifiedVia` are none when missing or null, the rest are required; `blobId` in any UUID text form;
// `sizeBytes` a JSON integer within 64 bits.
std::optional<Blob> read_blob(const Json& value);

// A stored blob text (`cloud_attachment_edits.promoted_blob`): one value, white space around it only, no key
// repeated, then `read_blob`. Unreadable local sync data: IO.
CloudResult<Blob> parse_stored_blob(std::string_view text);

// Compact text with the members in the order blobId (lower-case hyphenated), objectKey, sha256, sizeBytes, md5,
// verifiedVia; an absent `md5` or `verifiedVia` is null. The form a promoted blob is stored in.
std::string serialize_blob(const Blob& blob);

// The reply of the storage signing call: the path and query of a signed download address.
struct SignedUrl {
  std::string signed_url;
  bool operator==(const SignedUrl&) const = default;
};

// An object with the text member `signedURL` (unknown keys ignored), or an array holding only that text.
std::optional<SignedUrl> read_signed_url(const Json& value);

// Whether `object_key` is one of the keys the account's uploads of content `sha256` may live under: exactly
// "user/{account id}/attachments/{sha256}" (the account id lower-case hyphenated), or that key, "/" and an
// upload lease id in canonical UUID form (the versioned key of an upload under a lease). A digest that is not
// 64 lower-case hex digits never makes a key canonical.
bool is_canonical_object_key(std::string_view object_key, const UuidBytes& account_id, std::string_view sha256);

// "user/{account id}/attachments/{sha256}", the key itself, with no checks.
std::string canonical_object_key(const UuidBytes& account_id, std::string_view sha256);

}  // namespace tw
