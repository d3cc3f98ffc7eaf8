// Drawing helpers shared by both halves of the panel painter: colour, ink-aligned text, rounded
// rectangles and the toggle switches with their plates, nuts, levers and labels.
#include "editor/draw.h"

#include <algorithm>
#include <cmath>

namespace qmw {

static const double PI = 3.14159265358979323846;

// Each byte is scaled to 0..1: 0xFFD98A gives 1, 217/255 = 0.851 and 138/255 = 0.541.
void rgb(cairo_t* cr, unsigned c, double alpha) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        (c & 0xFF) / 255.0, alpha);
}

// Kept per thread, so recording on one thread collects none of the marks painted on another.
static thread_local std::vector<Ink>* inks = nullptr;

void recordInk(std::vector<Ink>* into) { inks = into; }

// All four corners are mapped because a rotated or skewed transform can make any of them extreme.
// Starting at plus and minus 1e300 lets the first corner set every edge; size and space stay 0.
static Ink deviceBox(cairo_t* cr, InkKind kind, double x0, double y0, double x1, double y1) {
  Ink k{kind, std::string(), 1e300, 1e300, -1e300, -1e300, 0, 0};
  const double cx[4] = {x0, x1, x0, x1}, cy[4] = {y0, y0, y1, y1};
  for (int i = 0; i < 4; ++i) {
    double dx = cx[i], dy = cy[i];
    cairo_user_to_device(cr, &dx, &dy);
    k.x0 = std::min(k.x0, dx);
    k.y0 = std::min(k.y0, dy);
    k.x1 = std::max(k.x1, dx);
    k.y1 = std::max(k.y1, dy);
  }
  return k;
}

void mark(cairo_t* cr, InkKind kind, double x0, double y0, double x1, double y1) {
  if (inks != nullptr) inks->push_back(deviceBox(cr, kind, x0, y0, x1, y1));
}

void face(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_font_options_t* o = cairo_font_options_create();
  // Unhinted metrics keep glyph advances from rounding to whole device pixels.
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, o);
  cairo_font_options_destroy(o);
}

void text(cairo_t* cr, const char* s, double x, double y, double size, bool bold, int align) {
  face(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  double left = x;
  if (align == 1) left = x - e.width / 2;
  if (align == 2) left = x - e.width;
  // The ink is aligned, not the pen origin: moving to left - x_bearing puts the ink's left edge at
  // left.
  cairo_move_to(cr, left - e.x_bearing, y);
  cairo_show_text(cr, s);
  // Texts with no ink width, such as empty or all-space strings, are not recorded.
  if (inks != nullptr && e.width > 0) {
    // y_bearing is negative for ink above the baseline, so y + y_bearing is the ink's top.
    Ink k = deviceBox(cr, TEXT, left, y + e.y_bearing, left + e.width, y + e.y_bearing + e.height);
    // The vector (size, 0) is mapped through the transform and its length is kept: under a uniform
    // scale of 2, size 12 records 24.
    double sx = size, sy = 0;
    cairo_user_to_device_distance(cr, &sx, &sy);
    k.size = std::hypot(sx, sy);
    cairo_text_extents_t sp;
    cairo_text_extents(cr, " ", &sp);
    double ax = sp.x_advance, ay = 0;
    cairo_user_to_device_distance(cr, &ax, &ay);
    k.space = std::hypot(ax, ay);
    k.text = s;
    inks->push_back(k);
  }
  // Showing text leaves a current point; an arc drawn next would start with a line from it.
  cairo_new_path(cr);
}

// Four quarter arcs run clockwise from the top right, and cairo joins consecutive arcs with
// straight edges. The new sub-path keeps the first arc from being joined to an earlier current
// point.
void rrect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, PI / 2, PI);
  cairo_arc(cr, x + r, y + r, r, PI, 3 * PI / 2);
  cairo_close_path(cr);
}

// Plate, nut and bushing, common to both toggle forms.
static void body(cairo_t* cr, double x) {
  // A 38 x 72 plate over y 52..124; fill_preserve keeps the path so the same outline is then
  // stroked.
  mark(cr, PLATE, x - 19, 52, x + 19, 124);
  rrect(cr, x - 19, 52, 38, 72, 6);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 52, 0, 124);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.17, 0.18, 0.20);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.08, 0.085, 0.095);
  cairo_set_source(cr, g);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(g);
  rgb(cr, 0x3E4148);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);

  cairo_new_path(cr);
  // Six corners at radius 13 around (x, 88), from 30 degrees in 60-degree steps, so the flat sides
  // stand vertical.
  for (int k = 0; k < 6; ++k) {
    const double a = (30 + 60 * k) * PI / 180;
    const double px = x + 13 * std::cos(a), py = 88 + 13 * std::sin(a);
    if (k == 0)
      cairo_move_to(cr, px, py);
    else
      cairo_line_to(cr, px, py);
  }
  cairo_close_path(cr);
  g = cairo_pattern_create_linear(x - 13, 75, x + 13, 101);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.9, 0.91);
  cairo_pattern_add_color_stop_rgb(g, 0.5, 0.62, 0.63, 0.65);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.38, 0.39, 0.41);
  cairo_set_source(cr, g);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(g);
  rgb(cr, 0x2B2C30);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  cairo_arc(cr, x, 88, 7.5, 0, 2 * PI);
  rgb(cr, 0x1B1C1F);
  cairo_fill(cr);
}

