#pragma once
// The editor object: window, surfaces, the bridge callbacks into the plug-in, pointer and repaint
// state and the curve cache, with the control map and painter that work on it.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin/params.h"

struct _XDisplay;

namespace vktgui {

struct CurvePair;
struct CurveWorker;
struct PanelWorker;
struct PlotWorker;

// A parameter's id as the int the control map and the callbacks into the plug-in carry.
constexpr int idOf(Param p) { return static_cast<int>(p); }

// Parameters of the nine photographed knobs, in knob-index order.
extern const Param KPARAM[9];
// Centre lines and parameters of the six two-position toggles of the lower panel.
extern const double SW_X[6];
extern const Param SW_P[6];
// Valve-type parameters of V101..V103.
extern const Param VALVE_P[3];
// Centre lines of the INPUT, OUTPUT and TUBE MISMATCH knobs of the lower panel, and their
// centres' height.
extern const double KN_X[3];
constexpr double KN_Y = 72;
// Centre and baseline of the input-reference line under the lower knobs, and the half-width of
// the strip around it that a click on the line hits.
constexpr double REF_X = 985;
constexpr double REF_Y = 148;
constexpr double REF_HALF = 85;
// Short valve names by valve-type index.
extern const char* const TUBE_SHORT[5];

// A label box on the photograph, photograph pixels; (x, y) top-left, h the text height.
struct Label {
  const char* text;
  const char* id;
  double x, y, w, h;
};
extern const Label LG[20];

// A photographed knob: printed scale ring, pointer pivot, cap kind and skirt radii.
struct KnobGeo {
  const char* id;
  double cx, cy, R;
  double px, py;
  int kind;
  double r1, r2;
};
extern const KnobGeo KG[9];

// Window pixels [x0, x1) x [y0, y1).
struct PixBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// One part of the frame in view: the inputs it was drawn from and the pixels its ink may reach.
struct PartView {
  std::string key;
  PixBox box;
};

// Seconds on the monotonic clock.
double monoNow();

// What the response plot's grid and curves are drawn from, and its key: the frame's size, the
// level range and the curves' bytes.
struct PlotView {
  std::string key;
  std::vector<double> cur, ref;
  double lo = 0, hi = 0, step = 0;
};

struct Gui {
  _XDisplay* display = nullptr;
  unsigned long window = 0;
  unsigned long parent = 0;
  cairo_surface_t* surface = nullptr;
  cairo_surface_t* photo = nullptr;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::function<double(int)> getParam;
  std::function<void(int, double)> setParam;
  // The same reads and edits by parameter name.
  double get(Param p) const { return getParam(idOf(p)); }
  void set(Param p, double v) { setParam(idOf(p), v); }
  std::function<std::string()> status;
  std::function<void(int, bool)> gesture;
  double inputDb = -999;
  std::function<void()> resetPeak;
  double meter[5] = {0, 0, 0, 0, 0};
  std::function<void(std::vector<double>&, std::vector<double>&)> curves;
  std::vector<double> curveCur;
  std::vector<double> curveRef;
  std::string curveKey;
  double curveTime = 0;
  bool curvePending = false;
  std::int32_t dragKnob = -1;
  double dragY = 0;
  double dragVal = 0;
  std::int32_t hoverKnob = -1;
  bool hot = false;
  double clickTime = 0;
  std::int32_t clickKnob = -2;
  cairo_surface_t* panelCache = nullptr;
  double cacheScale = 0;
  // Builds the panel picture for a rested size away from the main thread; owned, made by the
  // first request.
  PanelWorker* panelWorker = nullptr;
  // Panel pictures drawTo had to build itself, and whole frames it painted, on the thread that
  // paints.
  unsigned panelBuilds = 0;
  unsigned wholePaints = 0;
  // The signature when the timer last repainted.
  std::string lastSig;
  // Work for the curve thread from the live parameters; when set, curves are computed there
  // instead of by the curves callback on the main thread.
  std::function<std::function<void(CurvePair&)>()> curveTask;
  CurveWorker* curveWorker = nullptr;  // owned; made by the first request
  // Key of a provisional pair whose settling was already asked for, so a failed settling is
  // not asked for again and again.
  std::string curveSettleKey;
  // Sample rate the curves in view were asked for.
  double curveRate = 0;
  // New curves are painted into the plot on a worker thread of its own, and a repaint takes
  // the finished picture: at the larger sizes the grid and curves would cost the host's main
  // thread milliseconds. Set for an editor in a window; otherwise the plot is painted in place.
  bool plotAway = false;
  PlotWorker* plotWorker = nullptr;  // owned; made by the first request
  // What the plot in view shows, and its picture when the worker painted it (null when it was
  // painted in place).
  PlotView plotShown;
  cairo_surface_t* plotPic = nullptr;
  // Where that picture differs from the plot in view before it.
  PixBox plotChanged;
  // The order of the last plot asked for or painted in place, and of the one in view.
  unsigned long plotSeq = 0;
  unsigned long plotShownSeq = 0;
  // Monotonic time of the last size change; until the size rests the last full frame is
  // shown scaled instead of painting every step of a drag anew.
  double sizeTime = -1e9;
  // The last fully painted frame, composed in memory, and its size.
  cairo_surface_t* lastFrame = nullptr;
  std::int32_t lastW = 0;
  std::int32_t lastH = 0;
  // The parts of the frame last painted by paintFrame, in drawing order.
  std::vector<PartView> shown;
  // Size of the scaled stand-in the window shows, 0 when it shows the frame in memory.
  std::int32_t standW = 0;
  std::int32_t standH = 0;
  // The window lost its content (exposed, newly shown): the whole frame on the server is
  // copied to it again.
  bool uploadAll = true;
  // The frame on the server, a surface like the window's (a pixmap for an X window) that holds
  // the frame in memory: changes are sent to it and copied from it to the window by the
  // server, and while the size moves the window shows it unscaled over the background.
  cairo_surface_t* held = nullptr;
  std::int32_t heldW = 0;
  std::int32_t heldH = 0;
  // A frame of a new size on its way to the server, and the boxes of the frame in memory not
  // sent to it yet: a whole frame is sent in bands over several ticks, so no tick costs the
  // host's main thread more than a few milliseconds; held is shown until it is complete.
  cairo_surface_t* filling = nullptr;
  std::int32_t fillW = 0;
  std::int32_t fillH = 0;
  std::vector<PixBox> toSend;
  // The last repaint sent none of them: the next sends at least one.
  bool sentNone = false;
  // The window waits for its first frame, painted on the panel thread.
  bool frameWaits = false;
  // The shared photograph is still being decoded; the panel thread waits for it.
  bool photoPending = false;

