// The panel painter: the photograph band with its live labels, lamps and knob pointers over the
// embedded front-panel picture, then the lower panel with its controls, meters and response plot,
// drawn as parts that are painted anew only when what they show changed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "editor/curve_worker.h"
#include "editor/draw.h"
#include "editor/gui.h"
#include "editor/panel_store.h"
#include "editor/panel_worker.h"

namespace vktgui {

static const double PI = 3.14159265358979323846;
static const double DEG = PI / 180;

// Knob value 0..10 as an angle from straight up, clockwise, in radians.
static double knobAngle(double v) { return (30 * v - 150) * DEG; }

static void fillRect(cairo_t* cr, double x, double y, double w, double h, unsigned c) {
  cairo_rectangle(cr, x, y, w, h);
  qmw::rgb(cr, c);
  cairo_fill(cr);
}

static void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

cairo_surface_t* buildPanel(cairo_surface_t* photo, double s) {
  const int cw = static_cast<int>(std::ceil(2430 * s));
  const int ch = static_cast<int>(std::ceil(358 * s));
  cairo_surface_t* cache = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cw, ch);
  cairo_t* cr = cairo_create(cache);
  cairo_scale(cr, s, s);
  cairo_rectangle(cr, 0, 0, 2430, 358);
  // Without a decoded picture the band is painted plain rather than left undefined.
  if (photo != nullptr) {
    PhotoUse use;
    cairo_set_source_surface(cr, photo, 0, 0);
    cairo_fill(cr);
    // The pattern holds the photograph until it is replaced.
    qmw::rgb(cr, 0xD3D2CC);
  } else {
    qmw::rgb(cr, 0x141414);
    cairo_fill(cr);
  }

  qmw::rgb(cr, 0xD3D2CC);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  static const char* const NUMERALS[6] = {"0", "2", "4", "6", "8", "10"};
  for (const KnobGeo& k : KG) {
    const double R = k.R;
    cairo_set_line_width(cr, 0.219 * R);
    // The round caps reach past the arc ends; shortening each end by half the line width in
    // angle keeps the printed segment length.
    const double hcap = 0.5 * 0.219 * R / (0.9935 * R);
    for (int j = 0; j < 5; ++j) {
      const double th = (-120 + 60 * j) * DEG;
      const double a0 = th - 0.32288591161895097 + hcap - PI / 2;
      const double a1 = th + 0.32288591161895097 - hcap - PI / 2;
      cairo_new_sub_path(cr);
      cairo_arc(cr, k.cx, k.cy, 0.9935 * R, a0, a1);
      cairo_stroke(cr);
    }
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 0.205 * R / 0.72);
    for (int j = 0; j < 6; ++j) {
      const double th = knobAngle(2.0 * j);
      cairo_save(cr);
      cairo_translate(cr, k.cx + 0.9915 * R * std::sin(th), k.cy - 0.9915 * R * std::cos(th));
      cairo_rotate(cr, th);
      cairo_text_extents_t e;
      cairo_text_extents(cr, NUMERALS[j], &e);
      cairo_move_to(cr, -e.width / 2 - e.x_bearing, 0.1025 * R);
      cairo_show_text(cr, NUMERALS[j]);
      cairo_new_path(cr);
      cairo_restore(cr);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(cache);
  return cache;
}

// A label stretched to fill its box, its baseline on the box's bottom edge.
static void stretchedLabel(cairo_t* cr, const Label& l) {
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, l.h / 0.72);
  cairo_text_extents_t e;
  cairo_text_extents(cr, l.text, &e);
  if (!(e.width > 0)) return;
  cairo_save(cr);
  cairo_translate(cr, l.x, l.y + l.h);
  cairo_scale(cr, l.w / e.width, 1);
  cairo_move_to(cr, -e.x_bearing, 0);
  cairo_show_text(cr, l.text);
  cairo_new_path(cr);
  cairo_restore(cr);
}

// Length of a drive-meter bar and its colour.
static double meterBar(double m, unsigned& colour) {
  if (!std::isfinite(m) || m < 0) m = 0;
  if (m > 2) {
    colour = 0xFF3B2A;
    return 74;
  }
  colour = m < 0.7 ? 0x3EC25A : (m < 1 ? 0xE8B23C : 0xFF3B2A);
  return std::min(74.0, 74 * std::log10(1 + 4.5 * m));
}

namespace {

// The coordinate spaces of the editor: window pixels, photograph pixels, and the lower panel's
// units for its control strip, valve band and plot.
enum Space { WIN, PHOTO, STRIP, BAND, PLOT };

// Everything one frame is drawn from, read once at its start.
struct Scene {
  Gui& g;
  double s = 0, u = 0;
  ParamArray<double> P;
  bool distortion = false, tapAmp = false;
  int dial = 0, taper = 0;
  std::string status;
  char input[32], inputDbu[32], output[32], mismatch[32], ref[64];
  // The level range of the plot in view, and the window pixels of its grid and curves.
  double lo = 0, hi = 0, step = 0;
  PixBox plotBox;
  explicit Scene(Gui& gui) : g(gui) {}
};

// One separately repaintable part of the frame: its inputs as a key, the window pixels its ink
// may reach, and how it is drawn (in its space, the context saved around it).
struct Part {
  Space space;
  std::string key;
  PixBox box;
  void (*draw)(cairo_t*, const Scene&, int);
  int arg;
  // A plain fill under other parts, which a repainted box may cut through; the ink of every
  // other part is repainted whole or not at all, since cairo's antialiasing of a shape cut by
  // a clip differs from that of the same shape drawn whole.
  bool ground;
  // For a fill under other parts, the window pixels it covers whole with an opaque colour:
  // what was drawn there before it does not show.
  PixBox solid;
  // Set when what changed with the key is known to lie inside changed alone.
  bool narrow = false;
  PixBox changed;
};

// The transformation into a space, made by the same calls in every frame so that a part drawn
// alone lands on exactly the pixels it covers in a whole frame.
void enter(cairo_t* cr, Space sp, const Scene& sc) {
  if (sp == WIN) return;
  if (sp == PHOTO) {
    cairo_scale(cr, sc.s, sc.s);
    return;
  }
  cairo_translate(cr, 0, 358 * sc.s);
  cairo_scale(cr, sc.u, sc.u);
  if (sp == BAND) cairo_translate(cr, 0, 150);
  if (sp == PLOT) cairo_translate(cr, 0, 196);
}

// The same transformation into the plot's units for a frame of scale s and unit u.
void enterPlot(cairo_t* cr, double s, double u) {
  cairo_translate(cr, 0, 358 * s);
  cairo_scale(cr, u, u);
  cairo_translate(cr, 0, 196);
}

// Window pixels per unit of a space, and the window row of its origin.
void unitOf(const Scene& sc, Space sp, double& k, double& oy) {
  k = 1;
  oy = 0;
  if (sp == PHOTO) k = sc.s;
  if (sp >= STRIP) {
    k = sc.u;
    oy = 358 * sc.s + (sp == BAND ? 150 * sc.u : sp == PLOT ? 196 * sc.u : 0);
  }
}

// Window pixels covering a box of a space, with a pixel to spare for antialiased edges.
PixBox dev(const Scene& sc, Space sp, double x0, double y0, double x1, double y1) {
  double k, oy;
  unitOf(sc, sp, k, oy);
  PixBox b;
  b.x0 = std::max(0, static_cast<int>(std::floor(x0 * k)) - 1);
  b.y0 = std::max(0, static_cast<int>(std::floor(y0 * k + oy)) - 1);
  b.x1 = std::min(static_cast<int>(sc.g.w), static_cast<int>(std::ceil(x1 * k)) + 1);
  b.y1 = std::min(static_cast<int>(sc.g.h), static_cast<int>(std::ceil(y1 * k + oy)) + 1);
  return b;
}

// Window pixels wholly inside a box of a space, kept a little inside its edges.
PixBox inside(const Scene& sc, Space sp, double x0, double y0, double x1, double y1) {
  double k, oy;
  unitOf(sc, sp, k, oy);
  PixBox b;
  b.x0 = std::max(0, static_cast<int>(std::ceil(x0 * k + 1e-6)));
  b.y0 = std::max(0, static_cast<int>(std::ceil(y0 * k + oy + 1e-6)));
  b.x1 = std::min(static_cast<int>(sc.g.w), static_cast<int>(std::floor(x1 * k - 1e-6)));
  b.y1 = std::min(static_cast<int>(sc.g.h), static_cast<int>(std::floor(y1 * k + oy - 1e-6)));
  return b;
}

bool holds(const PixBox& outer, const PixBox& b) {
  return !outer.empty() && outer.x0 <= b.x0 && outer.y0 <= b.y0 && b.x1 <= outer.x1 &&
         b.y1 <= outer.y1;
}

// The ink box of a text placed as qmw::text places it, in window pixels.
PixBox textBox(cairo_t* cr, const Scene& sc, Space sp, const char* t, double x, double y,
               double size, bool bold, int align) {
  cairo_save(cr);
  enter(cr, sp, sc);
  qmw::face(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, t, &e);
  cairo_restore(cr);
  double left = x;
  if (align == 1) left = x - e.width / 2;
  if (align == 2) left = x - e.width;
  return dev(sc, sp, left - 1, y + e.y_bearing - 1, left + e.width + 1,
             y + e.y_bearing + e.height + 1);
}

PixBox unite(PixBox a, const PixBox& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  a.x0 = std::min(a.x0, b.x0);
  a.y0 = std::min(a.y0, b.y0);
  a.x1 = std::max(a.x1, b.x1);
  a.y1 = std::max(a.y1, b.y1);
  return a;
}

bool meets(const PixBox& a, const PixBox& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

template <class... A>
std::string keyOf(const char* fmt, A... a) {
  char buf[192];
  const int n = std::snprintf(buf, sizeof buf, fmt, a...);
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, 191)));
}

