// The painter's glue to its workers: curve requests and their collection, the plot painted on
// its own thread, and the panel picture and first frame handed over from the panel thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "editor/curve_worker.h"
#include "editor/gui.h"
#include "editor/panel_store.h"
#include "editor/panel_worker.h"
#include "editor/scene.h"

namespace vktgui {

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

std::string curveKeyOf(const ParamArray<double>& P) {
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
  return std::string(key, static_cast<std::size_t>(len));
}

// From the curve thread when there is one to ask, else from the curves callback at once.
void refreshCurves(Gui& g, const ParamArray<double>& P) {
  const std::string k = curveKeyOf(P);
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

namespace {

// The curve values as bytes: a curve that changed in any digit draws differently.
void appendBytes(std::string& k, const std::vector<double>& v) {
  k.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
  k.push_back('|');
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

}  // namespace

std::string plotKeyOf(const Gui& g, double lo, double hi, double step) {
  std::string k = keyOf("%d|%d|%a|%a|%a|", g.w, g.h, lo, hi, step);
  appendBytes(k, g.curveRef);
  appendBytes(k, g.curveCur);
  return k;
}

namespace {

// The plot the curves and the size ask for now.
PlotView plotWanted(const Gui& g) {
  PlotView v;
  v.cur = g.curveCur;
  v.ref = g.curveRef;
  plotRange(v.cur, v.ref, v.lo, v.hi, v.step);
  v.key = plotKeyOf(g, v.lo, v.hi, v.step);
  return v;
}

void plotInPlace(Gui& g, PlotView&& v) {
  g.plotShown = std::move(v);
  if (g.plotPic != nullptr) cairo_surface_destroy(g.plotPic);
  g.plotPic = nullptr;
  g.plotShownSeq = ++g.plotSeq;
}

}  // namespace

void choosePlot(Gui& g, const Scene& sc, bool whole) {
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

void panelFor(Gui& g, double s) {
  if (g.panelCache != nullptr && g.cacheScale == s) return;
  // The panel thread may be drawing this very picture, reading the photograph meanwhile.
  cairo_surface_t* pic = keptPanel(g.photo, s);
  if (pic == nullptr && g.panelWorker != nullptr) {
    // A build of this very picture may be on its way.
    g.panelWorker->idle();
    PanelResult r;
    if (g.panelWorker->take(s, r)) pic = r.pic.release();
  }
  if (pic == nullptr) {
    pic = buildPanel(g.photo, s);
    ++g.panelBuilds;
  }
  keepPanel(g.photo, s, pic);
  if (g.panelCache != nullptr) cairo_surface_destroy(g.panelCache);
  g.panelCache = pic;
  g.cacheScale = s;
}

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
