#pragma once
// The check that attachment bytes are exactly the content a projection or a local row promises, made before
// bytes are trusted: before an upload, and before a download is installed into the journal.
#include <cstdint>
#include <span>
#include <string_view>

#include "cloud/base/errors.hpp"

namespace tw {

// In order: the expected size lies in 1..52428800 (50 MiB, the journal's limit) and equals the byte count; the bytes' SHA-256 as
// lower-case hex equals `expected_sha256` exactly (an upper-case digest never matches); the bytes are one of the
// accepted image types (`sniff_image_type`) and its MIME type equals `expected_mime` exactly. The result is that
// type's file extension ("png", "jpg", ...), which names an installed file; any failure is
// BLOB_INTEGRITY_FAILED. Nothing else is changed: the caller records the failure.
CloudResult<std::string_view> verify_attachment_bytes(std::span<const std::uint8_t> bytes,
                                                      std::string_view expected_sha256, std::int64_t expected_size,
                                                      std::string_view expected_mime);

}  // namespace tw
