// The painter's drawing: the panel picture with its printed scales, and each part of a frame
// drawn in its own space from the scene it was read into, the response plot among them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "editor/draw.h"
#include "editor/gui.h"
#include "editor/panel_store.h"
#include "editor/panel_worker.h"
#include "editor/scene.h"

namespace vktgui {

// Angles throughout are degrees times DEG, measured from straight up, clockwise on screen.
static const double PI = 3.14159265358979323846;
static const double DEG = PI / 180;

// Knob value 0..10 as an angle from straight up, clockwise, in radians.
static double knobAngle(double v) { return (30 * v - 150) * DEG; }

// Leaves the path consumed and the source set to c for whatever follows.
static void fillRect(cairo_t* cr, double x, double y, double w, double h, unsigned c) {
  cairo_rectangle(cr, x, y, w, h);
  qmw::rgb(cr, c);
  cairo_fill(cr);
}

// Strokes with whatever colour, width, dash and cap are already set on cr.
static void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

// Returns a new RGB24 surface the caller owns, sized to the photograph's 2430 x 358 at scale s
// rounded up: s = 0.5 gives 1215 x 179. It can be built off the main thread, so it reads only its
// arguments and the constant KG table.
cairo_surface_t* buildPanel(cairo_surface_t* photo, double s) {
  const int cw = static_cast<int>(std::ceil(2430 * s));
  const int ch = static_cast<int>(std::ceil(358 * s));
  cairo_surface_t* cache = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cw, ch);
  cairo_t* cr = cairo_create(cache);
  // From here on, coordinates are photograph pixels.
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
    // The stroke's width scales with the ring, so every knob's scale looks alike at its own size.
    cairo_set_line_width(cr, 0.219 * R);
    // The round caps reach past the arc ends; shortening each end by half the line width in
    // angle keeps the printed segment length.
    const double hcap = 0.5 * 0.219 * R / (0.9935 * R);
    // Five segments at -120, -60, 0, 60 and 120 degrees: knob positions 1, 3, 5, 7 and 9, between
    // the numerals. Subtracting PI/2 turns an angle from straight up into cairo's angle from the
    // +x axis.
    for (int j = 0; j < 5; ++j) {
      const double th = (-120 + 60 * j) * DEG;
      const double a0 = th - 0.32288591161895097 + hcap - PI / 2;
      const double a1 = th + 0.32288591161895097 - hcap - PI / 2;
      // A new sub-path keeps the arc from being joined by a line to the previous current point.
      cairo_new_sub_path(cr);
      cairo_arc(cr, k.cx, k.cy, 0.9935 * R, a0, a1);
      cairo_stroke(cr);
    }
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    // The same height-to-size ratio stretchedLabel uses, making the numerals 0.205 R tall.
    cairo_set_font_size(cr, 0.205 * R / 0.72);
    // Numerals at knob values 0, 2, ... 10, which knobAngle puts at -150 to +150 degrees in steps
    // of 60.
    for (int j = 0; j < 6; ++j) {
      const double th = knobAngle(2.0 * j);
      cairo_save(cr);
      // Because the angle is from straight up and clockwise, x goes with sin and y with minus cos.
      cairo_translate(cr, k.cx + 0.9915 * R * std::sin(th), k.cy - 0.9915 * R * std::cos(th));
      // After the rotation the numeral's up points outward. Its baseline sits 0.1025 R inward of
      // the ring point, and -width / 2 - x_bearing centres its ink on the radius.
      cairo_rotate(cr, th);
      cairo_text_extents_t e;
      cairo_text_extents(cr, NUMERALS[j], &e);
      cairo_move_to(cr, -e.width / 2 - e.x_bearing, 0.1025 * R);
      cairo_show_text(cr, NUMERALS[j]);
      // show_text leaves a current point; clearing it keeps the next numeral's path clean.
      cairo_new_path(cr);
      cairo_restore(cr);
    }
  }
  cairo_destroy(cr);
  // Flushed so the finished pixels are in memory before the surface is handed on.
  cairo_surface_flush(cache);
  return cache;
}