// ---- window

void drawBackground(cairo_t* cr, const Scene&, int) {
  qmw::rgb(cr, 0x0A0A0A);
  cairo_paint(cr);
}

void drawPanel(cairo_t* cr, const Scene& sc, int) {
  cairo_rectangle(cr, 0, 0, 2430 * sc.s, 358 * sc.s);
  cairo_set_source_surface(cr, sc.g.panelCache, 0, 0);
  cairo_fill(cr);
}

// ---- photograph band

bool litable(const Label& l) {
  return std::strcmp(l.text, "PULL BOOST") == 0 || std::strcmp(l.text, "PULL ON") == 0;
}

bool labelLit(const Scene& sc, const Label& l) {
  const bool boost = std::strcmp(l.text, "PULL BOOST") == 0;
  const bool pullOn = std::strcmp(l.text, "PULL ON") == 0;
  return (boost && sc.P[boostParam(l.id)] > 0.5) || (pullOn && sc.P[Param::Channel] < 0.5);
}

bool labelDim(const Scene& sc, const Label& l) {
  const ParamArray<double>& P = sc.P;
  const bool pullOn = std::strcmp(l.text, "PULL ON") == 0;
  return (std::strcmp(l.id, "pl") == 0 && P[Param::Channel] >= 0.5) ||
         ((std::strcmp(l.id, "pres") == 0 || std::strcmp(l.id, "rev") == 0) &&
          P[Param::SignalTap] <= 0.5) ||
         (std::strcmp(l.id, "v1") == 0 && P[Param::InputJack] > 0.5 && !pullOn);
}

void drawLabel(cairo_t* cr, const Scene& sc, int i) {
  const Label& l = LG[i];
  if (labelLit(sc, l)) {
    // Two and a half pixels above and below the text: the label under a pull switch keeps a
    // gap of four or five photograph pixels to the box.
    cairo_rectangle(cr, l.x - 8, l.y - 2.5, l.w + 16, l.h + 5);
    qmw::rgb(cr, 0x8C1A10);
    cairo_fill_preserve(cr);
    qmw::rgb(cr, 0xFFB3A8);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }
  qmw::rgb(cr, labelDim(sc, l) ? 0x6A6A68 : 0xD3D2CC);
  stretchedLabel(cr, l);
}

// From the channel lamp to the middle of the PULL ON label.
void drawLeader(cairo_t* cr, const Scene&, int) { fillRect(cr, 334.5, 47.5, 59.3, 3, 0xD3D2CC); }

void drawChannelLamp(cairo_t* cr, const Scene& sc, int) {
  if (!(sc.P[Param::Channel] < 0.5)) return;
  cairo_pattern_t* lamp = cairo_pattern_create_radial(313.8, 62.9, 0, 313.8, 62.9, 33.6);
  cairo_pattern_add_color_stop_rgba(lamp, 0, 1, 0.95, 0.9, 1);
  cairo_pattern_add_color_stop_rgba(lamp, 0.25, 1, 0.42, 0.29, 1);
  cairo_pattern_add_color_stop_rgba(lamp, 0.5, 0.95, 0.12, 0.05, 0.9);
  cairo_pattern_add_color_stop_rgba(lamp, 1, 0.75, 0.07, 0.02, 0);
  cairo_arc(cr, 313.8, 62.9, 33.6, 0, 2 * PI);
  cairo_set_source(cr, lamp);
  cairo_fill(cr);
  cairo_pattern_destroy(lamp);
}

void drawPowerLamp(cairo_t* cr, const Scene&, int) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SCREEN);
  cairo_pattern_t* power = cairo_pattern_create_radial(2162.5, 170.8, 0, 2162.5, 170.8, 85.5);
  cairo_pattern_add_color_stop_rgba(power, 0, 1, 0.54, 0.42, 0.75);
  cairo_pattern_add_color_stop_rgba(power, 0.55, 1, 0.16, 0.06, 0.45);
  cairo_pattern_add_color_stop_rgba(power, 1, 0.88, 0.06, 0, 0.1);
  cairo_rectangle(cr, 2107, 125, 111, 100);
  cairo_set_source(cr, power);
  cairo_fill(cr);
  cairo_pattern_destroy(power);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

void drawJackRing(cairo_t* cr, const Scene& sc, int) {
  qmw::rgb(cr, 0xE0382A);
  cairo_set_line_width(cr, 3);
  cairo_new_path(cr);
  if (sc.P[Param::InputJack] <= 0.5)
    cairo_arc(cr, 116, 218, 48, 0, 2 * PI);
  else
    cairo_arc(cr, 272, 218, 46, 0, 2 * PI);
  cairo_stroke(cr);
}

bool knobDark(const Scene& sc, int j) {
  const ParamArray<double>& P = sc.P;
  return (j == 0 && P[Param::InputJack] > 0.5) || (j == 2 && P[Param::Channel] >= 0.5) ||
         ((j == 7 || j == 8) && P[Param::SignalTap] <= 0.5);
}

bool ringed(const Gui& g, int j) { return j == g.dragKnob || j == g.hoverKnob; }

void drawKnob(cairo_t* cr, const Scene& sc, int j) {
  const KnobGeo& k = KG[j];
  cairo_save(cr);
  cairo_translate(cr, k.px, k.py);
  cairo_rotate(cr, knobAngle(sc.P[KPARAM[j]]));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  if (k.kind == 0) {
    qmw::rgb(cr, 0xCFC5AE);
    cairo_set_line_width(cr, 7.5);
    line(cr, 0, -3, 0, -27);
  } else {
    qmw::rgb(cr, 0xF2F2EE);
    cairo_set_line_width(cr, 5.5);
    line(cr, 0, -(k.r1 + 3), 0, -(k.r2 - 2));
  }
  cairo_restore(cr);
  if (knobDark(sc, j)) {
    cairo_arc(cr, k.cx, k.cy, 1.22 * k.R, 0, 2 * PI);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.52);
    cairo_fill(cr);
  }
  if (ringed(sc.g, j)) {
    cairo_new_path(cr);
    cairo_arc(cr, k.cx, k.cy, 0.8 * k.R, 0, 2 * PI);
    qmw::rgb(cr, 0xFFD34D);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
  }
}

// ---- control strip

void drawStripBack(cairo_t* cr, const Scene&, int) {
  fillRect(cr, 0, 0, 1200, 150, 0x191B1F);
  fillRect(cr, 0, 0, 1200, 1, 0x2A2D33);
}

void drawVersion(cairo_t* cr, const Scene&, int) {
  qmw::rgb(cr, 0x6C7079);
  qmw::text(cr, "PLUGIN VERSION 3.51", 16, 20, 12, false, 0);
}

void drawStatus(cairo_t* cr, const Scene& sc, int) {
  if (!sc.g.status) return;
  qmw::rgb(cr, 0x8D919A);
  qmw::text(cr, sc.status.c_str(), 1184, 20, 12, false, 2);
}

