// The painter's part list: the parts a frame is drawn as with their keys and reach, the repaint
// of only those whose keys changed, and the repaint signature made of the same keys.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "editor/draw.h"
#include "editor/gui.h"
#include "editor/scene.h"

namespace vktgui {

namespace {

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

}  // namespace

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

namespace {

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
  if (cr == nullptr) return PixBox{};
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

}  // namespace

void readScene(Scene& sc) {
  const Gui& g = sc.g;
  sc.s = g.w / 2430.0;
  sc.u = g.w / 1200.0;
  ParamArray<double>& P = sc.P;
  for (int i = 0; i < NPARAMS; ++i) P[i] = g.getParam(i);
  sc.distortion = P[Param::Distortion] > 0.5;
  sc.tapAmp = P[Param::SignalTap] > 0.5;
  sc.dial = dialOf(P[Param::Oversampling], P[Param::Eco]);
  sc.taper = static_cast<int>(std::clamp(std::lround(P[Param::Taper]), 0L, 2L));
  if (g.status) sc.status = g.status();
  const double mv = P[Param::InstrumentLevel];
  std::snprintf(sc.input, sizeof sc.input, "%.0f mV \xC2\xB7 %+.1f dBu", mv,
                20 * std::log10(std::max(mv, 1e-6) / 1000 / std::sqrt(2.0) / 0.7745966692));
  std::snprintf(sc.output, sizeof sc.output, "%+.1f dB", P[Param::OutputLevel]);
  std::snprintf(sc.mismatch, sizeof sc.mismatch, "%.1f %%", P[Param::Mismatch]);
  if (P[Param::InputReference] > 0.5)
    std::snprintf(sc.ref, sizeof sc.ref, "at 0 dBFS (old) \xC2\xB7 click: auto");
  else if (g.inputDb < -900)
    std::snprintf(sc.ref, sizeof sc.ref, "at your peak (not heard yet)");
  else
    std::snprintf(sc.ref, sizeof sc.ref, "at your peak (%.1f dBFS) \xC2\xB7 reset", g.inputDb);
  sc.plotBox = dev(sc, PLOT, 56, 33, 1190, 263);
}

namespace {

// Reads the frame's inputs, takes the panel picture for the width and brings the curves and
// the plot up to date: what every frame, whole or in parts, starts with.
void prepare(Gui& g, Scene& sc, bool whole) {
  readScene(sc);
  panelFor(g, sc.s);
  collectCurves(g);
  refreshCurves(g, sc.P);
  choosePlot(g, sc, whole);
  sc.lo = g.plotShown.lo;
  sc.hi = g.plotShown.hi;
  sc.step = g.plotShown.step;
  sc.plotKey = g.plotShown.key;
}

}  // namespace

// The parts of one frame in drawing order, each with its inputs and its reach.
void listParts(cairo_t* cr, const Scene& sc, std::vector<Part>& parts) {
  const Gui& g = sc.g;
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
    const double mx = litable(l) ? 9 : 1, my = litable(l) ? 8 : 1;
    add(PHOTO, keyOf("%d%d", labelLit(sc, l), labelDim(sc, l)),
        dev(sc, PHOTO, l.x - mx, l.y - my, l.x + l.w + mx, l.y + l.h + my), drawLabel, i);
  }
  add(PHOTO, "", dev(sc, PHOTO, 334.5, 50.5, 393.8, 53.5), drawLeader);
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
    b = unite(b, textBox(cr, sc, STRIP, toggleSub(sc, i), x, 144, 12, false, 1));
    add(STRIP, keyOf("%d|%d|%s", togglePos(sc, i), toggleDim(sc, i), toggleSub(sc, i)), b,
        drawToggle, i);
  }
  {
    PixBox b = dev(sc, STRIP, 456, 44, 556, 134);
    b = unite(b, textBox(cr, sc, STRIP, "OVERSAMPLING", 506, 46, 14, true, 1));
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
    add(STRIP, keyOf("%a|%d|%d|%s", knobFrac(sc, i), ringed(g, 9 + i), knobDim(sc, i),
                     knobValue(sc, i)),
        b, drawLowerKnob, i);
  }
  add(STRIP, sc.ref, textBox(cr, sc, STRIP, sc.ref, REF_X, REF_Y, 11, false, 1), drawReference);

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
  add(WIN, sc.plotKey, sc.plotBox, drawPlotArea);
  // The plot thread's picture is copied, not drawn: any box of it may be copied alone, and
  // it knows where it differs from the one before.
  if (g.plotPic != nullptr) {
    ground(sc.plotBox);
    parts.back().narrow = true;
    parts.back().changed = g.plotChanged;
  }
}

namespace {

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
  prepare(*this, sc, whole || shown.empty());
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

std::string Gui::signature() const {
  // The keys of the frame a repaint would paint now: the plot is the one the curves ask for,
  // which a repaint puts in view or asks the plot thread for.
  Scene sc(*this);
  readScene(sc);
  plotRange(curveCur, curveRef, sc.lo, sc.hi, sc.step);
  sc.plotKey = plotKeyOf(*this, sc.lo, sc.hi, sc.step);
  std::vector<Part> parts;
  listParts(nullptr, sc, parts);
  std::string s;
  // Each key after its length, so that no two lists of keys read the same.
  for (const Part& p : parts) {
    s += std::to_string(p.key.size());
    s += ':';
    s += p.key;
  }
  // Only a repaint asks for curves: new parameters for them need one, and while a request
  // is postponed the signature moves every tenth of a second until it is made.
  if (curves || curveTask) s += curveKeyOf(sc.P);
  s += '|';
  s += std::to_string(curvePending ? static_cast<int>(monoNow() * 10) : 0);
  return s;
}

}  // namespace vktgui
