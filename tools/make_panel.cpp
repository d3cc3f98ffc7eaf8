// Draws the front-panel picture that the editor embeds (2430 x 358 pixels) and writes it as a
// progressive JPEG. Run by hand when the picture changes; its output is editor/panel.jpg.
//
//   g++ -O2 tools/make_panel.cpp $(pkg-config --cflags --libs cairo) -ljpeg -o make_panel
//   ./make_panel editor/panel.jpg
//
// The editor draws every live element (labels, scale rings, pointers, lamps' glow) over this
// picture from its own tables, so only the hardware is drawn here: plate, vinyl, knob bodies
// seen slightly from below, input jacks, standby switch, pilot jewel, screws and the logo.
#include <cairo.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

static const int W = 2430;
static const int H = 358;
static const double PI = 3.14159265358979323846;

// Knob scale-ring centres and cap pivots, the same numbers the editor's painter uses.
struct Knob {
  double cx, cy, R, px, py;
  int kind;
  double r1, r2;
};
static const Knob KNOBS[9] = {
    {434.8,  166.1, 65.5, 417.1,  156.1, 0, 0,    0},
    {613.7,  167.1, 65.1, 602.2,  156.8, 0, 0,    0},
    {790.7,  167.6, 64.6, 785.3,  157.2, 0, 0,    0},
    {967.6,  168.3, 64.4, 973.4,  161.0, 1, 24.5, 42.7},
    {1145.3, 168.6, 64.5, 1152.1, 157.9, 0, 0,    0},
    {1321.3, 168.6, 64.1, 1334.2, 157.7, 0, 0,    0},
    {1495.9, 169.1, 64.1, 1514.9, 158.0, 0, 0,    0},
    {1666.9, 167.0, 63.3, 1686.0, 161.4, 2, 23.8, 43.6},
    {1839.8, 168.3, 63.5, 1870.6, 156.9, 0, 0,    0},
};

// A small deterministic generator, so the picture is the same on every run.
static uint32_t rngState = 0x1234567u;
static double rnd() {
  rngState = rngState * 1664525u + 1013904223u;
  return (rngState >> 8) / 16777216.0;
}

static void circle(cairo_t* cr, double x, double y, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * PI);
}

static void vinyl(cairo_t* cr, double y0, double y1) {
  cairo_rectangle(cr, 0, y0, W, y1 - y0);
  cairo_set_source_rgb(cr, 0.075, 0.072, 0.07);
  cairo_fill(cr);
  // Embossed grain: short dark and light flecks.
  for (int i = 0; i < 9000; ++i) {
    const double x = rnd() * W, y = y0 + rnd() * (y1 - y0);
    const double g = rnd() < 0.5 ? 0.03 : 0.13;
    cairo_set_source_rgba(cr, g, g, g, 0.55);
    cairo_rectangle(cr, x, y, 2 + 3 * rnd(), 1.5);
    cairo_fill(cr);
  }
}

static void plate(cairo_t* cr) {
  const double y0 = 24, y1 = 334;
  cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.16, 0.165);
  cairo_pattern_add_color_stop_rgb(g, 0.18, 0.105, 0.105, 0.11);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.06, 0.06, 0.065);
  cairo_rectangle(cr, 0, y0, W, y1 - y0);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  // Brushed finish: faint horizontal streaks.
  for (int i = 0; i < 2600; ++i) {
    const double y = y0 + rnd() * (y1 - y0);
    const double x = rnd() * W;
    const double len = 60 + 400 * rnd();
    const double a = 0.025 + 0.035 * rnd();
    cairo_set_source_rgba(cr, 1, 1, 1, rnd() < 0.5 ? a : 0);
    if (rnd() < 0.5) cairo_set_source_rgba(cr, 0, 0, 0, a * 1.6);
    cairo_rectangle(cr, x, y, len, 1);
    cairo_fill(cr);
  }
  // Studio light from the upper left, falling off to the right.
  g = cairo_pattern_create_radial(700, -200, 100, 700, -200, 1900);
  cairo_pattern_add_color_stop_rgba(g, 0, 1, 1, 1, 0.06);
  cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 0, 0.18);
  cairo_rectangle(cr, 0, y0, W, y1 - y0);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  // Piping along both edges of the plate.
  for (double y : {y0, y1 - 3}) {
    g = cairo_pattern_create_linear(0, y, 0, y + 3);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.55, 0.52, 0.45);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.85, 0.82, 0.72);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.35, 0.33, 0.28);
    cairo_rectangle(cr, 0, y, W, 3);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
}

