// Decodes the embedded front-panel JPEG into a cairo image surface (once per process, through
// the panel store); the one place where the image decoder's implementation is compiled.
#include "editor/photo.h"

#include <climits>
#include <cstdint>

#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace vktgui {

cairo_surface_t* decodePhoto(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT_MAX)) return nullptr;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &n, 3);
  if (px == nullptr) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    stbi_image_free(px);
    return nullptr;
  }
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The surface's native 32-bit pixel on a little-endian machine: blue, green, red, unused.
  for (int y = 0; y < h; ++y) {
    const unsigned char* in = px + static_cast<std::size_t>(y) * w * 3;
    unsigned char* out = dst + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      out[4 * x] = in[3 * x + 2];
      out[4 * x + 1] = in[3 * x + 1];
      out[4 * x + 2] = in[3 * x];
      out[4 * x + 3] = 0xFF;
    }
  }
  cairo_surface_mark_dirty(s);
  stbi_image_free(px);
  return s;
}

}  // namespace vktgui
