#include "framework/icon.hpp"

#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fw {

std::expected<Icon, std::string> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string why = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
  ok = (gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != FALSE) && ok;
  if (!ok) {
    std::string why = error ? error->message : "the image does not decode";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(why);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) {
    g_object_unref(loader);
    return std::unexpected(std::string("the image does not decode"));
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    return std::unexpected(std::string("the image is not 8-bit RGBA"));
  }
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.resize(std::size_t(icon.width) * icon.height * 4);
  for (std::uint32_t row = 0; row < icon.height; ++row)
    std::memcpy(icon.rgba.data() + std::size_t(row) * icon.width * 4, pixels + std::size_t(row) * stride,
                std::size_t(icon.width) * 4);
  g_object_unref(rgba);
  return icon;
}

}  // namespace fw
