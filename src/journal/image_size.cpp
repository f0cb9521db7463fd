#include "journal/image_size.hpp"

#include <cstddef>
#include <string_view>

#include "core/image_type.hpp"

namespace tw {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Bounds-checked little readers: every one answers nothing when the field runs past the end.
std::optional<std::uint32_t> be16(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]);
}
std::optional<std::uint32_t> be32(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}
std::optional<std::uint64_t> be64(Bytes b, std::size_t at) {
  const auto high = be32(b, at);
  const auto low = be32(b, at + 4);
  if (!high || !low) return std::nullopt;
  return static_cast<std::uint64_t>(*high) << 32 | *low;
}
std::optional<std::uint32_t> le16(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::optional<std::uint32_t> le24(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 3) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16;
}
std::optional<std::uint32_t> le32(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool tag_at(Bytes b, std::size_t at, std::string_view tag) {
  if (at > b.size() || b.size() - at < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (b[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
  }
  return true;
}

std::optional<ImageSize> size_of(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  return ImageSize{static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height)};
}

std::optional<ImageSize> png_size(Bytes b) {
  if (!tag_at(b, 12, "IHDR")) return std::nullopt;
  return size_of(be32(b, 16), be32(b, 20));
}

// Start-of-frame markers carry the size: C0 to CF except DHT (C4), JPG (C8) and DAC (CC).
bool is_start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<ImageSize> jpeg_size(Bytes b) {
  std::size_t at = 2;  // after SOI
  while (at < b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t marker = b[at++];
    // Markers without a length: TEM, the restart markers and a repeated SOI.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The scan (or the end) came before any frame header.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const auto length = be16(b, at);
    if (!length || *length < 2) return std::nullopt;
    if (is_start_of_frame(marker)) {
      // length (2), sample precision (1), number of lines (2), samples per line (2)
      if (*length < 7) return std::nullopt;
      const auto height = be16(b, at + 3);
      const auto width = be16(b, at + 5);
      return size_of(width, height);
    }
    at += *length;
  }
  return std::nullopt;
}

std::optional<ImageSize> gif_size(Bytes b) { return size_of(le16(b, 6), le16(b, 8)); }

std::optional<ImageSize> webp_size(Bytes b) {
  if (tag_at(b, 12, "VP8 ")) {
    // Frame tag (3 bytes) then the key frame's start code; the top two bits of each size are the scale.
    if (!tag_at(b, 23, "\x9D\x01\x2A")) return std::nullopt;
    const auto width = le16(b, 26);
    const auto height = le16(b, 28);
    if (!width || !height) return std::nullopt;
    return size_of(*width & 0x3FFF, *height & 0x3FFF);
  }
  if (tag_at(b, 12, "VP8L")) {
    if (b.size() <= 20 || b[20] != 0x2F) return std::nullopt;
    const auto bits = le32(b, 21);
    if (!bits) return std::nullopt;
    return size_of((*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1);
  }
  if (tag_at(b, 12, "VP8X")) {
    // Flags (4 bytes), then the canvas size minus one in 24 bits each.
    const auto width = le24(b, 24);
    const auto height = le24(b, 27);
    if (!width || !height) return std::nullopt;
    return size_of(*width + 1, *height + 1);
  }
  return std::nullopt;
}

std::optional<ImageSize> bmp_size(Bytes b) {
  const auto header = le32(b, 14);
  if (!header) return std::nullopt;
  if (*header == 12) return size_of(le16(b, 18), le16(b, 20));  // BITMAPCOREHEADER: unsigned 16-bit sizes
  if (*header < 16) return std::nullopt;
  const auto width = le32(b, 18);
  const auto height = le32(b, 22);
  if (!width || !height) return std::nullopt;
  const auto signed_width = static_cast<std::int32_t>(*width);
  const auto signed_height = static_cast<std::int32_t>(*height);
  if (signed_width <= 0 || signed_height == 0 || *height == 0x80000000u) return std::nullopt;
  const std::int64_t rows = signed_height < 0 ? -static_cast<std::int64_t>(signed_height) : signed_height;
  return ImageSize{signed_width, rows};
}

// One ISO base media box: where its content starts and ends.
struct Box {
  std::size_t content = 0;
  std::size_t end = 0;
};

// The first box of `type` among the boxes that fill [begin, end).
std::optional<Box> find_box(Bytes b, std::size_t begin, std::size_t end, std::string_view type) {
  std::size_t at = begin;
  while (at < end && end - at >= 8) {
    const auto size32 = be32(b, at);
    if (!size32) return std::nullopt;
    std::size_t header = 8;
    std::uint64_t size = *size32;
    if (size == 1) {
      const auto large = be64(b, at + 8);
      if (!large) return std::nullopt;
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = end - at;  // runs to the end of its parent
    }
    if (size < header || size > end - at) return std::nullopt;
    const std::size_t box_end = at + static_cast<std::size_t>(size);
    if (tag_at(b, at + 4, type)) return Box{at + header, box_end};
    at = box_end;
  }
  return std::nullopt;
}

std::optional<ImageSize> heif_size(Bytes b) {
  const auto meta = find_box(b, 0, b.size(), "meta");
  if (!meta || meta->end - meta->content < 4) return std::nullopt;
  const auto iprp = find_box(b, meta->content + 4, meta->end, "iprp");  // after the full box's version and flags
  if (!iprp) return std::nullopt;
  const auto ipco = find_box(b, iprp->content, iprp->end, "ipco");
  if (!ipco) return std::nullopt;
  std::optional<ImageSize> largest;
  std::size_t at = ipco->content;
  while (auto ispe = find_box(b, at, ipco->end, "ispe")) {
    // version and flags (4 bytes), image width, image height
    if (auto size = size_of(be32(b, ispe->content + 4), be32(b, ispe->content + 8))) {
      // Areas in unsigned 64 bits: two 32-bit sides always fit, where a signed product could overflow.
      const auto area = [](const ImageSize& s) {
        return static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height);
      };
      if (ispe->content + 12 <= ispe->end && (!largest || area(*size) > area(*largest))) {
        largest = size;
      }
    }
    at = ispe->end;
  }
  return largest;
}

}  // namespace

std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes) {
  const auto type = sniff_image_type(bytes);
  if (!type) return std::nullopt;
  const std::string_view ext = type->extension;
  if (ext == "png") return png_size(bytes);
  if (ext == "jpg") return jpeg_size(bytes);
  if (ext == "gif") return gif_size(bytes);
  if (ext == "webp") return webp_size(bytes);
  if (ext == "bmp") return bmp_size(bytes);
  if (ext == "heic" || ext == "avif") return heif_size(bytes);
  return std::nullopt;
}

}  // namespace tw