// Sub-labels that stand off their switch's centre line, so that the long ones keep clear of
// their neighbours at full size instead of being condensed.
const double SUB_DX[6] = {0, 6, 0, 0, 3, 0};
const double DIAL_SUB_X = 500;
const double DIAL_TITLE_X = 503;
const double TAPER_SUB_DX = 8;
// Radius of the dial's position labels: wide enough apart that "eco" and "2x" read as two
// and the end labels keep clear of their dots.
const double DIAL_R = 42;

const char* const TITLES[6] = {"BASS MOD", "TAP", "DISTORTION", "SPEAKER", "SOFT", "LATE"};

const char* toggleSub(const Scene& sc, int i) {
  static const char* const SUBS[6] = {"bass capacitors", nullptr,       "tube model",
                                      "15\" CB158, 78 l", "mod: C3 off", "mod: 2.2 M pad"};
  if (i == 1) return sc.tapAmp ? "fx loop + power amp" : "no power amp";
  return SUBS[i];
}

int togglePos(const Scene& sc, int i) { return sc.P[SW_P[i]] > 0.5 ? 0 : 1; }
bool toggleDim(const Scene& sc, int i) { return i == 5 && sc.P[Param::InputJack] > 0.5; }

void drawToggle(cairo_t* cr, const Scene& sc, int i) {
  static const char* const ON_OFF[2] = {"ON", "OFF"};
  static const char* const AMP_PRE[2] = {"AMP", "PREAMP"};
  qmw::toggle(cr, SW_X[i], 0, togglePos(sc, i), 2, TITLES[i], i == 1 ? AMP_PRE : ON_OFF,
              toggleSub(sc, i), toggleDim(sc, i), SUB_DX[i]);
}

void drawDial(cairo_t* cr, const Scene& sc, int) {
  const int c = sc.dial;
  const bool bright = sc.distortion;
  qmw::rgb(cr, bright ? 0xDCDEE2 : 0x6A6A68);
  // One size below the toggle titles, on their line, and a little left of the dial: at 14 or
  // centred it would crowd the POT TAPER title.
  qmw::text(cr, "OVERSAMPLING", DIAL_TITLE_X, 40, 13, true, 1);
  static const char* const DIAL[4] = {"1x", "eco", "2x", "4x"};
  for (int j = 0; j < 4; ++j) {
    const double a = (40 * j - 60) * DEG;
    qmw::rgb(cr, !bright ? 0x5A5A58 : (j == c ? 0xFFD98A : 0x8D919A));
    qmw::text(cr, DIAL[j], 506 + DIAL_R * std::sin(a), 94 - DIAL_R * std::cos(a) + 4, 12.5,
              j == c, 1);
    qmw::mark(cr, qmw::DOT, 506 + 23 * std::sin(a) - 1.8, 94 - 23 * std::cos(a) - 1.8,
              506 + 23 * std::sin(a) + 1.8, 94 - 23 * std::cos(a) + 1.8);
    cairo_arc(cr, 506 + 23 * std::sin(a), 94 - 23 * std::cos(a), 1.8, 0, 2 * PI);
    qmw::rgb(cr, j == c && bright ? 0xFFD98A : 0x50535A);
    cairo_fill(cr);
  }
  qmw::mark(cr, qmw::KNOB, 489, 77, 523, 111);
  cairo_arc(cr, 506, 94, 17, 0, 2 * PI);
  cairo_pattern_t* knob = cairo_pattern_create_radial(501, 88, 2, 506, 94, 18);
  cairo_pattern_add_color_stop_rgb(knob, 0, 0.32, 0.31, 0.30);
  cairo_pattern_add_color_stop_rgb(knob, 1, 0.05, 0.05, 0.055);
  cairo_set_source(cr, knob);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(knob);
  qmw::rgb(cr, 0x45474C);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);
  cairo_save(cr);
  cairo_translate(cr, 506, 94);
  cairo_rotate(cr, (40 * c - 60) * DEG);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 3.5);
  qmw::rgb(cr, bright ? 0xF2F2EE : 0x8A8A88);
  line(cr, 0, -4, 0, -14);
  cairo_restore(cr);
  qmw::rgb(cr, bright ? 0x9A9EA6 : 0x5A5A58);
  // On the line of the toggles' sub-labels (lower, the valve band would cut the descenders),
  // a little left of the dial to leave the taper's sub-label room.
  qmw::text(cr, c == 1 ? "eco: 2x, amp 1x" : "distortion only", DIAL_SUB_X, 144, 12, false, 1);
}

void drawTaper(cairo_t* cr, const Scene& sc, int) {
  static const char* const TAPER[3] = {"LOG 15 %", "LOG 10 %", "LINEAR"};
  qmw::toggle(cr, 614, 0, sc.taper, 3, "POT TAPER", TAPER, "volumes, treble, bass", false,
              TAPER_SUB_DX);
}

const char* const KTITLE[3] = {"INPUT", "OUTPUT", "TUBE MISMATCH"};
// Baselines of the lower knobs' title, value and the input's dBu line.
const double KT_Y = KN_Y + 42, KV_Y = KN_Y + 58, KDBU_Y = KN_Y + 71;

const char* knobValue(const Scene& sc, int i) {
  return i == 0 ? sc.input : (i == 1 ? sc.output : sc.mismatch);
}

double knobFrac(const Scene& sc, int i) {
  const ParamArray<double>& P = sc.P;
  if (i == 0)
    return std::log(std::clamp(P[Param::InstrumentLevel], 1.0, 5000.0)) / std::log(5000.0);
  if (i == 1) return (P[Param::OutputLevel] + 36) / 60;
  return P[Param::Mismatch] / 10;
}

bool knobDim(const Scene& sc, int i) {
  if (i == 0) return !sc.distortion;
  if (i == 1) return false;
  return !(sc.distortion && sc.tapAmp);
}

void drawLowerKnob(cairo_t* cr, const Scene& sc, int i) {
  const double x = KN_X[i];
  const bool dim = knobDim(sc, i);
  qmw::mark(cr, qmw::KNOB, x - 22, KN_Y - 22, x + 22, KN_Y + 22);
  cairo_arc(cr, x, KN_Y, 22, 0, 2 * PI);
  qmw::rgb(cr, 0x0C0C0C);
  cairo_fill_preserve(cr);
  qmw::rgb(cr, 0x45474C);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  cairo_save(cr);
  cairo_translate(cr, x, KN_Y);
  cairo_rotate(cr, (300 * knobFrac(sc, i) - 150) * DEG);
  cairo_set_line_width(cr, 4);
  qmw::rgb(cr, 0xF2F2EE);
  line(cr, 0, -6, 0, -19);
  cairo_restore(cr);
  if (ringed(sc.g, 9 + i)) {
    cairo_new_path(cr);
    cairo_arc(cr, x, KN_Y, 28, 0, 2 * PI);
    qmw::rgb(cr, 0xFFD34D);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
  }
  qmw::rgb(cr, dim ? 0x6A6A68 : 0xDCDEE2);
  qmw::text(cr, KTITLE[i], x, KT_Y, 13, true, 1);
  qmw::rgb(cr, dim ? 0x6A6A68 : 0xCFD1D6);
  qmw::text(cr, knobValue(sc, i), x, KV_Y, 12, false, 1);
  // The input level in dBu on a line of its own: beside the millivolts it is wider than the
  // knob's column.
  if (i == 0) qmw::text(cr, sc.inputDbu, x, KDBU_Y, 12, false, 1);
}

void drawReference(cairo_t* cr, const Scene& sc, int) {
  qmw::rgb(cr, 0x9A9EA6);
  qmw::text(cr, sc.ref, REF_X, REF_Y, 11, false, 0);
}

// ---- valve band

void drawBandBack(cairo_t* cr, const Scene&, int) { fillRect(cr, 0, 0, 1200, 46, 0x16181C); }

void drawTubesTitle(cairo_t* cr, const Scene&, int) {
  qmw::rgb(cr, 0xDCDEE2);
  qmw::text(cr, "TUBES", 16, 28, 14, true, 0);
}

long valveOf(const Scene& sc, int i) { return std::min(std::lround(sc.P[VALVE_P[i]]), 4L); }

