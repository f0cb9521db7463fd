/*
 * Checks attachment bytes against the size, SHA-256 and MIME type that a record promises, running
 * the cheapest test first. It returns the sniffed type's file extension, and every failure maps to
 * BlobIntegrityFailed.
 */
#include "cloud/wire/attachment_content.hpp"

#include "core/image_type.hpp"
#include "core/sha256.hpp"
#include "journal/attachment_files.hpp"

namespace tw {

CloudResult<std::string_view> verify_attachment_bytes(std::span<const std::uint8_t> bytes,
                                                      std::string_view expected_sha256, std::int64_t expected_size,
                                                      std::string_view expected_mime) {
  const auto failed = [] { return cloud_fail(CloudErrorCode::BlobIntegrityFailed); };
  // The cast runs before the sign test, but `||` short-circuits. A zero or negative size never
  // reaches the comparisons, so its wrapped unsigned value never matters.
  const auto size = static_cast<std::uint64_t>(expected_size);
  if (expected_size <= 0 || size > kMaxAttachmentBytes || size != bytes.size()) return failed();
  // Hashing runs only after the size matched, so at most kMaxAttachmentBytes bytes are hashed.
  if (sha256_hex(bytes) != expected_sha256) return failed();
  const auto type = sniff_image_type(bytes);
  // A sniffed type can still fail when its MIME text differs from the promised one, for example a
  // PNG promised as "image/jpeg".
  if (!type || type->mime != expected_mime) return failed();
  return type->extension;
}

}  // namespace tw
