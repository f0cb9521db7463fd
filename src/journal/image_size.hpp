#pragma once
// The pixel size of an attachment image, read from the header of its bytes for the seven accepted types (PNG,
// JPEG, GIF, WebP, BMP, HEIC, AVIF). Only headers are parsed; nothing is decoded, so a damaged image body still
// reports the size its header claims. Callers store both values or neither: anything the reader does not
// understand (another type, a truncated header, a size of zero) gives no size at all, never half of one.
#include <cstdint>
#include <optional>
#include <span>

namespace tw {

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The type is told by `sniff_image_type`; then:
//   PNG:  the IHDR chunk that must come first;
//   JPEG: the first start-of-frame segment, walking the segments before it (none after the scan starts);
//   GIF:  the logical screen;
//   WebP: the first chunk, "VP8 " (key frame), "VP8L" or "VP8X" (canvas);
//   BMP:  the info header (the old 12-byte core header too; a negative height is a top-down bitmap);
//   HEIC and AVIF: the largest "ispe" property under meta/iprp/ipco, so a grid image answers its whole size
//         rather than a tile's or a thumbnail's.
std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes);

}  // namespace tw