void drawValve(cairo_t* cr, const Scene& sc, int i) {
  const double x = 136 * (i + 1) - 52;
  const long k = valveOf(sc, i);
  qmw::rrect(cr, x, 7, 128, 32, 4);
  qmw::rgb(cr, 0x111317);
  cairo_fill_preserve(cr);
  qmw::rgb(cr, k >= 1 ? 0xE8B23C : 0x4D4D52);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  char name[48];
  std::snprintf(name, sizeof name, "V10%d  %s%s", i + 1, k >= 1 ? TUBE_SHORT[k] : "12AX7", "");
  qmw::rgb(cr, k >= 1 ? 0xFFD98A : 0xC8CCD4);
  qmw::text(cr, name, x + 64, 28, 14, true, 1);
}

bool valvesModified(const Scene& sc) {
  return sc.P[Param::TubeV101] > 0.5 || sc.P[Param::TubeV102] > 0.5 ||
         sc.P[Param::TubeV103] > 0.5;
}

void drawReset(cairo_t* cr, const Scene& sc, int) {
  const bool modified = valvesModified(sc);
  qmw::rrect(cr, 494, 7, 128, 32, 4);
  qmw::rgb(cr, 0x111317);
  cairo_fill_preserve(cr);
  qmw::rgb(cr, modified ? 0x9A9AA0 : 0x4D4D52);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  qmw::rgb(cr, modified ? 0xECECF0 : 0x6A6A68);
  qmw::text(cr, "RESET TO STOCK", 558, 28, 13, true, 1);
}

void drawTank(cairo_t* cr, const Scene& sc, int) {
  const bool tapAmp = sc.tapAmp;
  const double T = sc.P[Param::TankNonlinearity];
  qmw::rrect(cr, 630, 7, 78, 32, 4);
  qmw::rgb(cr, 0x111317);
  cairo_fill_preserve(cr);
  unsigned outline = 0x4D4D52;
  if (ringed(sc.g, 12))
    outline = 0xFFD34D;
  else if (tapAmp)
    outline = T > 0 ? 0xE8B23C : 0x9A9AA0;
  qmw::rgb(cr, outline);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  if (T > 0) {
    cairo_rectangle(cr, 632, 33, 7.4 * T, 4);
    if (tapAmp)
      qmw::rgb(cr, 0xE8B23C);
    else
      cairo_set_source_rgba(cr, 0x4D / 255.0, 0x4D / 255.0, 0x52 / 255.0, 0.35);
    cairo_fill(cr);
  }
  qmw::rgb(cr, tapAmp ? 0x9A9EA6 : 0x5E626A);
  qmw::text(cr, "REVERB TANK", 669, 18, 9, false, 1);
  char tank[32];
  if (T > 0)
    std::snprintf(tank, sizeof tank, "%.1f", T);
  else
    std::snprintf(tank, sizeof tank, "LINEAR");
  qmw::rgb(cr, !tapAmp ? 0x6A6A68 : (T > 0 ? 0xFFD98A : 0xECECF0));
  qmw::text(cr, tank, 669, 31, 11.5, true, 1);
}

void drawDrive(cairo_t* cr, const Scene& sc, int) {
  qmw::rgb(cr, sc.distortion ? 0xDCDEE2 : 0x6A6A68);
  qmw::text(cr, "DRIVE", 716, 28, 13, true, 0);
}

void drawMeter(cairo_t* cr, const Scene& sc, int j) {
  const double x = 772 + 82 * j;
  fillRect(cr, x, 8, 76, 14, 0x0F1114);
  cairo_rectangle(cr, x + 0.5, 8.5, 75, 13);
  qmw::rgb(cr, 0x2E3138);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  unsigned colour = 0;
  const double L = meterBar(sc.g.meter[j], colour);
  fillRect(cr, x + 1, 9, L, 12, colour);
  cairo_rectangle(cr, x + 1 + 54.787 - 0.5, 8, 1, 14);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
  cairo_fill(cr);
}

const char* const STAGES[5] = {"V101A", "V101B", "V102A", "V102B", "V103B"};

void drawMeterLabel(cairo_t* cr, const Scene&, int j) {
  qmw::rgb(cr, 0x9A9EA6);
  qmw::text(cr, STAGES[j], 772 + 82 * j + 38, 37, 11, false, 1);
}

}  // namespace

bool collectCurves(Gui& g) {
  if (g.curveWorker == nullptr) return false;
  std::string key;
  CurvePair pair;
  if (!g.curveWorker->take(key, pair)) return false;
  // A pair drawn from a power-amp stand-in is not shown while the settled state is being
  // computed: its announcement brings a corrected pass. Once asked for, a settling that ends
  // without a result no longer holds the pair back.
  if (pair.provisional && pair.settle && key != g.curveSettleKey) {
    g.curveSettleKey = key;
    if (pair.settle()) return false;
  }
  g.curveCur.swap(pair.cur);
  g.curveRef.swap(pair.ref);
  return true;
}

bool curvesOutstanding(Gui& g) {
  if (g.curvePending) return true;
  return g.curveWorker != nullptr && g.curveWorker->outstanding();
}

// Asks for new curves when the parameters they depend on changed, at most every 0.1 s: from
// the curve thread when there is one to ask, else from the curves callback at once.
static void refreshCurves(Gui& g, const ParamArray<double>& P) {
  char key[256];
  int len = 0;
  key[0] = 0;
  // The parameters the curves depend on.
  static const Param CURVE_P[22] = {
      Param::InputJack, Param::Channel,   Param::Pre1Volume, Param::Pre2Volume, Param::Pre1Level,
      Param::Treble,    Param::Middle,    Param::Bass,       Param::Master,     Param::MidBoost,
      Param::TopBoost,  Param::BassBoost, Param::BassMod,    Param::SignalTap,  Param::Taper,
      Param::Presence,  Param::TubeV101,  Param::TubeV102,   Param::TubeV103,   Param::Speaker,
      Param::Soft,      Param::Late};
  for (Param id : CURVE_P) {
    if (len >= 255) break;
    const int n = std::snprintf(key + len, sizeof key - len, "%.4g|", P[id]);
    if (n > 0) len = std::min(255, len + n);
  }
  const std::string k(key, static_cast<std::size_t>(len));
  if (!g.curves && !g.curveTask) {
    g.curvePending = false;
  } else if (k == g.curveKey) {
    g.curvePending = false;
  } else {
    const double now = monoNow();
    if (now - g.curveTime > 0.1 || g.curveCur.empty()) {
      if (g.curveTask) {
        if (g.curveWorker == nullptr) g.curveWorker = new CurveWorker();
        g.curveWorker->post(k, g.curveTask());
      } else {
        g.curves(g.curveCur, g.curveRef);
      }
      g.curveKey = k;
      g.curveTime = now;
      g.curvePending = false;
    } else {
      g.curvePending = true;
    }
  }
}