static void screw(cairo_t* cr, double x, double y) {
  cairo_pattern_t* g = cairo_pattern_create_radial(x - 2, y - 2, 0.5, x, y, 7);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.85, 0.85, 0.86);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.3, 0.3, 0.32);
  circle(cr, x, y, 6.5);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgb(cr, 0.12, 0.12, 0.13);
  cairo_set_line_width(cr, 1.6);
  cairo_move_to(cr, x - 4.5, y + 1.5);
  cairo_line_to(cr, x + 4.5, y - 1.5);
  cairo_stroke(cr);
}

// A tall knob seen from slightly below: the shaft foot sits on the ring centre, the cap top on
// the pivot, so the body is the hull swept between the two discs.
static void knob(cairo_t* cr, const Knob& k) {
  const double capR = k.kind == 0 ? 31 : k.r1 + 1;
  const double bodyR = k.kind == 0 ? 33 : k.r2;
  // Contact shadow on the plate.
  cairo_pattern_t* g = cairo_pattern_create_radial(k.cx + 6, k.cy + 10, 10, k.cx + 6, k.cy + 10,
                                                   bodyR + 22);
  cairo_pattern_add_color_stop_rgba(g, 0, 0, 0, 0, 0.75);
  cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 0, 0);
  circle(cr, k.cx + 6, k.cy + 10, bodyR + 22);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);

  // Side wall: discs stepped from the foot to the cap.
  const int steps = 24;
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const double x = k.cx + (k.px - k.cx) * t, y = k.cy + (k.py - k.cy) * t;
    const double r = k.kind == 0 ? bodyR - 2 * t : bodyR;
    g = cairo_pattern_create_linear(x - r, y, x + r, y);
    const double b = k.kind == 0 ? 0.05 : 0.1;
    cairo_pattern_add_color_stop_rgb(g, 0, b, b, b);
    cairo_pattern_add_color_stop_rgb(g, 0.3, b + 0.09, b + 0.09, b + 0.09);
    cairo_pattern_add_color_stop_rgb(g, 1, b * 0.5, b * 0.5, b * 0.5);
    circle(cr, x, y, r);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
  // Knurled grip lines around the side.
  if (k.kind == 0) {
    cairo_set_line_width(cr, 1.2);
    for (int i = 0; i < 48; ++i) {
      const double a = 2 * PI * i / 48;
      if (std::sin(a) > 0.2 && std::cos(a) < 0.2) continue;
      cairo_set_source_rgba(cr, 0.2, 0.2, 0.2, 0.5);
      cairo_move_to(cr, k.cx + bodyR * std::cos(a), k.cy + bodyR * std::sin(a));
      cairo_line_to(cr, k.px + (bodyR - 2) * std::cos(a), k.py + (bodyR - 2) * std::sin(a));
      cairo_stroke(cr);
    }
  } else {
    // The skirt's top face, with a satin metal finish.
    g = cairo_pattern_create_radial(k.px - 12, k.py - 14, 4, k.px, k.py, k.r2);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.42, 0.42, 0.43);
    cairo_pattern_add_color_stop_rgb(g, 0.7, 0.2, 0.2, 0.21);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.1, 0.11);
    circle(cr, k.px, k.py, k.r2);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
    cairo_set_line_width(cr, 1.5);
    circle(cr, k.px, k.py, k.r2 - 0.8);
    cairo_stroke(cr);
    // A raised cap in the middle of the skirt.
    for (int i = 0; i <= 8; ++i) {
      const double t = i / 8.0;
      circle(cr, k.px - 1 * t, k.py - 2 * t, capR);
      cairo_set_source_rgb(cr, 0.04 + 0.03 * t, 0.04 + 0.03 * t, 0.045 + 0.03 * t);
      cairo_fill(cr);
    }
  }
  // The cap's top face: black, glossy towards the light.
  const double tx = k.kind == 0 ? k.px : k.px - 1, ty = k.kind == 0 ? k.py : k.py - 2;
  g = cairo_pattern_create_radial(tx - capR * 0.4, ty - capR * 0.45, 2, tx, ty, capR);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.34, 0.34, 0.35);
  cairo_pattern_add_color_stop_rgb(g, 0.35, 0.12, 0.12, 0.125);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.035, 0.035, 0.04);
  circle(cr, tx, ty, capR);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.12);
  cairo_set_line_width(cr, 1.2);
  cairo_new_path(cr);
  cairo_arc(cr, tx, ty, capR - 1, PI * 1.05, PI * 1.7);
  cairo_stroke(cr);
}

