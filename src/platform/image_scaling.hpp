#pragma once
// Small copies of pictures, for the places that show many of them at once.
//
// A picture is decoded by GdkPixbuf with the loader registered for its MIME type only (a file that claims to be
// a PNG is never handed to some other format's decoder because of what its bytes look like), scaled while it is
// decoded where the format allows (JPEG decodes straight at a fraction of its size), turned the way its EXIF
// orientation says (the web view shows the original turned the same way) and written out again: JPEG for an
// opaque picture, PNG for one with an alpha channel. A picture is never enlarged.
//
// Thread-safe: every call has its own loader; nothing is shared between calls.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace tw {

// A picture of more pixels than this is not decoded at all: formats without scaled decoding hold the whole
// picture in memory (4 bytes a pixel) before it is scaled.
inline constexpr std::int64_t kMaxDecodedPixels = 64LL * 1024 * 1024;

enum class ScaledFormat { Jpeg, Png };

struct ScaledImage {
  std::string bytes;
  ScaledFormat format = ScaledFormat::Jpeg;
  int width = 0;
  int height = 0;
};

// "image/jpeg" or "image/png".
std::string_view scaled_format_mime(ScaledFormat format);

// Decodes the whole file behind `fd` (read with pread from offset 0, so the descriptor's own offset stays where
// it is) as `mime` and scales it to fit within `max_edge` by `max_edge` pixels. InvalidData when no loader takes
// the type, the bytes do not decode, or the picture has more than kMaxDecodedPixels; the read's own errors as
// they come.
IoResult<ScaledImage> scale_image(int fd, std::string_view mime, int max_edge);

}  // namespace tw