void plotRange(const std::vector<double>& cur, const std::vector<double>& ref, double& lo,
               double& hi, double& step) {
  lo = -25;
  hi = 15;
  if (!cur.empty()) {
    double mn = INFINITY, mx = -INFINITY;
    for (const std::vector<double>* c : {&cur, &ref})
      for (double v : *c) {
        // A value that is not finite would make the whole scale meaningless.
        if (!std::isfinite(v)) continue;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
    if (mn <= mx) {
      lo = std::min(-25.0, 5 * std::floor((mn - 3) / 5));
      hi = std::max(15.0, 5 * std::ceil((mx + 3) / 5));
    }
  }
  step = hi - lo > 60 ? 10 : 5;
}

static const double MAJOR[10] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

static double freqX(double f) { return 58 + 1124 * std::log(f / 20) / std::log(1000.0); }

static void curvePath(cairo_t* cr, const std::vector<double>& c, double lo, double span) {
  for (std::size_t k = 0; k < c.size(); ++k) {
    const double f = 20 * std::pow(1000.0, static_cast<double>(k) / 119);
    double y = 260 - (c[k] - lo) * 224 / span;
    // A point that is not a number sits on the floor of the plot instead of breaking the path.
    if (!(y == y)) y = 260;
    y = std::clamp(y, 36.0, 260.0);
    if (k == 0)
      cairo_move_to(cr, 58, y);
    else
      cairo_line_to(cr, freqX(f), y);
  }
}

namespace {

void drawPlotBack(cairo_t* cr, const Scene&, int) { fillRect(cr, 0, 0, 1200, 300, 0x14161A); }

// The plot's title and legend.
void drawPlotTitle(cairo_t* cr, const Scene& sc, int) {
  const ParamArray<double>& P = sc.P;
  qmw::rgb(cr, 0xC8CCD4);
  qmw::text(cr,
            P[Param::Speaker] > 0.5 ? "FREQUENCY RESPONSE  (small signal, re 1 kHz, with speaker)"
                        : "FREQUENCY RESPONSE  (small signal, re 1 kHz)",
            58, 22, 13, true, 0);

  const double dash[2] = {8, 6};
  static const char REF_TXT[] = "original parts, stock tubes, all controls 5, boosts off";
  static const char CUR_TXT[] = "current setting";
  qmw::face(cr, 12, false);
  cairo_text_extents_t ea, eb;
  cairo_text_extents(cr, REF_TXT, &ea);
  cairo_text_extents(cr, CUR_TXT, &eb);
  const double xr = 1182 - ea.x_advance;
  const double xc = xr - 44 - eb.x_advance - 40;
  qmw::rgb(cr, 0x4DA3FF);
  cairo_set_line_width(cr, 3);
  line(cr, xc, 18, xc + 30, 18);
  qmw::rgb(cr, 0xC8CCD4);
  qmw::text(cr, CUR_TXT, xc + 38, 22, 12, false, 0);
  qmw::rgb(cr, 0x8D919A);
  cairo_set_line_width(cr, 2);
  cairo_set_dash(cr, dash, 2, 0);
  line(cr, xr - 38, 18, xr - 8, 18);
  cairo_set_dash(cr, nullptr, 0, 0);
  qmw::rgb(cr, 0xC8CCD4);
  qmw::text(cr, REF_TXT, xr, 22, 12, false, 0);
}

double levelY(double lo, double hi, double v) { return 260 - (v - lo) * 224 / (hi - lo); }
double levelY(const Scene& sc, double v) { return levelY(sc.lo, sc.hi, v); }

// The grid of frequencies and levels under the curves, with the open strings' lines.
void plotGrid(cairo_t* cr, const PlotView& sc) {
  cairo_set_line_width(cr, 1);
  qmw::rgb(cr, 0x23262B);
  for (double dec : {10.0, 100.0, 1000.0, 10000.0})
    for (int m = 1; m <= 9; ++m) {
      const double f = dec * m;
      if (f < 20 || f > 20000) continue;
      line(cr, freqX(f), 36, freqX(f), 260);
    }
  // The lines sit on multiples of the step, so 0 dB (the 1 kHz level) always has one.
  for (double v = sc.step * std::ceil(sc.lo / sc.step); v <= sc.hi + 1e-9; v += sc.step) {
    qmw::rgb(cr, v == 0 ? 0x5A5E66 : 0x2A2D33);
    line(cr, 58, levelY(sc.lo, sc.hi, v), 1182, levelY(sc.lo, sc.hi, v));
  }
  qmw::rgb(cr, 0x3A3E46);
  for (double f : MAJOR) line(cr, freqX(f), 36, freqX(f), 260);

  static const double STRING_F[2] = {41.2, 30.9};
  static const char* const STRING_TXT[2] = {"E", "B"};
  for (int i = 0; i < 2; ++i) {
    const double x = freqX(STRING_F[i]);
    const double dash[2] = {2, 4};
    cairo_set_source_rgba(cr, 0x8D / 255.0, 0x91 / 255.0, 0x9A / 255.0, 0.8);
    cairo_set_dash(cr, dash, 2, 0);
    line(cr, x, 36, x, 260);
    cairo_set_dash(cr, nullptr, 0, 0);
    qmw::text(cr, STRING_TXT[i], x + 4, 50, 12, true, 0);
  }
}

// The level labels left of the grid and the "dB" beside them.
void drawPlotLevels(cairo_t* cr, const Scene& sc, int) {
  qmw::rgb(cr, 0x9A9EA6);
  for (double v = sc.step * std::ceil(sc.lo / sc.step); v <= sc.hi + 1e-9; v += sc.step) {
    char label[16];
    if (v == 0)
      std::snprintf(label, sizeof label, "0");
    else
      std::snprintf(label, sizeof label, "%+.0f", v);
    qmw::text(cr, label, 50, levelY(sc, v) + 4, 12, false, 2);
  }
  cairo_save(cr);
  cairo_translate(cr, 18, 148);
  cairo_rotate(cr, -PI / 2);
  qmw::text(cr, "dB", 0, 4, 12, false, 1);
  cairo_restore(cr);
}

// The frequency labels under the grid and the "Hz" under them.
void drawPlotFrequencies(cairo_t* cr, const Scene&, int) {
  static const char* const MAJOR_TXT[10] = {"20",  "50", "100", "200", "500",
                                            "1k",  "2k", "5k",  "10k", "20k"};
  qmw::rgb(cr, 0x9A9EA6);
  for (int i = 0; i < 10; ++i) qmw::text(cr, MAJOR_TXT[i], freqX(MAJOR[i]), 277, 12, false, 1);
  qmw::text(cr, "Hz", 620, 294, 12, false, 1);
}

void plotCurves(cairo_t* cr, const PlotView& g) {
  const PlotView& sc = g;
  const double lo = sc.lo, span = sc.hi - sc.lo;
  const double dash[2] = {8, 6};
  if (!g.ref.empty()) {
    qmw::rgb(cr, 0x8D919A);
    cairo_set_line_width(cr, 2);
    cairo_set_dash(cr, dash, 2, 0);
    curvePath(cr, g.ref, lo, span);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  if (!g.cur.empty()) {
    qmw::rgb(cr, 0x4DA3FF);
    cairo_set_line_width(cr, 3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    curvePath(cr, g.cur, lo, span);
    cairo_stroke(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  }
}

// The plot's fill, grid and curves inside box, cr in window pixels: the same calls wherever
// they are painted, so a picture painted on the plot thread equals the plot painted in place.
void paintPlotArea(cairo_t* cr, const PlotView& v, double s, double u, const PixBox& box) {
  cairo_save(cr);
  cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
  cairo_clip(cr);
  for (void (*draw)(cairo_t*, const PlotView&) :
       {+[](cairo_t* c, const PlotView&) { fillRect(c, 0, 0, 1200, 300, 0x14161A); }, plotGrid,
        plotCurves}) {
    cairo_save(cr);
    enterPlot(cr, s, u);
    draw(cr, v);
    cairo_restore(cr);
  }
  cairo_restore(cr);
}

// The plot in view: the picture the plot thread painted, else painted here.
void drawPlotArea(cairo_t* cr, const Scene& sc, int) {
  const Gui& g = sc.g;
  const PixBox& b = sc.plotBox;
  if (g.plotPic == nullptr) {
    paintPlotArea(cr, g.plotShown, sc.s, sc.u, b);
    return;
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, g.plotPic, 0, 0);
  cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  cairo_fill(cr);
}

}  // namespace

namespace {

// The curve values as bytes: a curve that changed in any digit draws differently.
void appendBytes(std::string& k, const std::vector<double>& v) {
  k.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
  k.push_back('|');
}

// The parts of one frame in drawing order, each with its inputs and its reach.
void listParts(cairo_t* cr, Scene& sc, std::vector<Part>& parts) {
  Gui& g = sc.g;
  const ParamArray<double>& P = sc.P;
  parts.clear();
  auto add = [&](Space sp, std::string key, PixBox box,
                 void (*draw)(cairo_t*, const Scene&, int), int arg = 0) {
    parts.push_back(Part{sp, std::move(key), box, draw, arg, false, PixBox{}, false, PixBox{}});
  };
  auto ground = [&](PixBox solid) {
    parts.back().ground = true;
    parts.back().solid = solid;
  };
  const PixBox all{0, 0, g.w, g.h};
  add(WIN, "", all, drawBackground);
  ground(all);
  add(WIN, keyOf("%a|%p", sc.s, static_cast<void*>(g.photo)),
      dev(sc, WIN, 0, 0, 2430 * sc.s, 358 * sc.s), drawPanel);
  ground(inside(sc, WIN, 0, 0, 2430 * sc.s, 358 * sc.s));

  for (int i = 0; i < 20; ++i) {
    const Label& l = LG[i];
    // A pull-switch label may be lit: its box and the box's outline reach round the text.
    const double mx = litable(l) ? 9 : 1, my = litable(l) ? 3.5 : 1;
    add(PHOTO, keyOf("%d%d", labelLit(sc, l), labelDim(sc, l)),
        dev(sc, PHOTO, l.x - mx, l.y - my, l.x + l.w + mx, l.y + l.h + my), drawLabel, i);
  }
  add(PHOTO, "", dev(sc, PHOTO, 334.5, 47.5, 393.8, 50.5), drawLeader);
  add(PHOTO, keyOf("%d", P[Param::Channel] < 0.5), dev(sc, PHOTO, 280, 29, 348, 97),
      drawChannelLamp);
  add(PHOTO, "", dev(sc, PHOTO, 2107, 125, 2218, 225), drawPowerLamp);
  add(PHOTO, keyOf("%d", P[Param::InputJack] <= 0.5), dev(sc, PHOTO, 64, 166, 322, 270),
      drawJackRing);
  for (int j = 0; j < 9; ++j) {
    const KnobGeo& k = KG[j];
    const double r = 1.23 * k.R;
    PixBox b = dev(sc, PHOTO, k.cx - r, k.cy - r, k.cx + r, k.cy + r);
    b = unite(b, dev(sc, PHOTO, k.px - 50, k.py - 50, k.px + 50, k.py + 50));
    add(PHOTO, keyOf("%a|%d|%d", P[KPARAM[j]], knobDark(sc, j), ringed(g, j)), b, drawKnob, j);
  }

  add(STRIP, "", dev(sc, STRIP, 0, 0, 1200, 150), drawStripBack);
  ground(inside(sc, STRIP, 0, 0, 1200, 150));
  add(STRIP, "", textBox(cr, sc, STRIP, "PLUGIN VERSION 3.51", 16, 20, 12, false, 0),
      drawVersion);
  add(STRIP, g.status ? "1" + sc.status : std::string("0"),
      g.status ? textBox(cr, sc, STRIP, sc.status.c_str(), 1184, 20, 12, false, 2) : PixBox{},
      drawStatus);
  for (int i = 0; i < 6; ++i) {
    const double x = SW_X[i];
    PixBox b = dev(sc, STRIP, x - 21, 50, x + 21, 126);
    b = unite(b, textBox(cr, sc, STRIP, TITLES[i], x, 40, 14, true, 1));
    // Either label may be the bold one.
    const char* lower = i == 1 ? "PREAMP" : "OFF";
    b = unite(b, textBox(cr, sc, STRIP, lower, x + 24, 120, 12.5, true, 0));
    b = unite(b, textBox(cr, sc, STRIP, i == 1 ? "AMP" : "ON", x + 24, 66, 12.5, true, 0));
    b = unite(b, textBox(cr, sc, STRIP, toggleSub(sc, i), x + SUB_DX[i], 144, 12, false, 1));
    add(STRIP, keyOf("%d|%d|%s", togglePos(sc, i), toggleDim(sc, i), toggleSub(sc, i)), b,
        drawToggle, i);
  }
  {
    PixBox b = dev(sc, STRIP, 456, 44, 556, 134);
    b = unite(b, textBox(cr, sc, STRIP, "OVERSAMPLING", DIAL_TITLE_X, 40, 13, true, 1));
    b = unite(b, textBox(cr, sc, STRIP, sc.dial == 1 ? "eco: 2x, amp 1x" : "distortion only",
                         DIAL_SUB_X, 144, 12, false, 1));
    add(STRIP, keyOf("%d|%d", sc.dial, sc.distortion), b, drawDial);
  }
  {
    PixBox b = dev(sc, STRIP, 593, 50, 635, 126);
    b = unite(b, textBox(cr, sc, STRIP, "POT TAPER", 614, 40, 14, true, 1));
    b = unite(b, textBox(cr, sc, STRIP, "LOG 15 %", 638, 66, 12.5, true, 0));
    b = unite(b, textBox(cr, sc, STRIP, "LOG 10 %", 638, 93, 12.5, true, 0));
    b = unite(b, textBox(cr, sc, STRIP, "LINEAR", 638, 120, 12.5, true, 0));
    b = unite(b, textBox(cr, sc, STRIP, "volumes, treble, bass", 614 + TAPER_SUB_DX, 144, 12,
                         false, 1));
    add(STRIP, keyOf("%d", sc.taper), b, drawTaper);
  }
  for (int i = 0; i < 3; ++i) {
    const double x = KN_X[i];
    PixBox b = dev(sc, STRIP, x - 32, KN_Y - 32, x + 32, KN_Y + 32);
    b = unite(b, textBox(cr, sc, STRIP, KTITLE[i], x, KT_Y, 13, true, 1));
    b = unite(b, textBox(cr, sc, STRIP, knobValue(sc, i), x, KV_Y, 12, false, 1));
    if (i == 0) b = unite(b, textBox(cr, sc, STRIP, sc.inputDbu, x, KDBU_Y, 12, false, 1));
    add(STRIP, keyOf("%a|%d|%d|%s|%s", knobFrac(sc, i), ringed(g, 9 + i), knobDim(sc, i),
                     knobValue(sc, i), i == 0 ? sc.inputDbu : ""),
        b, drawLowerKnob, i);
  }
  add(STRIP, sc.ref, textBox(cr, sc, STRIP, sc.ref, REF_X, REF_Y, 11, false, 0), drawReference);

  add(BAND, "", dev(sc, BAND, 0, 0, 1200, 46), drawBandBack);
  ground(inside(sc, BAND, 0, 0, 1200, 46));
  add(BAND, "", textBox(cr, sc, BAND, "TUBES", 16, 28, 14, true, 0), drawTubesTitle);
  for (int i = 0; i < 3; ++i) {
    const double x = 136 * (i + 1) - 52;
    add(BAND, keyOf("%ld", valveOf(sc, i)), dev(sc, BAND, x - 2, 5, x + 130, 41), drawValve, i);
  }
  add(BAND, keyOf("%d", valvesModified(sc)), dev(sc, BAND, 492, 5, 624, 41), drawReset);
  add(BAND, keyOf("%a|%d|%d", P[Param::TankNonlinearity], sc.tapAmp, ringed(g, 12)),
      dev(sc, BAND, 626, 3, 712, 43), drawTank);
  add(BAND, keyOf("%d", sc.distortion), textBox(cr, sc, BAND, "DRIVE", 716, 28, 13, true, 0),
      drawDrive);
  for (int j = 0; j < 5; ++j) {
    const double x = 772 + 82 * j;
    unsigned colour = 0;
    const double L = meterBar(g.meter[j], colour);
    add(BAND, keyOf("%a|%x", L, colour), dev(sc, BAND, x - 1, 7, x + 77, 23), drawMeter, j);
    add(BAND, "", textBox(cr, sc, BAND, STAGES[j], x + 38, 37, 11, false, 1), drawMeterLabel, j);
  }

  add(PLOT, "", dev(sc, PLOT, 0, 0, 1200, 300), drawPlotBack);
  ground(inside(sc, PLOT, 0, 0, 1200, 300));
  // Apart, so that new curves redraw only the grid under them.
  const std::string range = keyOf("%a|%a|%a", sc.lo, sc.hi, sc.step);
  add(PLOT, keyOf("%d", P[Param::Speaker] > 0.5), dev(sc, PLOT, 2, 6, 1198, 27), drawPlotTitle);
  add(PLOT, range, dev(sc, PLOT, 2, 26, 51, 266), drawPlotLevels);
  add(PLOT, "", dev(sc, PLOT, 40, 266, 1198, 298), drawPlotFrequencies);
  add(WIN, g.plotShown.key, sc.plotBox, drawPlotArea);
  // The plot thread's picture is copied, not drawn: any box of it may be copied alone, and
  // it knows where it differs from the one before.
  if (g.plotPic != nullptr) {
    ground(sc.plotBox);
    parts.back().narrow = true;
    parts.back().changed = g.plotChanged;
  }
}

// The window pixels of box where a and b differ, both frames' pixels of the same size.
PixBox differing(cairo_surface_t* a, cairo_surface_t* b, const PixBox& box) {
  PixBox d{box.x1, box.y1, box.x0, box.y0};
  const unsigned char* pa = cairo_image_surface_get_data(a);
  const unsigned char* pb = cairo_image_surface_get_data(b);
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  for (int y = box.y0; y < box.y1; ++y) {
    const auto* ra = reinterpret_cast<const std::uint32_t*>(pa + static_cast<long>(y) * sa);
    const auto* rb = reinterpret_cast<const std::uint32_t*>(pb + static_cast<long>(y) * sb);
    int x0 = box.x0;
    while (x0 < box.x1 && ((ra[x0] ^ rb[x0]) & 0xFFFFFF) == 0) ++x0;
    if (x0 == box.x1) continue;
    int x1 = box.x1;
    while (((ra[x1 - 1] ^ rb[x1 - 1]) & 0xFFFFFF) == 0) --x1;
    d.x0 = std::min(d.x0, x0);
    d.x1 = std::max(d.x1, x1);
    d.y0 = std::min(d.y0, y);
    d.y1 = y + 1;
  }
  return d.empty() ? PixBox{} : d;
}

// The plot the curves and the size ask for now.
PlotView plotWanted(const Gui& g) {
  PlotView v;
  v.cur = g.curveCur;
  v.ref = g.curveRef;
  plotRange(v.cur, v.ref, v.lo, v.hi, v.step);
  v.key = keyOf("%d|%d|%a|%a|%a|", g.w, g.h, v.lo, v.hi, v.step);
  appendBytes(v.key, v.ref);
  appendBytes(v.key, v.cur);
  return v;
}

void plotInPlace(Gui& g, PlotView&& v) {
  g.plotShown = std::move(v);
  if (g.plotPic != nullptr) cairo_surface_destroy(g.plotPic);
  g.plotPic = nullptr;
  g.plotShownSeq = ++g.plotSeq;
}

// Brings the plot in view towards the one wanted: painted in place for a whole frame, else
// taken from the plot thread when it finished a newer one, and asked for there.
void choosePlot(Scene& sc, bool whole) {
  Gui& g = sc.g;
  PlotView want = plotWanted(g);
  // The frame in memory may come from elsewhere (the panel thread, the last editor of its
  // size): only a plot it shows may stay in view.
  const bool inView = !whole && !g.plotShown.key.empty() && !g.shown.empty() &&
                      g.shown.back().key == g.plotShown.key;
  if (g.plotWorker != nullptr) {
    PlotTag t;
    PlotResult r;
    if (g.plotWorker->worker.take(t, r) && inView && t.seq > g.plotShownSeq &&
        r.pic.get() != nullptr && want.key != g.plotShown.key) {
      g.plotShown = std::move(r.view);
      if (g.plotPic != nullptr) cairo_surface_destroy(g.plotPic);
      g.plotPic = r.pic.release();
      g.plotChanged = r.base == g.plotShownSeq ? r.changed : sc.plotBox;
      g.plotShownSeq = t.seq;
    }
  }
  if (inView && want.key == g.plotShown.key) return;
  if (!inView || !g.plotAway) {
    plotInPlace(g, std::move(want));
    return;
  }
  if (g.plotWorker == nullptr) g.plotWorker = new PlotWorker;
  bool asked = false;
  g.plotWorker->worker.inspect([&](const PlotTag* waiting, const PlotTag* running, const PlotTag*) {
    asked = (waiting != nullptr && waiting->key == want.key) ||
            (running != nullptr && running->key == want.key);
    return false;
  });
  if (asked) return;
  const double s = sc.s, u = sc.u;
  const PixBox box = sc.plotBox;
  const int w = std::max(1, g.w);
  PlotTag tag{g.plotSeq + 1, want.key};
  // The picture in view, to find where the new one differs from it.
  std::shared_ptr<Surface> before;
  if (g.plotPic != nullptr)
    before = std::make_shared<Surface>(cairo_surface_reference(g.plotPic));
  const unsigned long base = g.plotShownSeq;
  auto job = [v = want, s, u, box, w, before, base](PlotResult& out) {
    // As high as the frame down to the plot's last row, and as wide, so that it is painted by
    // the very transformation of the frame; the rows above it are never touched.
    Surface pic(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, std::max(1, box.y1)));
    if (cairo_surface_status(pic.get()) != CAIRO_STATUS_SUCCESS) return;
    cairo_t* cr = cairo_create(pic.get());
    paintPlotArea(cr, v, s, u, box);
    cairo_destroy(cr);
    cairo_surface_flush(pic.get());
    out.base = base;
    out.changed = box;
    if (before != nullptr && cairo_image_surface_get_width(before->get()) == w &&
        cairo_image_surface_get_height(before->get()) == std::max(1, box.y1))
      out.changed = differing(before->get(), pic.get(), box);
    out.pic = std::move(pic);
    out.view = v;
  };
  if (g.plotWorker->worker.post(std::move(tag), std::move(job)))
    ++g.plotSeq;
  else
    plotInPlace(g, std::move(want));
}

// Reads the frame's inputs, takes the panel picture for the width and brings the curves up to
// date: what every frame, whole or in parts, starts with.
void prepare(Scene& sc, bool whole) {
  Gui& g = sc.g;
  sc.s = g.w / 2430.0;
  sc.u = g.w / 1200.0;
  ParamArray<double>& P = sc.P;
  for (int i = 0; i < NPARAMS; ++i) P[i] = g.getParam(i);

  if (g.panelCache == nullptr || g.cacheScale != sc.s) {
    // The panel thread may be drawing this very picture, reading the photograph meanwhile.
    cairo_surface_t* pic = keptPanel(g.photo, sc.s);
    if (pic == nullptr && g.panelWorker != nullptr) {
      // A build of this very picture may be on its way.
      g.panelWorker->idle();
      PanelResult r;
      if (g.panelWorker->take(sc.s, r)) pic = r.pic.release();
    }
    if (pic == nullptr) {
      pic = buildPanel(g.photo, sc.s);
      ++g.panelBuilds;
    }
    keepPanel(g.photo, sc.s, pic);
    if (g.panelCache != nullptr) cairo_surface_destroy(g.panelCache);
    g.panelCache = pic;
    g.cacheScale = sc.s;
  }

  sc.distortion = P[Param::Distortion] > 0.5;
  sc.tapAmp = P[Param::SignalTap] > 0.5;
  sc.dial = dialOf(P[Param::Oversampling], P[Param::Eco]);
  sc.taper = static_cast<int>(std::clamp(std::lround(P[Param::Taper]), 0L, 2L));
  if (g.status) sc.status = g.status();
  const double mv = P[Param::InstrumentLevel];
  std::snprintf(sc.input, sizeof sc.input, "%.0f mV", mv);
  std::snprintf(sc.inputDbu, sizeof sc.inputDbu, "%+.1f dBu",
                20 * std::log10(std::max(mv, 1e-6) / 1000 / std::sqrt(2.0) / 0.7745966692));
  std::snprintf(sc.output, sizeof sc.output, "%+.1f dB", P[Param::OutputLevel]);
  std::snprintf(sc.mismatch, sizeof sc.mismatch, "%.1f %%", P[Param::Mismatch]);
  if (P[Param::InputReference] > 0.5)
    std::snprintf(sc.ref, sizeof sc.ref, "at 0 dBFS (old) \xC2\xB7 click: auto");
  else if (g.inputDb < -900)
    std::snprintf(sc.ref, sizeof sc.ref, "at your peak (not heard yet)");
  else
    std::snprintf(sc.ref, sizeof sc.ref, "at your peak (%.1f dBFS) \xC2\xB7 reset", g.inputDb);

  collectCurves(g);
  refreshCurves(g, P);
  sc.plotBox = dev(sc, PLOT, 56, 33, 1190, 263);
  choosePlot(sc, whole);
  sc.lo = g.plotShown.lo;
  sc.hi = g.plotShown.hi;
  sc.step = g.plotShown.step;
}

void drawPart(cairo_t* cr, const Scene& sc, const Part& p) {
  cairo_save(cr);
  enter(cr, p.space, sc);
  p.draw(cr, sc, p.arg);
  cairo_restore(cr);
}

// A part drawn inside one box of window pixels.
void clipped(cairo_t* cr, const Scene& sc, const Part& p, const PixBox& b) {
  cairo_save(cr);
  cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  cairo_clip(cr);
  drawPart(cr, sc, p);
  cairo_restore(cr);
}

// Grows the boxes into ones that do not overlap, so no pixel is sent twice.
void mergeBoxes(std::vector<PixBox>& boxes) {
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j)
        if (meets(boxes[i], boxes[j])) {
          boxes[i] = unite(boxes[i], boxes[j]);
          boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          break;
        }
  }
}

}  // namespace

std::vector<PixBox> Gui::paintFrame(cairo_t* cr, bool whole) {
  Scene sc(*this);
  prepare(sc, whole || shown.empty());
  std::vector<Part> parts;
  listParts(cr, sc, parts);
  std::vector<PixBox> dirty;
  if (whole || shown.size() != parts.size()) {
    ++wholePaints;
    for (const Part& p : parts) drawPart(cr, sc, p);
    dirty.push_back(PixBox{0, 0, w, h});
  } else {
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].key != shown[i].key) {
        const PixBox b = parts[i].narrow ? parts[i].changed : unite(shown[i].box, parts[i].box);
        if (!b.empty()) dirty.push_back(b);
      }
    // Every other part that reaches those pixels is drawn again whole, so its box joins
    // them, and so on; the boxes stay apart rather than grow into the rectangles around them.
    std::vector<char> whole(parts.size(), 0);
    auto reached = [&](const PixBox& box) {
      for (const PixBox& d : dirty)
        if (meets(box, d)) return true;
      return false;
    };
    for (bool grown = true; grown;) {
      grown = false;
      for (std::size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].ground && !whole[i] && reached(parts[i].box)) {
          whole[i] = 1;
          dirty.push_back(parts[i].box);
          grown = true;
        }
    }
    // Inside those pixels every part that reaches them is drawn again in order over the
    // opaque background, so they are those a whole frame would have. A part of ink is drawn
    // inside its own box alone, which holds all of it, so nothing cuts it.
    if (!dirty.empty()) {
      // A fill under the others is laid down once in each of the boxes the changed pixels
      // make, which do not overlap: where two overlapped, its antialiased edge would be laid
      // down twice.
      cairo_region_t* rg = cairo_region_create();
      for (const PixBox& d : dirty) {
        const cairo_rectangle_int_t r{d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0};
        cairo_region_union_rectangle(rg, &r);
      }
      std::vector<PixBox> cut(static_cast<std::size_t>(cairo_region_num_rectangles(rg)));
      for (std::size_t k = 0; k < cut.size(); ++k) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(rg, static_cast<int>(k), &r);
        cut[k] = PixBox{r.x, r.y, r.x + r.width, r.y + r.height};
      }
      cairo_region_destroy(rg);
      // Of the fills under a box, those a later one covers whole are not drawn there.
      std::vector<std::size_t> top(cut.size(), 0);
      for (std::size_t k = 0; k < cut.size(); ++k)
        for (std::size_t i = 0; i < parts.size(); ++i)
          if (parts[i].ground && holds(parts[i].solid, cut[k])) top[k] = i;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        if (p.ground) {
          for (std::size_t k = 0; k < cut.size(); ++k)
            if (i >= top[k] && meets(p.box, cut[k])) clipped(cr, sc, p, cut[k]);
        } else if (whole[i]) {
          clipped(cr, sc, p, p.box);
        }
      }
    }
    mergeBoxes(dirty);
  }
  shown.resize(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    shown[i].key = std::move(parts[i].key);
    shown[i].box = parts[i].box;
  }
  return dirty;
}