static void jack(cairo_t* cr, double x, double y) {
  // Hex nut, then the threaded bush and the socket.
  cairo_new_path(cr);
  for (int i = 0; i < 6; ++i) {
    const double a = PI / 6 + i * PI / 3;
    cairo_line_to(cr, x + 30 * std::cos(a), y + 30 * std::sin(a));
  }
  cairo_close_path(cr);
  cairo_pattern_t* g = cairo_pattern_create_linear(x - 30, y - 30, x + 30, y + 30);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.88, 0.88, 0.9);
  cairo_pattern_add_color_stop_rgb(g, 0.5, 0.5, 0.5, 0.52);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.22, 0.22, 0.24);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  g = cairo_pattern_create_radial(x - 5, y - 5, 2, x, y, 20);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.95, 0.95, 0.96);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.35, 0.35, 0.37);
  circle(cr, x, y, 19);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  circle(cr, x, y, 11.5);
  cairo_set_source_rgb(cr, 0.02, 0.02, 0.02);
  cairo_fill(cr);
  circle(cr, x + 1.5, y + 1.5, 6);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_fill(cr);
}

static void jewel(cairo_t* cr, double x, double y, double r) {
  cairo_pattern_t* g = cairo_pattern_create_radial(x - r * 0.3, y - r * 0.3, 1, x, y, r * 1.35);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.95, 0.95, 0.96);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.3, 0.3, 0.32);
  circle(cr, x, y, r * 1.35);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  // Faceted lens: alternating dark and lighter red wedges.
  for (int i = 0; i < 12; ++i) {
    const double a0 = 2 * PI * i / 12, a1 = 2 * PI * (i + 1) / 12;
    cairo_move_to(cr, x, y);
    cairo_arc(cr, x, y, r, a0, a1);
    cairo_close_path(cr);
    const double v = (i % 2 == 0) ? 0.42 : 0.3;
    cairo_set_source_rgb(cr, v, 0.05, 0.04);
    cairo_fill(cr);
  }
  circle(cr, x - r * 0.3, y - r * 0.35, r * 0.18);
  cairo_set_source_rgba(cr, 1, 0.9, 0.85, 0.5);
  cairo_fill(cr);
}

// The square pilot lens under the POWER label, in a chrome frame.
static void pilot(cairo_t* cr, double x, double y, double w, double h) {
  cairo_pattern_t* g = cairo_pattern_create_linear(x, y, x + w, y + h);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.92, 0.92, 0.94);
  cairo_pattern_add_color_stop_rgb(g, 0.5, 0.45, 0.45, 0.47);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.25, 0.25, 0.27);
  cairo_rectangle(cr, x, y, w, h);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  const double m = 7;
  g = cairo_pattern_create_radial(x + w / 2, y + h / 2, 4, x + w / 2, y + h / 2, w * 0.7);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.55, 0.1, 0.06);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.22, 0.03, 0.02);
  cairo_rectangle(cr, x + m, y + m, w - 2 * m, h - 2 * m);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  // Prism ridges across the lens.
  cairo_set_line_width(cr, 1);
  for (double yy = y + m + 4; yy < y + h - m; yy += 6) {
    cairo_set_source_rgba(cr, 1, 0.5, 0.4, 0.12);
    cairo_move_to(cr, x + m, yy);
    cairo_line_to(cr, x + w - m, yy);
    cairo_stroke(cr);
  }
}

