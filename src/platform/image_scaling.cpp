/*
 * scale_image creates a loader for the given MIME type and connects on_size_prepared to it. It
 * then feeds the file in with feed, closes the loader, and turns and re-encodes the resulting
 * pixbuf. A SizeRequest on scale_image's stack is shared by the signal handler and feed. The
 * handler sets too_large, feed stops writing once it is set, and scale_image reports that ahead of
 * any loader error.
 */
#include "platform/image_scaling.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <vector>

namespace tw {

namespace {

// These deleters free GObjects and GErrors on every return path.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// This takes ownership of `error`, which may be null, and uses its message or else the fallback
// text.
IoError decode_error(GError* error, std::string_view fallback) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return IoError::invalid_data(owned ? owned->message : std::string(fallback));
}

struct SizeRequest {
  int max_edge;
  bool too_large = false;
};

// Called once the loader knows the picture's size and before it allocates the pixels: asks for the scaled size,
// or for none at all (which makes the loader stop with an error) when the picture is too large to hold.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* request = static_cast<SizeRequest*>(data);
  // The product is computed in 64 bits. For example, 10000 × 8000 = 80,000,000 exceeds 64 × 1024 ×
  // 1024 = 67,108,864, so that picture is refused before its pixels are allocated.
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > kMaxDecodedPixels) {
    request->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  // With max_edge 256, a 1024 × 512 picture gets min(1, 0.25, 0.5) = 0.25 and becomes 256 × 128. A
  // picture that already fits gets 1.0 and keeps its size.
  const double scale = std::min({1.0, double(request->max_edge) / width, double(request->max_edge) / height});
  if (scale >= 1.0) return;
  // The lower bound of 1 keeps thin pictures visible: 10000 × 10 at 256 scales its height to
  // 0.256, which rounds to 0 and is raised to 1.
  gdk_pixbuf_loader_set_size(loader, std::max(1, int(std::lround(width * scale))),
                             std::max(1, int(std::lround(height * scale))));
}

// Feeds the file to the loader in pieces; false when the loader refused a piece (`error` says why).
IoResult<bool> feed(GdkPixbufLoader* loader, int fd, const SizeRequest& request, GError** error) {
  std::vector<guchar> buffer(256 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread with an explicit offset leaves the descriptor's own file offset untouched.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (got == 0) return true;
    offset += got;
    if (!gdk_pixbuf_loader_write(loader, buffer.data(), static_cast<gsize>(got), error)) return false;
    // The size check runs inside a write call, so this test sees it right after that write
    // returns.
    if (request.too_large) return false;
  }
}

IoResult<ScaledImage> encode(GdkPixbuf* pixbuf) {
  ScaledImage image;
  // Alpha decides the format: PNG keeps transparency, and JPEG is used for everything else.
  image.format = gdk_pixbuf_get_has_alpha(pixbuf) ? ScaledFormat::Png : ScaledFormat::Jpeg;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  const gboolean saved =
      image.format == ScaledFormat::Png
          ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, "compression", "6", nullptr)
          : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "jpeg", &error, "quality", "85", nullptr);
  if (!saved) return io_fail(decode_error(error, "the small picture could not be written"));
  // The bytes are copied out of GLib's buffer before that buffer is freed.
  image.bytes.assign(buffer, length);
  g_free(buffer);
  return image;
}

}  // namespace

std::string_view scaled_format_mime(ScaledFormat format) {
  return format == ScaledFormat::Png ? "image/png" : "image/jpeg";
}

IoResult<ScaledImage> scale_image(int fd, std::string_view mime, int max_edge) {
  GError* error = nullptr;
  const std::string type(mime);
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type(type.c_str(), &error));
  if (!loader) return io_fail(decode_error(error, "no decoder for " + type));

  // A max_edge below 1 is treated as 1.
  SizeRequest request{std::max(1, max_edge)};
  g_signal_connect(loader.get(), "size-prepared", reinterpret_cast<GCallback>(&on_size_prepared), &request);
  GError* write_error = nullptr;
  auto fed = feed(loader.get(), fd, request, &write_error);
  // The loader must be closed whatever happened, or it complains when it is freed.
  GError* close_error = nullptr;
  // This close is needed even after a failed feed.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &close_error);
  std::unique_ptr<GError, ErrorFree> write_owned(write_error);
  std::unique_ptr<GError, ErrorFree> close_owned(close_error);
  // A read error comes first, then the size refusal, then the loader's own message, preferring the
  // write error over the close error.
  if (!fed) return io_fail(std::move(fed.error()));
  if (request.too_large) return io_fail(IoError::invalid_data("the picture is too large to decode"));
  if (!*fed || !closed) {
    GError* reason = write_owned ? write_owned.get() : close_owned.get();
    return io_fail(IoError::invalid_data(reason != nullptr ? reason->message : "the picture does not decode"));
  }

  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return io_fail(IoError::invalid_data("the picture does not decode"));
  // The loader owns `decoded`. The turned copy is a new reference that `turned` releases.
  GObjectPtr<GdkPixbuf> turned(gdk_pixbuf_apply_embedded_orientation(decoded));
  if (!turned) return io_fail(IoError::invalid_data("the picture could not be turned"));
  return encode(turned.get());
}

}  // namespace tw