  Gui() = default;
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // Paints the whole editor into cr, whose user space is window pixels.
  void drawTo(cairo_t* cr);
  // Paints into cr, which holds the frame last painted through it unless whole is set, only
  // the parts whose inputs changed since, each inside the pixels it and its old ink reach;
  // returns those pixels (the whole window for a whole frame). The result equals a whole frame.
  std::vector<PixBox> paintFrame(cairo_t* cr, bool whole);

  // Control map, window pixels in: knob index or -1; switch id or -1 with its sub-position.
  int hitKnob(double x, double y) const;
  int hitSwitch(double x, double y, int& sub) const;
  // Knob position 0..10 from the live parameter, and a position written back to it.
  double knobVal(int k) const;
  void setKnob(int k, double v);
  // A switch action: a = 0 steps, a < 0 or a > 0 moves; the dial jumps to a - 100 for a >= 100.
  void moveSwitch(int id, int a);

  // The keys of the parts a repaint would paint now, with the curves' request and a tick while
  // one is postponed; a change means a repaint is due.
  std::string signature() const;
};

// Parameter id a knob index drives, -1 for none.
int knobParam(int k);
// The boost parameter pulled at the knob whose label id is id: "t", "m", else the bass one.
Param boostParam(const char* id);
// Dial position 0 "1x", 1 "eco", 2 "2x", 3 "4x" from the oversampling and eco values.
int dialOf(double oversampling, double eco);

// Adopts the pair the curve thread finished; true when the plot has new curves to show.
bool collectCurves(Gui& g);
// A curve computation is postponed, waiting, running or not collected yet.
bool curvesOutstanding(Gui& g);
// A plot picture is being painted or waits to be taken by a repaint.
bool plotOutstanding(const Gui& g);
// Returns once no plot picture is being painted.
void plotIdle(const Gui& g);
// The window size changed just now; it is still moving; it has rested while the frame in view
// is the scaled one of another size, so a full repaint is due.
void sizeMoved(Gui& g);
bool sizeMoving(const Gui& g);
bool frameDue(const Gui& g);
// The panel picture for the current width is in place, adopted from the panel thread once it
// is finished there together with a whole frame painted with it, which becomes the frame in
// view; false while it is still being built, when it has been asked for. True as well when no
// thread can build it: the painter then builds it itself.
bool panelReady(Gui& g);
// How long a size must hold before the editor is painted anew for it, seconds.
constexpr double SIZE_REST = 0.2;

// Level range of the response plot for the two curves (lo, hi in dB, grid step).
void plotRange(const std::vector<double>& cur, const std::vector<double>& ref, double& lo,
               double& hi, double& step);

// The speaker's closed-form magnitude at f hertz (vented box, voice-coil roll-off, low-pass).
double speakerFactor(double f);

}  // namespace vktgui