void Gui::drawTo(cairo_t* cr) { paintFrame(cr, true); }

void sizeMoved(Gui& g) { g.sizeTime = monoNow(); }

bool sizeMoving(const Gui& g) { return monoNow() - g.sizeTime < SIZE_REST; }

// A whole frame of the editor as it is now, painted on the panel thread with the picture just
// built: the main thread adopts it as the frame in view and paints anew only the parts that
// changed since, instead of a whole frame at the new size.
static PanelTask stillTask(const Gui& g) {
  auto still = std::make_shared<Gui>();
  auto vals = std::make_shared<ParamArray<double>>();
  for (int i = 0; i < NPARAMS; ++i) (*vals)[i] = g.getParam(i);
  still->getParam = [vals](int i) { return i >= 0 && i < NPARAMS ? (*vals)[i] : 0.0; };
  if (g.status) {
    std::string st = g.status();
    still->status = [st] { return st; };
  }
  // Only for the panel part's key; the picture is given to the still ready-made.
  if (g.photo != nullptr) still->photo = cairo_surface_reference(g.photo);
  still->w = g.w;
  still->h = g.h;
  still->inputDb = g.inputDb;
  for (int i = 0; i < 5; ++i) still->meter[i] = g.meter[i];
  still->curveCur = g.curveCur;
  still->curveRef = g.curveRef;
  still->dragKnob = g.dragKnob;
  still->hoverKnob = g.hoverKnob;
  still->hot = g.hot;
  return [still](cairo_surface_t* pic, PanelResult& out) {
    if (still->photo == nullptr && out.photo.get() != nullptr)
      still->photo = cairo_surface_reference(out.photo.get());
    Surface frame(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, still->w),
                                             std::max(1, still->h)));
    if (cairo_surface_status(frame.get()) != CAIRO_STATUS_SUCCESS) return;
    still->panelCache = pic;
    still->cacheScale = still->w / 2430.0;
    cairo_t* cr = cairo_create(frame.get());
    still->paintFrame(cr, true);
    cairo_destroy(cr);
    still->panelCache = nullptr;
    cairo_surface_flush(frame.get());
    out.frame = std::move(frame);
    out.shown = std::move(still->shown);
  };
}

