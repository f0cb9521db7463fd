#pragma once
// Pictures that really decode, made with GdkPixbuf, for the tests of thumbnails: noise, so that a JPEG of them
// stays large, in the size, format and alpha a test chooses; and the pixel size of encoded bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

// `format` is a GdkPixbuf saver name: "png" or "jpeg" (which has no alpha).
std::vector<std::uint8_t> noise_picture(int width, int height, std::string_view format, bool alpha = false);

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The size the bytes decode to; none when they do not decode.
std::optional<PictureSize> decoded_size(std::string_view bytes);

}  // namespace tw::test
