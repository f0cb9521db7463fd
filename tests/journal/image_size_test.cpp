// The image-size reader over headers built byte by byte: every type and WebP flavour, the layouts that need a
// walk (JPEG segments before the frame, HEIF boxes), and the inputs that must give no size at all.
#include "journal/image_size.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/image_samples.hpp"

namespace tw {
namespace {

using namespace tw::test;

TEST(ImageSize, ReadsEveryTypeFromItsHeader) {
  struct Case {
    const char* name;
    ImageBytes bytes;
    ImageSize size;
  };
  const Case cases[] = {
      {"png", png_image(640, 480), {640, 480}},
      {"png, 32-bit sizes", png_image(70000, 3), {70000, 3}},
      {"jpeg, frame after APP0 and DQT", jpeg_image(1024, 768), {1024, 768}},
      {"gif", gif_image(300, 2), {300, 2}},
      {"bmp", bmp_image(7, 5), {7, 5}},
      {"bmp, top-down", bmp_image(7, -5), {7, 5}},
      {"webp VP8, scale bits ignored", webp_vp8_image(800, 600), {800, 600}},
      {"webp VP8L", webp_vp8l_image(16383, 1), {16383, 1}},
      {"webp VP8X", webp_vp8x_image(5000, 3000), {5000, 3000}},
      {"heic, the largest ispe", heif_image("heic", 4032, 3024), {4032, 3024}},
      {"avif", heif_image("avif", 64, 48), {64, 48}},
      // The area of two 32-bit sides overflows a signed 64-bit product (and was then missed).
      {"heic, the largest ispe with 32-bit sides", heif_image("heic", 0xFFFFFFFF, 0xFFFFFFFF),
       {0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_image_size(c.bytes), std::optional<ImageSize>(c.size));
  }
}

TEST(ImageSize, GivesNothingItCannotRead) {
  ImageBytes core_bmp = bmp_image(1, 1);
  core_bmp[14] = 12;  // an old core header: 16-bit sizes at 18 and 20
  core_bmp[18] = 9;
  core_bmp[19] = 0;
  core_bmp[20] = 4;
  core_bmp[21] = 0;
  EXPECT_EQ(read_image_size(core_bmp), std::optional<ImageSize>(ImageSize{9, 4}));

  ImageBytes scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
  ImageBytes truncated_jpeg = jpeg_image(10, 10);
  truncated_jpeg.resize(truncated_jpeg.size() - 14);  // cut before the width
  ImageBytes png_without_ihdr = png_image(1, 1);
  png_without_ihdr[12] = 'X';
  ImageBytes text;
  put(text, "just some text, no image here");
  ImageBytes webp_unknown_chunk = riff_webp("ALPH", ImageBytes(10, 0));
  ImageBytes heif_without_meta = iso_box("ftyp", ImageBytes{'h', 'e', 'i', 'c', 0, 0, 0, 0});
  const ImageBytes nothing[] = {
      png_image(0, 10),  jpeg_image(10, 0), gif_image(0, 0),    bmp_image(0, 5),  scan_first,
      truncated_jpeg,    png_without_ihdr,  text,               webp_unknown_chunk, heif_without_meta,
      ImageBytes{0xFF, 0xD8, 0xFF},
  };
  for (std::size_t i = 0; i < std::size(nothing); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_image_size(nothing[i]), std::nullopt);
  }
}

}  // namespace
}  // namespace tw