// A label stretched to fill its box, its baseline on the box's bottom edge.
static void stretchedLabel(cairo_t* cr, const Label& l) {
  // The height is set from l.h; the width is then forced by scaling x alone. For example, text
  // measuring 100 in a 153-wide box is drawn at 1.53 times its width.
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, l.h / 0.72);
  cairo_text_extents_t e;
  cairo_text_extents(cr, l.text, &e);
  // No ink, or a width that is not a number, leaves the label unpainted instead of scaling by zero
  // or NaN.
  if (!(e.width > 0)) return;
  cairo_save(cr);
  cairo_translate(cr, l.x, l.y + l.h);
  cairo_scale(cr, l.w / e.width, 1);
  // Starting at -x_bearing makes the ink, not the pen, begin at l.x.
  cairo_move_to(cr, -e.x_bearing, 0);
  cairo_show_text(cr, l.text);
  cairo_new_path(cr);
  cairo_restore(cr);
}

// Length of a drive-meter bar and its colour.
double meterBar(double m, unsigned& colour) {
  // Lengths run 0..74. Past 2 the bar is full and red; otherwise it grows as 74 log10(1 + 4.5 m),
  // which reaches exactly 74 at m = 2. m = 1 gives about 54.8, the white tick drawMeter draws; m =
  // 0.7 gives about 45.7. Below 0.7 it is green, up to 1 amber, then red.
  if (!std::isfinite(m) || m < 0) m = 0;
  if (m > 2) {
    colour = 0xFF3B2A;
    return 74;
  }
  colour = m < 0.7 ? 0x3EC25A : (m < 1 ? 0xE8B23C : 0xFF3B2A);
  return std::min(74.0, 74 * std::log10(1 + 4.5 * m));
}

