#pragma once
// The image type of a buffer, told from its leading bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tw {

struct ImageType {
  std::string_view mime;       // "image/png"
  std::string_view extension;  // "png"
  bool operator==(const ImageType&) const = default;
};

// PNG, JPEG, GIF, WebP, BMP (at least 27 bytes), then HEIC or AVIF by the ISO-BMFF brand; the first match wins.
std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> bytes);

}  // namespace tw
