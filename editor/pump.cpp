// The editor's event pump, run by the host's 33 ms timer: status texts and meters from the audio
// side, pointer input turned into parameter changes, and a repaint when the signature changes.
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "editor/editor.h"
#include "editor/gui.h"
#include "editor/window.h"
#include "editor/x11_guard.h"
#include "plugin/editor_link.h"

namespace {

using vktgui::Editor;
using vktgui::Gui;
using vktgui::idOf;

static_assert(sizeof(Gui::meter) / sizeof(Gui::meter[0]) == shell::METER_COUNT,
              "one shown meter for each the audio side keeps");

// True when the curves must be asked for again: a settling they waited for has finished, or
// the host changed the sample rate they are computed at.
bool refreshStatus(Plugin* p, Editor& e, Gui& g) {
  const double peak = shell::inputPeakOf(p);
  g.inputDb = peak > 0 ? 20 * std::log10(peak) : -999;
  bool again = shell::takeCurveReady(p);
  if (g.curveRate != shell::sampleRateOf(p)) {
    if (g.curveRate != 0) again = true;
    g.curveRate = shell::sampleRateOf(p);
  }
  if (again) g.curveKey.clear();

  const long n = std::lround(shell::paramValue(p, vktgui::idOf(Param::Oversampling)));
  int factor = 4;
  const char* eco = "";
  if (n <= 0) {
    factor = 1;
  } else if (n == 1) {
    factor = 2;
    if (shell::paramValue(p, vktgui::idOf(Param::Eco)) > 0.5) eco = " eco";
  }
  const char* idle = shell::idleOf(p) ? " \xC2\xB7 idle (silent input)" : "";
  char line[96];
  std::snprintf(line, sizeof line, "%dx oversampling%s \xC2\xB7 %.0f Hz \xC2\xB7 stereo%s", factor,
                eco, shell::sampleRateOf(p), idle);
  ++e.statusTick;
  if (e.statusTick > 14 || e.statusLine != line) {
    e.statusTick = 0;
    e.statusLine = line;
    char text[160];
    std::snprintf(text, sizeof text, "CPU %.0f %% of one core \xC2\xB7 %s",
                  shell::cpuLoadOf(p) * 100, line);
    e.statusText = text;
  }
  for (int i = 0; i < shell::METER_COUNT; ++i)
    g.meter[i] = std::max(0.85 * g.meter[i], shell::meterOf(p, i));
  return again;
}

bool pressLeft(Gui& g, const XButtonEvent& b) {
  const double s = g.w / 2430.0, u = g.w / 1200.0;
  const double px = b.x / s, py = b.y / s;
  const double ux = b.x / u, uy = (b.y - 358 * s) / u;

  if (std::fabs(ux - vktgui::REF_X) < vktgui::REF_HALF && uy > 136 && uy < 154) {
    if (g.get(Param::InputReference) > 0.5)
      g.set(Param::InputReference, 0);
    else
      g.resetPeak();
    return true;
  }

  const int k = g.hitKnob(b.x, b.y);
  if (k >= 0) {
    const double t = b.time / 1000.0;
    if (k == g.clickKnob && t - g.clickTime < 0.35) {
      double v = 5;
      if (k == 8) v = 0;
      if (k == 9) v = 5.406910566064481;
      if (k == 10) v = 6;
      if (k == 11) v = 8;
      g.setKnob(k, v);
    } else {
      g.dragKnob = k;
      g.dragY = b.y;
      g.dragVal = g.knobVal(k);
      g.gesture(vktgui::knobParam(k), true);
    }
    g.hot = true;
    g.clickTime = t;
    g.clickKnob = k;
    return true;
  }

  for (const vktgui::Label& l : vktgui::LG) {
    const bool boost = std::strcmp(l.text, "PULL BOOST") == 0;
    const bool pullOn = std::strcmp(l.text, "PULL ON") == 0;
    if (!boost && !pullOn) continue;
    if (px < l.x - 8 || px > l.x + l.w + 8 || py < l.y - 10 || py > l.y + l.h + 10) continue;
    const Param q = boost ? vktgui::boostParam(l.id) : Param::Channel;
    g.set(q, g.get(q) > 0.5 ? 0 : 1);
    return true;
  }

  const double hx = px - 116, hy = py - 218, lx = px - 272, ly = py - 218;
  if (hx * hx + hy * hy <= 3364) {
    g.set(Param::InputJack, 0);
    return true;
  }
  if (lx * lx + ly * ly <= 3136) {
    g.set(Param::InputJack, 1);
    return true;
  }

  if (uy >= 155 && uy <= 191) {
    static const double VX[3] = {84, 220, 356};
    for (int i = 0; i < 3; ++i) {
      if (ux >= VX[i] && ux <= VX[i] + 128) {
        const Param v = vktgui::VALVE_P[i];
        g.set(v, static_cast<double>((std::lround(g.get(v)) + 1) % 5));
        return true;
      }
    }
    if (ux >= 494 && ux <= 622) {
      for (Param v : vktgui::VALVE_P) g.set(v, 0);
      return true;
    }
  }

  int sub = -1;
  const int id = g.hitSwitch(b.x, b.y, sub);
  if (id < 0) return false;
  if (id == idOf(Param::Oversampling))
    g.moveSwitch(id, sub >= 0 ? sub + 100 : 0);
  else if (id == idOf(Param::Taper))
    g.moveSwitch(id, sub == 0 ? -1 : 1);
  else
    g.moveSwitch(id, 0);
  return true;
}

bool pressWheel(Gui& g, const XButtonEvent& b) {
  const bool up = b.button == Button4;
  const int k = g.hitKnob(b.x, b.y);
  if (k >= 0) {
    g.setKnob(k, g.knobVal(k) + (up ? 0.2 : -0.2));
    return true;
  }
  int sub = -1;
  const int id = g.hitSwitch(b.x, b.y, sub);
  if (id == idOf(Param::Oversampling))
    g.moveSwitch(id, up ? 1 : -1);
  else if (id >= 0)
    g.moveSwitch(id, up ? -1 : 1);
  return true;
}

// One event for the editor's window; true when it asks for a repaint.
bool handle(Gui& g, const XEvent& ev) {
  switch (ev.type) {
    case ButtonPress: {
      const XButtonEvent& b = ev.xbutton;
      if (b.button == Button4 || b.button == Button5) return pressWheel(g, b);
      if (b.button == Button1) return pressLeft(g, b);
      return false;
    }
    case ButtonRelease:
      if (ev.xbutton.button == Button1 && g.dragKnob >= 0) {
        g.gesture(vktgui::knobParam(g.dragKnob), false);
        g.dragKnob = -1;
        return true;
      }
      return false;
    case MotionNotify: {
      const XMotionEvent& m = ev.xmotion;
      if (g.dragKnob >= 0) {
        const double rate = g.dragKnob <= 8 ? 0.04 / (g.w / 2430.0) : 0.05 / (g.w / 1200.0);
        g.setKnob(g.dragKnob, g.dragVal + (g.dragY - m.y) * rate);
        return true;
      }
      const int before = g.hoverKnob;
      g.hoverKnob = g.hitKnob(m.x, m.y);
      g.hot = g.hoverKnob >= 0;
      return g.hoverKnob != before;
    }
    case LeaveNotify: {
      const bool had = g.hoverKnob >= 0;
      g.hoverKnob = -1;
      if (g.dragKnob < 0) g.hot = false;
      return had;
    }
    case Expose:
      // The server dropped what the window showed; the frame in memory is still whole.
      g.uploadAll = true;
      g.standW = g.standH = 0;
      return true;
    default:
      return false;
  }
}

void tick(Plugin* p, Editor& e, Gui& g) {
  // The painter asks for curves, so a cleared key needs a frame; finished curves and a scaled
  // frame left from a size that has since rested need one as well.
  bool repaint = refreshStatus(p, e, g);
  if (vktgui::collectCurves(g)) repaint = true;
  if (vktgui::frameDue(g)) repaint = true;
  Display* d = e.display;
  // Before the window exists the editor has no display of its own yet; the shared one still
  // collects nothing for it, so there is nothing to drain.
  while (d != nullptr && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (g.window == 0) continue;
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == g.window) {
      if (g.surface != nullptr) {
        cairo_surface_destroy(g.surface);
        g.surface = nullptr;
      }
      g.window = 0;
      continue;
    }
    if (ev.xany.window != g.window) continue;
    if (handle(g, ev)) repaint = true;
  }
  if (g.window != 0) {
    std::string sig = g.signature();
    if (repaint || sig != g.lastSig) {
      g.lastSig = std::move(sig);
      vktgui::repaint(g);
    }
  }
}

void on_timer(const clap_plugin* plugin, clap_id) {
  shell::checkMainThread(plugin, "timer-support.on_timer");
  Plugin* p = shell::instanceOf(plugin);
  if (p == nullptr) return;
  // No editor state, no editor to tick; the timer never makes one.
  Editor* e = vktgui::editorIf(p);
  if (e == nullptr) return;
  guardedVoid([&] {
    qmx::Guard guard;
    std::unique_lock<std::recursive_mutex> lk(e->guiMutex, std::try_to_lock);
    if (!lk.owns_lock() || e->gui == nullptr) return;
    // A failure inside the tick (a bridge callback missing, say) abandons only this tick.
    try {
      tick(p, *e, *e->gui);
    } catch (...) {
    }
  });
}

}  // namespace

const clap_plugin_timer_support EXT_TIMER = {on_timer};
