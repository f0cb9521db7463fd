#pragma once
// Tiny images built byte by byte: just the headers the sniffer and the size reader look at, with the pixel
// size a test chooses. None of them would decode; they do not need to.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tw::test {

using ImageBytes = std::vector<std::uint8_t>;

inline void put(ImageBytes& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}
inline void put(ImageBytes& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}
inline void put_be16(ImageBytes& out, std::uint32_t v) { put(out, {int(v >> 8 & 0xFF), int(v & 0xFF)}); }
inline void put_be32(ImageBytes& out, std::uint32_t v) {
  put(out, {int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
inline void put_le16(ImageBytes& out, std::uint32_t v) { put(out, {int(v & 0xFF), int(v >> 8 & 0xFF)}); }
inline void put_le24(ImageBytes& out, std::uint32_t v) {
  put(out, {int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF)});
}
inline void put_le32(ImageBytes& out, std::uint32_t v) {
  put(out, {int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

inline ImageBytes png_image(std::uint32_t width, std::uint32_t height) {
  ImageBytes out;
  put(out, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  put_be32(out, 13);
  put(out, "IHDR");
  put_be32(out, width);
  put_be32(out, height);
  put(out, {8, 6, 0, 0, 0});  // depth, colour type, compression, filter, interlace
  put_be32(out, 0);           // CRC (not checked)
  return out;
}

// SOI, an APP0 segment, a DQT segment with fill bytes before its marker, then the baseline frame header.
inline ImageBytes jpeg_image(std::uint32_t width, std::uint32_t height) {
  ImageBytes out;
  put(out, {0xFF, 0xD8});
  put(out, {0xFF, 0xE0});
  put_be16(out, 16);
  put(out, "JFIF");
  put(out, {0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  put(out, {0xFF, 0xFF, 0xFF, 0xDB});
  put_be16(out, 67);
  out.insert(out.end(), 65, 0x01);
  put(out, {0xFF, 0xC0});
  put_be16(out, 17);
  put(out, {8});
  put_be16(out, height);
  put_be16(out, width);
  put(out, {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  put(out, {0xFF, 0xD9});
  return out;
}

inline ImageBytes gif_image(std::uint32_t width, std::uint32_t height) {
  ImageBytes out;
  put(out, "GIF89a");
  put_le16(out, width);
  put_le16(out, height);
  put(out, {0, 0, 0, 0x3B});
  return out;
}

// A BITMAPINFOHEADER bitmap; a negative height is a top-down one.
inline ImageBytes bmp_image(std::int32_t width, std::int32_t height) {
  ImageBytes out;
  put(out, "BM");
  put_le32(out, 54);  // file size
  put_le32(out, 0);   // reserved
  put_le32(out, 54);  // pixel data offset
  put_le32(out, 40);  // info header size
  put_le32(out, static_cast<std::uint32_t>(width));
  put_le32(out, static_cast<std::uint32_t>(height));
  put_le16(out, 1);
  put_le16(out, 24);
  out.insert(out.end(), 24, 0);
  return out;
}

inline ImageBytes riff_webp(std::string_view chunk, const ImageBytes& payload) {
  ImageBytes out;
  put(out, "RIFF");
  put_le32(out, static_cast<std::uint32_t>(12 + payload.size()));
  put(out, "WEBP");
  put(out, chunk);
  put_le32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Lossy: a key frame whose size fields also carry scaling bits, which are not part of the size.
inline ImageBytes webp_vp8_image(std::uint32_t width, std::uint32_t height) {
  ImageBytes payload;
  put(payload, {0x30, 0x01, 0x00, 0x9D, 0x01, 0x2A});
  put_le16(payload, width | 0x4000);
  put_le16(payload, height | 0x8000);
  put(payload, {0, 0});
  return riff_webp("VP8 ", payload);
}

inline ImageBytes webp_vp8l_image(std::uint32_t width, std::uint32_t height) {
  ImageBytes payload;
  put(payload, {0x2F});
  put_le32(payload, (width - 1) | (height - 1) << 14);
  put(payload, {0});
  return riff_webp("VP8L", payload);
}

inline ImageBytes webp_vp8x_image(std::uint32_t width, std::uint32_t height) {
  ImageBytes payload;
  put_le32(payload, 0x10);  // flags: alpha
  put_le24(payload, width - 1);
  put_le24(payload, height - 1);
  return riff_webp("VP8X", payload);
}

inline ImageBytes iso_box(std::string_view type, const ImageBytes& content) {
  ImageBytes out;
  put_be32(out, static_cast<std::uint32_t>(8 + content.size()));
  put(out, type);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline ImageBytes ispe_box(std::uint32_t width, std::uint32_t height) {
  ImageBytes content;
  put_be32(content, 0);  // version and flags
  put_be32(content, width);
  put_be32(content, height);
  return iso_box("ispe", content);
}

// An ISO base media file of `brand` ("heic", "avif", ...) whose property container holds a thumbnail-sized
// ispe before the image's own.
inline ImageBytes heif_image(std::string_view brand, std::uint32_t width, std::uint32_t height) {
  ImageBytes ftyp;
  put(ftyp, brand);
  put_be32(ftyp, 0);
  put(ftyp, "mif1");
  ImageBytes hdlr;
  put_be32(hdlr, 0);
  put_be32(hdlr, 0);
  put(hdlr, "pict");
  hdlr.insert(hdlr.end(), 13, 0);
  ImageBytes ipco = iso_box("colr", ImageBytes{'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0});
  const ImageBytes thumb = ispe_box(16, 12);
  const ImageBytes main = ispe_box(width, height);
  ipco.insert(ipco.end(), thumb.begin(), thumb.end());
  ipco.insert(ipco.end(), main.begin(), main.end());
  ImageBytes meta;
  put_be32(meta, 0);  // version and flags
  const ImageBytes hdlr_box = iso_box("hdlr", hdlr);
  meta.insert(meta.end(), hdlr_box.begin(), hdlr_box.end());
  const ImageBytes iprp = iso_box("iprp", iso_box("ipco", ipco));
  meta.insert(meta.end(), iprp.begin(), iprp.end());
  ImageBytes out = iso_box("ftyp", ftyp);
  const ImageBytes meta_box = iso_box("meta", meta);
  out.insert(out.end(), meta_box.begin(), meta_box.end());
  return out;
}

}  // namespace tw::test
