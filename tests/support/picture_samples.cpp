/*
 * Makes real encoded pictures with GdkPixbuf and measures decoded ones: a fresh pixbuf is filled
 * with seeded noise and saved through the named saver, and bytes are fed to a loader whose
 * finished pixbuf gives the size.
 */
#include "support/picture_samples.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <random>

namespace tw::test {

std::vector<std::uint8_t> noise_picture(int width, int height, std::string_view format, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, width, height);
  if (pixbuf == nullptr) return {};
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // A fixed seed makes every call with the same arguments yield the same bytes.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * channels; ++x) {
      // With alpha the pixbuf has four channels, and the fourth byte of each pixel is held at half
      // opacity instead of noise.
      const bool alpha_byte = alpha && x % channels == 3;
      pixels[y * stride + x] = static_cast<guchar>(alpha_byte ? 128 : random() & 0xFF);
    }
  }
  gchar* buffer = nullptr;
  gsize length = 0;
  const std::string type(format);
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, type.c_str(), nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return {};
  std::vector<std::uint8_t> bytes(buffer, buffer + length);
  g_free(buffer);
  return bytes;
}

std::optional<PictureSize> decoded_size(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  // The pixbuf belongs to the loader, so only the loader is unreferenced; a failed write or close
  // yields none.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<PictureSize> size;
  if (pixbuf != nullptr) size = PictureSize{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  g_object_unref(loader);
  return size;
}

}  // namespace tw::test