// The transformation into a space, made by the same calls in every frame so that a part drawn
// alone lands on exactly the pixels it covers in a whole frame.
void enter(cairo_t* cr, Space sp, const Scene& sc) {
  // The photograph band is at scale s from the window's origin. Every other space lies below it at
  // 358 s, in units of u, with the valve band 150 units and the plot 196 units further down.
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
static void enterPlot(cairo_t* cr, double s, double u) {
  cairo_translate(cr, 0, 358 * s);
  cairo_scale(cr, u, u);
  cairo_translate(cr, 0, 196);
}

// ---- window

void drawBackground(cairo_t* cr, const Scene&, int) {
  // Painting, not filling, covers whatever clip the frame has set.
  qmw::rgb(cr, 0x0A0A0A);
  cairo_paint(cr);
}

// Window pixels: the cache is already at scale s, so it is copied without resampling. It must have
// been built for this frame's scale.
void drawPanel(cairo_t* cr, const Scene& sc, int) {
  cairo_rectangle(cr, 0, 0, 2430 * sc.s, 358 * sc.s);
  cairo_set_source_surface(cr, sc.g.panelCache, 0, 0);
  cairo_fill(cr);
}

// ---- photograph band

bool litable(const Label& l) {
  // Only the boost and PULL ON labels ever get the lit box.
  return std::strcmp(l.text, "PULL BOOST") == 0 || std::strcmp(l.text, "PULL ON") == 0;
}

// A boost label lights when the boost at its knob is above 0.5; PULL ON lights while Channel is
// below 0.5, the same test that shows the channel lamp.
bool labelLit(const Scene& sc, const Label& l) {
  const bool boost = std::strcmp(l.text, "PULL BOOST") == 0;
  const bool pullOn = std::strcmp(l.text, "PULL ON") == 0;
  return (boost && sc.P[boostParam(l.id)] > 0.5) || (pullOn && sc.P[Param::Channel] < 0.5);
}

// The same conditions knobDark uses for knobs 2, 7 and 8 and for knob 0, so a dimmed label and its
// darkened knob change together.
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
    // The box reaches 8 units past the label on either side and 7 above and below. fill_preserve
    // keeps the rectangle for its outline.
    cairo_rectangle(cr, l.x - 8, l.y - 7, l.w + 16, l.h + 14);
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
void drawLeader(cairo_t* cr, const Scene&, int) { fillRect(cr, 334.5, 50.5, 59.3, 3, 0xD3D2CC); }

void drawChannelLamp(cairo_t* cr, const Scene& sc, int) {
  // Only on channel 1's condition. The gradient fades to fully transparent at its edge, so nothing
  // outside radius 33.6 changes.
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
  // SCREEN only brightens the photograph beneath. OVER is restored after, since cr goes on drawing
  // other parts.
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
  // Clearing first keeps the arc from starting with a line from a leftover current point.
  cairo_new_path(cr);
  // The ring marks the input in use: the left jack at 0.5 or below, the right one above.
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

// Indices 0..8 are the photographed knobs, 9..11 the lower knobs (9 + i) and 12 the reverb tank.
bool ringed(const Gui& g, int j) { return j == g.dragKnob || j == g.hoverKnob; }

void drawKnob(cairo_t* cr, const Scene& sc, int j) {
  const KnobGeo& k = KG[j];
  cairo_save(cr);
  // The pointer turns about its own pivot, not the ring's centre. The parameter is used directly
  // as a 0..10 position: 5 points straight up, 0 and 10 at -150 and +150 degrees.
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
  // Drawn after the pointer, so the 52 % black disc covers it too; at radius 1.22 R it also covers
  // the printed scale.
  if (knobDark(sc, j)) {
    cairo_arc(cr, k.cx, k.cy, 1.22 * k.R, 0, 2 * PI);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.52);
    cairo_fill(cr);
  }
  // Radius 0.8 R keeps the highlight inside the scale ring.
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
  // The strip's fill, with a one-unit line along its top edge.
  fillRect(cr, 0, 0, 1200, 150, 0x191B1F);
  fillRect(cr, 0, 0, 1200, 1, 0x2A2D33);
}

void drawVersion(cairo_t* cr, const Scene&, int) {
  qmw::rgb(cr, 0x6C7079);
  qmw::text(cr, "PLUGIN VERSION 3.51", 16, 20, 12, false, 0);
}

void drawStatus(cairo_t* cr, const Scene& sc, int) {
  // Without a status callback nothing is drawn; otherwise the text was read into the scene
  // beforehand.
  if (!sc.g.status) return;
  qmw::rgb(cr, 0x8D919A);
  qmw::text(cr, sc.status.c_str(), 1184, 20, 12, false, 2);
}

// Radii of the dial's position labels: the end labels stand further out, since at the inner
// radius the ink of a bold "1x" or "4x" reaches the box of its dot.
static const double DIAL_R[4] = {42, 34, 34, 42};

// Toggle titles by index, matching SW_X and SW_P.
const char* const TITLES[6] = {"BASS MOD", "TAP", "DISTORTION", "SPEAKER", "SOFT", "LATE"};

// Only the TAP toggle's sub-label depends on state. Its SUBS slot is null and never returned.
const char* toggleSub(const Scene& sc, int i) {
  static const char* const SUBS[6] = {"bass capacitors", nullptr,       "tube model",
                                      "15\" CB158, 78 l", "mod: C3 off", "mod: 2.2 M pad"};
  if (i == 1) return sc.tapAmp ? "fx loop + power amp" : "no power amp";
  return SUBS[i];
}

// A parameter above 0.5 selects the first of the two labels (ON, or AMP for the tap); anything
// else the second.
int togglePos(const Scene& sc, int i) { return sc.P[SW_P[i]] > 0.5 ? 0 : 1; }
// Only LATE is ever dimmed, while the second input jack is chosen.
bool toggleDim(const Scene& sc, int i) { return i == 5 && sc.P[Param::InputJack] > 0.5; }

void drawToggle(cairo_t* cr, const Scene& sc, int i) {
  static const char* const ON_OFF[2] = {"ON", "OFF"};
  static const char* const AMP_PRE[2] = {"AMP", "PREAMP"};
  qmw::toggle(cr, SW_X[i], 0, togglePos(sc, i), 2, TITLES[i], i == 1 ? AMP_PRE : ON_OFF,
              toggleSub(sc, i), toggleDim(sc, i));
}

// The four positions sit at -60, -20, 20 and 60 degrees from up around (506, 94), with the labels
// at DIAL_R, the dots at radius 23 and the knob at 17. The whole dial greys out when distortion is
// off, and the selected label and dot are highlighted only when it is on.
void drawDial(cairo_t* cr, const Scene& sc, int) {
  const int c = sc.dial;
  const bool bright = sc.distortion;
  qmw::rgb(cr, bright ? 0xDCDEE2 : 0x6A6A68);
  qmw::text(cr, "OVERSAMPLING", 506, 46, 14, true, 1);
  static const char* const DIAL[4] = {"1x", "eco", "2x", "4x"};
  for (int j = 0; j < 4; ++j) {
    const double a = (40 * j - 60) * DEG;
    qmw::rgb(cr, !bright ? 0x5A5A58 : (j == c ? 0xFFD98A : 0x8D919A));
    qmw::text(cr, DIAL[j], 506 + DIAL_R[j] * std::sin(a), 94 - DIAL_R[j] * std::cos(a) + 4, 12.5,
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
  // The same angle as position c's dot, 40 c - 60 degrees.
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

// sc.taper selects one of the three labels.
void drawTaper(cairo_t* cr, const Scene& sc, int) {
  static const char* const TAPER[3] = {"LOG 15 %", "LOG 10 %", "LINEAR"};
  qmw::toggle(cr, 614, 0, sc.taper, 3, "POT TAPER", TAPER, "volumes, treble, bass", false,
              TAPER_SUB_DX);
}

const char* const KTITLE[3] = {"INPUT", "OUTPUT", "TUBE MISMATCH"};

const char* knobValue(const Scene& sc, int i) {
  return i == 0 ? sc.input : (i == 1 ? sc.output : sc.mismatch);
}

// Fractions feed the same 300-degree sweep as the photographed knobs. The input level is
// logarithmic over 1..5000 after clamping: 1 gives 0, about 70.7 gives 0.5, 5000 gives 1. The
// output maps -36..24 dB to 0..1, so -6 dB points up. Mismatch is divided by 10. Neither of the
// last two is clamped.
double knobFrac(const Scene& sc, int i) {
  const ParamArray<double>& P = sc.P;
  if (i == 0)
    return std::log(std::clamp(P[Param::InstrumentLevel], 1.0, 5000.0)) / std::log(5000.0);
  if (i == 1) return (P[Param::OutputLevel] + 36) / 60;
  return P[Param::Mismatch] / 10;
}

// INPUT dims without distortion, TUBE MISMATCH unless distortion and the amp tap are both on, and
// OUTPUT never.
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
  // A fraction of 0 points to -150 degrees and 1 to +150.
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
}

// The text is read into the scene beforehand. A click within REF_HALF of REF_X on this line hits
// it.
void drawReference(cairo_t* cr, const Scene& sc, int) {
  qmw::rgb(cr, 0x9A9EA6);
  qmw::text(cr, sc.ref, REF_X, REF_Y, 11, false, 1);
}

// ---- valve band

void drawBandBack(cairo_t* cr, const Scene&, int) { fillRect(cr, 0, 0, 1200, 46, 0x16181C); }

void drawTubesTitle(cairo_t* cr, const Scene&, int) {
  qmw::rgb(cr, 0xDCDEE2);
  qmw::text(cr, "TUBES", 16, 28, 14, true, 0);
}

// Rounded and capped at 4, so TUBE_SHORT is never read past its end. Values below 1 count as
// stock.
long valveOf(const Scene& sc, int i) { return std::min(std::lround(sc.P[VALVE_P[i]]), 4L); }

void drawValve(cairo_t* cr, const Scene& sc, int i) {
  // Box x for valves 0..2 is 84, 220 and 356. The boxes are 128 wide, so 8 units apart, and the
  // reset button follows at 494.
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

// True when any of the three valve parameters is above 0.5, and the reset button then draws
// brighter.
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

// The outline prefers the hover or drag ring (index 12), then the tank's state when the amp tap is
// on, else grey. The bar grows 7.4 units per unit of T: T = 5 gives 37. T of 0 or less shows
// LINEAR with no bar.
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

// Stage names by meter index, centred under each meter.
const char* const STAGES[5] = {"V101A", "V101B", "V102A", "V102B", "V103B"};

void drawMeterLabel(cairo_t* cr, const Scene&, int j) {
  qmw::rgb(cr, 0x9A9EA6);
  qmw::text(cr, STAGES[j], 772 + 82 * j + 38, 37, 11, false, 1);
}

// The range starts at -25..15 dB, and the curves only ever widen it. The reference counts only
// when the current curve is non-empty. Values that are not finite are skipped, and if none is left
// the defaults stand. For example, a minimum of -31.2 gives floor(-34.2 / 5) × 5 = -35, and a
// maximum of 8 gives ceil(11 / 5) × 5 = 15. The grid step becomes 10 once the span exceeds 60, as
// for -70..15.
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

// The frequencies that get labelled, brighter grid lines.
static const double MAJOR[10] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

// Three decades on a log scale: 20 Hz maps to 58, 20 kHz to 1182, and 1 kHz to about 694.5.
static double freqX(double f) { return 58 + 1124 * std::log(f / 20) / std::log(1000.0); }

// Point k is at 20 × 1000^(k / 119), so index 119 lands on 20 kHz. Levels map lo to 260 and hi to
// 36. hi - lo is at least 40 after plotRange, so span is never zero.
static void curvePath(cairo_t* cr, const std::vector<double>& c, double lo, double span) {
  for (std::size_t k = 0; k < c.size(); ++k) {
    const double f = 20 * std::pow(1000.0, static_cast<double>(k) / 119);
    double y = 260 - (c[k] - lo) * 224 / span;
    // A point that is not a number sits on the floor of the plot instead of breaking the path.
    if (!(y == y)) y = 260;
    // Clamping keeps an out-of-range value on the grid's edge instead of drawing over the title or
    // the labels.
    y = std::clamp(y, 36.0, 260.0);
    // The first point starts at x = 58, which is freqX(20).
    if (k == 0)
      cairo_move_to(cr, 58, y);
    else
      cairo_line_to(cr, freqX(f), y);
  }
}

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
  // The legend is right-aligned: the reference text ends at 1182, with its dashed sample from 38
  // to 8 units left of it. The current-setting text then ends 8 units before that sample, its
  // solid sample 38 units ahead of it.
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
  // The dash is cleared so later strokes on this cr are solid.
  cairo_set_dash(cr, nullptr, 0, 0);
  qmw::rgb(cr, 0xC8CCD4);
  qmw::text(cr, REF_TXT, xr, 22, 12, false, 0);
}

// The same level mapping as curvePath, so the grid lines and labels meet the curves.
static double levelY(double lo, double hi, double v) { return 260 - (v - lo) * 224 / (hi - lo); }
static double levelY(const Scene& sc, double v) { return levelY(sc.lo, sc.hi, v); }

// The grid of frequencies and levels under the curves, with the open strings' lines.
static void plotGrid(cairo_t* cr, const PlotView& sc) {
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
    // Multiples of 5 or 10 add up exactly in double, so the exact test for 0 finds the 0 dB line.
    qmw::rgb(cr, v == 0 ? 0x5A5E66 : 0x2A2D33);
    line(cr, 58, levelY(sc.lo, sc.hi, v), 1182, levelY(sc.lo, sc.hi, v));
  }
  qmw::rgb(cr, 0x3A3E46);
  // Drawn after the minor lines, so the brighter major lines lie on top.
  for (double f : MAJOR) line(cr, freqX(f), 36, freqX(f), 260);

  static const double STRING_F[2] = {41.2, 30.9};
  static const char* const STRING_TXT[2] = {"E", "B"};
  // Dashed at 80 % opacity and labelled just right of each line near the top. The dash is cleared
  // after each line.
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
    // Zero prints as "0" rather than "+0"; other levels carry their sign, as "+5" or "-10".
    if (v == 0)
      std::snprintf(label, sizeof label, "0");
    else
      std::snprintf(label, sizeof label, "%+.0f", v);
    qmw::text(cr, label, 50, levelY(sc, v) + 4, 12, false, 2);
  }
  cairo_save(cr);
  // The rotated "dB" is centred at y = 148, halfway between the grid's top at 36 and bottom at
  // 260.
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
  // Labels sit below the grid's bottom at 260, centred on their lines.
  for (int i = 0; i < 10; ++i) qmw::text(cr, MAJOR_TXT[i], freqX(MAJOR[i]), 277, 12, false, 1);
  qmw::text(cr, "Hz", 620, 294, 12, false, 1);
}

// The reference is drawn first, dashed grey, and the current curve over it, solid and wider. An
// empty curve is skipped. Dash and join are reset, because cr goes on to other parts.
static void plotCurves(cairo_t* cr, const PlotView& g) {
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
  // Clipped to box, so only the pixels asked for change. Each of the fill, grid and curves enters
  // the plot space in its own save and restore, so no state leaks from one into the next. The
  // title and the axis labels are separate parts and are not painted here.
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
  // With no picture from the plot thread, the plot is painted here from plotShown with this
  // frame's scale and unit.
  if (g.plotPic == nullptr) {
    paintPlotArea(cr, g.plotShown, sc.s, sc.u, b);
    return;
  }
  // SOURCE replaces the box's pixels with the picture's instead of blending over them. The picture
  // is placed at the window's origin, so its pixels line up with the window's.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, g.plotPic, 0, 0);
  cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  cairo_fill(cr);
}

}  // namespace vktgui