// The picture becomes the panel cache (and is kept for later editors), and a frame of the
// current size the frame in view.
static void usePanel(Gui& g, double s, cairo_surface_t* pic) {
  if (g.panelCache != nullptr) cairo_surface_destroy(g.panelCache);
  g.panelCache = pic;
  g.cacheScale = s;
}

static void adopt(Gui& g, double s, PanelResult& r) {
  if (g.photo == nullptr && r.photo.get() != nullptr) {
    g.photo = r.photo.release();
    g.photoPending = false;
  }
  cairo_surface_t* pic = r.pic.release();
  if (pic == nullptr) return;
  keepPanel(g.photo, s, pic);
  usePanel(g, s, pic);
  cairo_surface_t* f = r.frame.get();
  if (f != nullptr && cairo_image_surface_get_width(f) == std::max(1, g.w) &&
      cairo_image_surface_get_height(f) == std::max(1, g.h)) {
    if (g.lastFrame != nullptr) cairo_surface_destroy(g.lastFrame);
    g.lastFrame = r.frame.release();
    g.lastW = g.w;
    g.lastH = g.h;
    g.shown = std::move(r.shown);
    g.uploadAll = true;
  }
}

bool panelReady(Gui& g) {
  const double s = g.w / 2430.0;
  if (g.photoPending) {
    cairo_surface_t* ph = readyPhoto(g.photoPending);
    if (ph != nullptr && g.photo == nullptr)
      g.photo = ph;
    else if (ph != nullptr)
      cairo_surface_destroy(ph);
  }
  // Without a frame of this size in memory or left by the last editor of it, a picture
  // at hand is not enough: the whole frame would be painted here, so it comes from the
  // panel thread as well.
  const int w = std::max(1, g.w), h = std::max(1, g.h);
  const bool frameWanted = (g.lastFrame == nullptr || g.lastW != g.w || g.lastH != g.h) &&
                           !framesKept(g.photo, s, w, h);
  if (!frameWanted) {
    if (g.panelCache != nullptr && g.cacheScale == s) return true;
    if (!g.photoPending) {
      cairo_surface_t* pic = keptPanel(g.photo, s);
      if (pic != nullptr) {
        usePanel(g, s, pic);
        return true;
      }
    }
  }
  if (g.panelWorker == nullptr) g.panelWorker = new PanelWorker;
  PanelResult r;
  if (g.panelWorker->take(s, r)) {
    adopt(g, s, r);
    return true;
  }
  if (g.panelWorker->ask(g.photo, s, stillTask(g), g.photoPending)) return false;
  // Without a thread the photograph is waited for here.
  if (g.photoPending) {
    g.photo = sharedPhoto();
    g.photoPending = false;
  }
  return true;
}

// The plot thread's requests and the result not taken yet: waiting, running, done.
static void plotState(const Gui& g, bool st[3]) {
  st[0] = st[1] = st[2] = false;
  if (g.plotWorker == nullptr) return;
  g.plotWorker->worker.inspect([&](const PlotTag* w, const PlotTag* r, const PlotTag* d) {
    st[0] = w != nullptr;
    st[1] = r != nullptr;
    st[2] = d != nullptr;
    return false;
  });
}

bool plotOutstanding(const Gui& g) {
  bool st[3];
  plotState(g, st);
  return st[0] || st[1] || st[2];
}

void plotIdle(const Gui& g) {
  if (g.plotWorker != nullptr) g.plotWorker->worker.idle();
}

bool frameDue(const Gui& g) {
  if (g.frameWaits || !g.toSend.empty()) return true;
  bool st[3];
  plotState(g, st);
  if (st[2]) return true;
  return g.lastFrame != nullptr && (g.lastW != g.w || g.lastH != g.h) && !sizeMoving(g);
}

}  // namespace vktgui
