#pragma once
// What one frame is drawn from and the parts it is drawn as: the face the painter's drawing,
// its part list and its workers' glue share, and nothing outside the painter includes.
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "editor/gui.h"

namespace vktgui {

// The coordinate spaces of the editor: window pixels, photograph pixels, and the lower panel's
// units for its control strip, valve band and plot.
enum Space { WIN, PHOTO, STRIP, BAND, PLOT };

// Everything one frame is drawn from, read once at its start.
struct Scene {
  const Gui& g;
  double s = 0, u = 0;
  ParamArray<double> P;
  bool distortion = false, tapAmp = false;
  int dial = 0, taper = 0;
  std::string status;
  char input[32], output[32], mismatch[32], ref[64];
  // The level range of the plot the frame shows, its key, and the window pixels of its grid
  // and curves.
  double lo = 0, hi = 0, step = 0;
  std::string plotKey;
  PixBox plotBox;
  explicit Scene(const Gui& gui) : g(gui) {}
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

template <class... A>
std::string keyOf(const char* fmt, A... a) {
  char buf[192];
  const int n = std::snprintf(buf, sizeof buf, fmt, a...);
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, 191)));
}

// ---- the part list (parts.cpp)

// The parameters, the texts and the window's scale a frame shows, read without changing
// anything; the plot's fields are left to the caller.
void readScene(Scene& sc);
// The parts of one frame in drawing order, each with its inputs and its reach; with a null cr
// only the keys are wanted and the boxes of texts stay empty.
void listParts(cairo_t* cr, const Scene& sc, std::vector<Part>& parts);
// Window pixels covering a box of a space, with a pixel to spare for antialiased edges.
PixBox dev(const Scene& sc, Space sp, double x0, double y0, double x1, double y1);

// ---- the workers' glue (painter_workers.cpp)

// The panel picture for scale s in place as the panel cache: kept, finished by the panel
// thread, else built here.
void panelFor(Gui& g, double s);
// Asks for new curves when the parameters they depend on changed, at most every 0.1 s.
void refreshCurves(Gui& g, const ParamArray<double>& P);
// The key the curves for the parameters P are asked for under.
std::string curveKeyOf(const ParamArray<double>& P);
// The key of the plot of the curves in view at the editor's size, with its level range.
std::string plotKeyOf(const Gui& g, double lo, double hi, double step);
// Brings the plot in view towards the one wanted: painted in place for a whole frame, else
// taken from the plot thread when it finished a newer one, and asked for there.
void choosePlot(Gui& g, const Scene& sc, bool whole);

// ---- the drawing (painter.cpp)

// The transformation into a space, made by the same calls in every frame so that a part drawn
// alone lands on exactly the pixels it covers in a whole frame.
void enter(cairo_t* cr, Space sp, const Scene& sc);
// The plot's fill, grid and curves inside box, cr in window pixels: the same calls wherever
// they are painted, so a picture painted on the plot thread equals the plot painted in place.
void paintPlotArea(cairo_t* cr, const PlotView& v, double s, double u, const PixBox& box);

// Length of a drive-meter bar and its colour.
double meterBar(double m, unsigned& colour);

// What the parts show, shared by their drawing and their keys.
bool litable(const Label& l);
bool labelLit(const Scene& sc, const Label& l);
bool labelDim(const Scene& sc, const Label& l);
bool knobDark(const Scene& sc, int j);
bool ringed(const Gui& g, int j);
const char* toggleSub(const Scene& sc, int i);
int togglePos(const Scene& sc, int i);
bool toggleDim(const Scene& sc, int i);
const char* knobValue(const Scene& sc, int i);
double knobFrac(const Scene& sc, int i);
bool knobDim(const Scene& sc, int i);
long valveOf(const Scene& sc, int i);
bool valvesModified(const Scene& sc);

// The dial's sub-label and the taper's stand apart, off their centre lines: centred under their
// switches, "eco: 2x, amp 1x" runs into "volumes, treble, bass".
constexpr double DIAL_SUB_X = 500;
constexpr double TAPER_SUB_DX = 8;
extern const char* const TITLES[6];
extern const char* const KTITLE[3];
// Baselines of the lower knobs' title and value.
constexpr double KT_Y = 114, KV_Y = 131;
extern const char* const STAGES[5];

// Each part's drawing, in its space.
void drawBackground(cairo_t* cr, const Scene& sc, int);
void drawPanel(cairo_t* cr, const Scene& sc, int);
void drawLabel(cairo_t* cr, const Scene& sc, int i);
void drawLeader(cairo_t* cr, const Scene& sc, int);
void drawChannelLamp(cairo_t* cr, const Scene& sc, int);
void drawPowerLamp(cairo_t* cr, const Scene& sc, int);
void drawJackRing(cairo_t* cr, const Scene& sc, int);
void drawKnob(cairo_t* cr, const Scene& sc, int j);
void drawStripBack(cairo_t* cr, const Scene& sc, int);
void drawVersion(cairo_t* cr, const Scene& sc, int);
void drawStatus(cairo_t* cr, const Scene& sc, int);
void drawToggle(cairo_t* cr, const Scene& sc, int i);
void drawDial(cairo_t* cr, const Scene& sc, int);
void drawTaper(cairo_t* cr, const Scene& sc, int);
void drawLowerKnob(cairo_t* cr, const Scene& sc, int i);
void drawReference(cairo_t* cr, const Scene& sc, int);
void drawBandBack(cairo_t* cr, const Scene& sc, int);
void drawTubesTitle(cairo_t* cr, const Scene& sc, int);
void drawValve(cairo_t* cr, const Scene& sc, int i);
void drawReset(cairo_t* cr, const Scene& sc, int);
void drawTank(cairo_t* cr, const Scene& sc, int);
void drawDrive(cairo_t* cr, const Scene& sc, int);
void drawMeter(cairo_t* cr, const Scene& sc, int j);
void drawMeterLabel(cairo_t* cr, const Scene& sc, int j);
void drawPlotBack(cairo_t* cr, const Scene& sc, int);
void drawPlotTitle(cairo_t* cr, const Scene& sc, int);
void drawPlotLevels(cairo_t* cr, const Scene& sc, int);
void drawPlotFrequencies(cairo_t* cr, const Scene& sc, int);
void drawPlotArea(cairo_t* cr, const Scene& sc, int);

}  // namespace vktgui