static void toggleSwitch(cairo_t* cr, double x, double y) {
  cairo_pattern_t* g = cairo_pattern_create_radial(x - 6, y - 6, 2, x, y, 24);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.9, 0.92);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.3, 0.3, 0.32);
  circle(cr, x, y, 22);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  circle(cr, x, y, 10);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.11);
  cairo_fill(cr);
  // Bat handle pointing up (standing by), seen from below.
  cairo_move_to(cr, x - 5, y);
  cairo_line_to(cr, x - 7, y - 44);
  cairo_line_to(cr, x + 7, y - 44);
  cairo_line_to(cr, x + 5, y);
  cairo_close_path(cr);
  g = cairo_pattern_create_linear(x - 8, 0, x + 8, 0);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.45, 0.45, 0.47);
  cairo_pattern_add_color_stop_rgb(g, 0.4, 0.97, 0.97, 0.98);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.4, 0.4, 0.42);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  g = cairo_pattern_create_radial(x - 3, y - 47, 1, x, y - 44, 10);
  cairo_pattern_add_color_stop_rgb(g, 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.4, 0.4, 0.42);
  circle(cr, x, y - 44, 9);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

static void logo(cairo_t* cr) {
  cairo_select_font_face(cr, "Serif", CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 48);
  cairo_text_extents_t e;
  cairo_text_extents(cr, "Tarvel", &e);
  const double x = 2330 - e.width / 2 - e.x_bearing, y = 186;
  cairo_move_to(cr, x + 3, y + 4);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_show_text(cr, "Tarvel");
  cairo_pattern_t* g = cairo_pattern_create_linear(0, y - 60, 0, y + 10);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.98, 0.94, 0.8);
  cairo_pattern_add_color_stop_rgb(g, 0.55, 0.78, 0.68, 0.45);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.55, 0.46, 0.28);
  cairo_move_to(cr, x, y);
  cairo_set_source(cr, g);
  cairo_show_text(cr, "Tarvel");
  cairo_pattern_destroy(g);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 20);
  cairo_text_extents(cr, "VKT 50", &e);
  cairo_move_to(cr, 2330 - e.width / 2 - e.x_bearing, 222);
  cairo_set_source_rgb(cr, 0.7, 0.68, 0.62);
  cairo_show_text(cr, "VKT 50");
}

static bool writeJpeg(const char* path, cairo_surface_t* s) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = W;
  c.image_height = H;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 82, TRUE);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::vector<unsigned char> row(3 * W);
  for (int y = 0; y < H; ++y) {
    const uint32_t* px = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < W; ++x) {
      row[3 * x] = (px[x] >> 16) & 0xFF;
      row[3 * x + 1] = (px[x] >> 8) & 0xFF;
      row[3 * x + 2] = px[x] & 0xFF;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s out.jpg [out.png]\n", argv[0]);
    return 2;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(s);
  vinyl(cr, 0, H);
  plate(cr);
  for (double x : {14.0, 2416.0})
    for (double y : {40.0, 318.0}) screw(cr, x, y);
  jack(cr, 116, 218);
  jack(cr, 272, 218);
  jewel(cr, 313.8, 62.9, 11);
  for (const Knob& k : KNOBS) knob(cr, k);
  toggleSwitch(cr, 2002, 196);
  pilot(cr, 2113, 129, 99, 92);
  logo(cr);
  cairo_destroy(cr);
  if (argc > 2) cairo_surface_write_to_png(s, argv[2]);
  const bool ok = writeJpeg(argv[1], s);
  cairo_surface_destroy(s);
  return ok ? 0 : 1;
}
