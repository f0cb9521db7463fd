/*
 * Recognises an image format by comparing fixed byte signatures at fixed offsets. The checks run
 * in a set order, and the first match returns a static mime type and extension pair.
 */
#include "core/image_type.hpp"

#include <array>
#include <cstring>

namespace tw {

namespace {

bool starts_with_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  // The length test runs before `memcmp`, so nothing past the buffer is read. For example, offset
  // 8 with a 4-byte magic needs at least 12 bytes.
  return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

}  // namespace

std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> bytes) {
  // Shorter buffers cannot hold even the shortest signature checked below, which is three bytes.
  if (bytes.size() < 3) return std::nullopt;
  if (starts_with_at(bytes, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageType{"image/png", "png"};
  if (starts_with_at(bytes, 0, "\xff\xd8\xff")) return ImageType{"image/jpeg", "jpg"};
  if (starts_with_at(bytes, 0, "GIF87a") || starts_with_at(bytes, 0, "GIF89a")) return ImageType{"image/gif", "gif"};
  if (bytes.size() >= 12 && starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, 8, "WEBP")) {
    return ImageType{"image/webp", "webp"};
  }
  if (bytes.size() >= 27 && starts_with_at(bytes, 0, "BM")) return ImageType{"image/bmp", "bmp"};
  // The brand sits in bytes 8 to 11, after "ftyp" at offset 4. The HEIC brands are tried before
  // the AVIF ones.
  if (bytes.size() >= 12 && starts_with_at(bytes, 4, "ftyp")) {
    static constexpr std::array<std::string_view, 6> heic = {"mif1", "msf1", "heic", "heix", "hevc", "hevx"};
    static constexpr std::array<std::string_view, 2> avif = {"avif", "avis"};
    for (const auto brand : heic) {
      if (starts_with_at(bytes, 8, brand)) return ImageType{"image/heic", "heic"};
    }
    for (const auto brand : avif) {
      if (starts_with_at(bytes, 8, brand)) return ImageType{"image/avif", "avif"};
    }
  }
  return std::nullopt;
}

}  // namespace tw