// The bat handle pointing up (pos 0) or down (pos 1).
static void lever(cairo_t* cr, double x, int pos) {
  // pos 0 puts the tip at 57, above the pivot at 88; any other pos points it down to 119. d shifts
  // the ball's highlight to 1 below the tip centre when up and 3 above it when down.
  const double tip = pos == 0 ? 57 : 119;
  const double d = pos == 0 ? -1 : 1;
  // The shadow, offset right at 35 % black, is filled first so the handle covers their overlap.
  cairo_move_to(cr, x - 2, 88);
  cairo_line_to(cr, x + 6, tip + 3);
  cairo_line_to(cr, x + 12, tip + 3);
  cairo_line_to(cr, x + 5, 88);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  cairo_fill(cr);

  // The handle widens from 7 at the pivot to 11 at the tip.
  cairo_move_to(cr, x - 3.5, 88);
  cairo_line_to(cr, x - 5.5, tip);
  cairo_line_to(cr, x + 5.5, tip);
  cairo_line_to(cr, x + 3.5, 88);
  cairo_close_path(cr);
  cairo_pattern_t* g = cairo_pattern_create_linear(x - 6, 0, x + 6, 0);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.5, 0.51, 0.53);
  cairo_pattern_add_color_stop_rgb(g, 0.45, 0.97, 0.97, 0.98);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.45, 0.46, 0.48);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);

  cairo_arc(cr, x, tip, 7, 0, 2 * PI);
  g = cairo_pattern_create_radial(x - 2, tip - 2 * d - 1, 1, x, tip, 7.5);
  cairo_pattern_add_color_stop_rgb(g, 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(g, 0.6, 0.78, 0.79, 0.81);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.45, 0.46, 0.48);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

static void dot(cairo_t* cr, double x, double y, unsigned c) {
  mark(cr, DOT, x - 2, y - 2, x + 2, y + 2);
  cairo_arc(cr, x, y, 2, 0, 2 * PI);
  rgb(cr, c);
  cairo_fill(cr);
}

// A toggle's sub-label centred at x, baseline 144, in the face of every other caption.
static void subLabel(cairo_t* cr, const char* s, double x) { text(cr, s, x, 144, 12, false, 1); }

static void toggle2(cairo_t* cr, double x, int pos, const char* title,
                    const char* const* labels, const char* sub, bool dim, double subDx) {
  // dim greys the title, labels and sub-label only; the dots always show which position is lit.
  // Body, dots and lever are drawn in that order so the lever lies over the nut.
  rgb(cr, dim ? 0x6A6A68 : 0xDCDEE2);
  text(cr, title, x, 40, 14, true, 1);
  body(cr, x);
  dot(cr, x + 13, 61, pos == 0 ? 0xFFD98A : 0x50535A);
  dot(cr, x + 13, 115, pos == 1 ? 0xFFD98A : 0x50535A);
  lever(cr, x, pos);
  for (int k = 0; k < 2; ++k) {
    rgb(cr, dim ? 0x5A5A58 : (k == pos ? 0xFFD98A : 0x8D919A));
    // Labels stand 24 right of the centre line, 5 below their dot's height; the selected one is
    // bold and amber.
    text(cr, labels[k], x + 24, k == 0 ? 66 : 120, 12.5, k == pos, 0);
  }
  if (sub != nullptr) {
    rgb(cr, dim ? 0x5A5A58 : 0x9A9EA6);
    subLabel(cr, sub, x + subDx);
  }
}

static void toggle3(cairo_t* cr, int pos, const char* const* labels, double subDx) {
  // The dots at 627 and labels at 638 keep toggle2's offsets of 13 and 24 from this fixed centre;
  // labels needs three entries.
  const double x = 614;
  rgb(cr, 0xDCDEE2);
  text(cr, "POT TAPER", x, 40, 14, true, 1);
  body(cr, x);
  static const double DOT_Y[3] = {61, 88, 115};
  static const double LABEL_Y[3] = {66, 93, 120};
  for (int k = 0; k < 3; ++k) dot(cr, 627, DOT_Y[k], k == pos ? 0xFFD98A : 0x50535A);
  if (pos == 0) lever(cr, x, 0);
  if (pos == 2) lever(cr, x, 1);
  // The centre position shows a ball over the bushing instead of a lever. A pos outside 0..2 draws
  // no lever and lights no dot.
  if (pos == 1) {
    cairo_arc(cr, x, 88, 9, 0, 2 * PI);
    cairo_pattern_t* g = cairo_pattern_create_radial(611, 85, 1, 614, 88, 10);
    cairo_pattern_add_color_stop_rgb(g, 0, 1, 1, 1);
    cairo_pattern_add_color_stop_rgb(g, 0.6, 0.75, 0.76, 0.78);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.42, 0.43, 0.45);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
  for (int k = 0; k < 3; ++k) {
    rgb(cr, k == pos ? 0xFFD98A : 0x8D919A);
    text(cr, labels[k], 638, LABEL_Y[k], 12.5, k == pos, 0);
  }
  rgb(cr, 0x9A9EA6);
  subLabel(cr, "volumes, treble, bass", x + subDx);
}

void toggle(cairo_t* cr, double x, double y, int pos, int npos, const char* title,
            const char* const* labels, const char* sub, bool dim, double subDx) {
  // save and restore keep the downward shift from reaching later drawing; any npos other than 3
  // draws the two-way form.
  cairo_save(cr);
  cairo_translate(cr, 0, y);
  if (npos == 3)
    toggle3(cr, pos, labels, subDx);
  else
    toggle2(cr, x, pos, title, labels, sub, dim, subDx);
  cairo_restore(cr);
}

}  // namespace qmw
