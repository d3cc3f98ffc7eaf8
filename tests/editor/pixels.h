#pragma once
// Reading back what cairo drew: pixels of an image surface as colours, and the extent of the
// pixels that differ from a background.
#include <cairo.h>

#include <cstdint>
#include <cstdlib>

namespace xtest {

struct Rgb {
  int r, g, b;
};

inline Rgb pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(d + y * stride)[x];
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>(v & 0xFF)};
}

inline Rgb hex(unsigned c) {
  return {static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF),
          static_cast<int>(c & 0xFF)};
}

// Largest channel difference.
inline int diff(Rgb a, Rgb b) {
  int d = std::abs(a.r - b.r);
  if (std::abs(a.g - b.g) > d) d = std::abs(a.g - b.g);
  if (std::abs(a.b - b.b) > d) d = std::abs(a.b - b.b);
  return d;
}

inline bool near(Rgb a, unsigned c, int tol = 3) { return diff(a, hex(c)) <= tol; }

// Bounding box of the pixels in [x0, x1) x [y0, y1) that differ from bg by more than tol;
// false when there are none.
inline bool inkBox(cairo_surface_t* s, int x0, int y0, int x1, int y1, unsigned bg, int tol,
                   int& left, int& top, int& right, int& bottom) {
  left = top = 1 << 30;
  right = bottom = -1;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      if (diff(pixel(s, x, y), hex(bg)) <= tol) continue;
      if (x < left) left = x;
      if (x > right) right = x;
      if (y < top) top = y;
      if (y > bottom) bottom = y;
    }
  return right >= 0;
}

// Number of pixels in the box within tol of colour c.
inline int countNear(cairo_surface_t* s, int x0, int y0, int x1, int y1, unsigned c, int tol = 3) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (near(pixel(s, x, y), c, tol)) ++n;
  return n;
}

}  // namespace xtest
