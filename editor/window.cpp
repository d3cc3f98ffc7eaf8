// The CLAP gui extension: the editor object's creation and teardown, its embedded X11 child
// window with the cairo surface on it, the size model with its fixed aspect, and the timer.
#include "editor/window.h"

#include <X11/Xlib.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "editor/bridge.h"
#include "editor/draw.h"
#include "editor/editor.h"
#include "editor/gui.h"
#include "editor/panel_store.h"
#include "editor/x11_guard.h"
#include "plugin/editor_link.h"

namespace vktgui {

namespace {

// Bytes of pixels in one band of a whole frame sent to the server: sent whole, the first frame
// of a new size makes the shared memory it passes through grow at several milliseconds per
// megabyte.
constexpr long BAND_BYTES = 256 * 1024;
// What sending bands may cost one repaint of a window, seconds; the rest waits for the next
// tick.
constexpr double SEND_BUDGET = 0.002;

void fillBox(cairo_t* cr, const PixBox& b) {
  if (b.empty()) return;
  cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  cairo_fill(cr);
}

// Copies boxes of from, one request each: a single clip over several would send their whole
// extent.
void copyBoxes(cairo_surface_t* to, cairo_surface_t* from, const std::vector<PixBox>& boxes) {
  cairo_t* cr = cairo_create(to);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, from, 0, 0);
  for (const PixBox& b : boxes) fillBox(cr, b);
  cairo_destroy(cr);
}

// The window shows the last complete frame on the server unscaled over the background: the
// server copies it, and nothing is painted or sent from here.
void standIn(Gui& g) {
  if (g.standW == g.w && g.standH == g.h) return;
  g.standW = g.w;
  g.standH = g.h;
  const int cw = g.held != nullptr ? std::min(g.heldW, g.w) : 0;
  const int ch = g.held != nullptr ? std::min(g.heldH, g.h) : 0;
  if (cw > 0 && ch > 0) copyBoxes(g.surface, g.held, {PixBox{0, 0, cw, ch}});
  cairo_t* cr = cairo_create(g.surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  qmw::rgb(cr, 0x0A0A0A);
  fillBox(cr, PixBox{cw, 0, g.w, g.h});
  fillBox(cr, PixBox{0, ch, cw, g.h});
  cairo_destroy(cr);
}

// Sends boxes of the frame in memory to the frame on its way to the server, within the
// budget of a repaint on a window counted from its start, so that painting and sending
// together keep to it; a repaint that painted past it sends nothing, unless the last one
// sent nothing either. True when none is left.
bool sendSome(Gui& g, double start) {
  cairo_t* cr = cairo_create(g.filling);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, g.lastFrame, 0, 0);
  std::size_t i = 0;
  while (i < g.toSend.size()) {
    if (g.display != nullptr && monoNow() - start > SEND_BUDGET && (i > 0 || !g.sentNone))
      break;
    fillBox(cr, g.toSend[i++]);
  }
  g.sentNone = i == 0 && !g.toSend.empty();
  cairo_destroy(cr);
  g.toSend.erase(g.toSend.begin(), g.toSend.begin() + static_cast<std::ptrdiff_t>(i));
  return g.toSend.empty();
}

// Paints what changed into the frame in memory and sends it on; false when no frame could be
// made in memory.
bool compose(Gui& g) {
  const double start = monoNow();
  bool whole = false;
  if (g.lastFrame == nullptr || g.lastW != g.w || g.lastH != g.h) {
    if (g.lastFrame != nullptr) cairo_surface_destroy(g.lastFrame);
    // The frame the last editor of this size left behind needs only its differences.
    g.lastFrame = takeFrame(std::max(1, g.w), std::max(1, g.h), g.shown);
    whole = g.lastFrame == nullptr;
    if (whole)
      g.lastFrame =
          cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, g.w), std::max(1, g.h));
    g.lastW = g.w;
    g.lastH = g.h;
  }
  if (cairo_surface_status(g.lastFrame) != CAIRO_STATUS_SUCCESS) return false;
  cairo_t* fc = cairo_create(g.lastFrame);
  std::vector<PixBox> boxes = g.paintFrame(fc, whole);
  cairo_destroy(fc);
  cairo_surface_flush(g.lastFrame);

  const int w = std::max(1, g.w), h = std::max(1, g.h);
  if (g.held != nullptr && g.heldW == w && g.heldH == h && g.filling == nullptr) {
    copyBoxes(g.held, g.lastFrame, boxes);
    if (g.uploadAll) boxes.assign(1, PixBox{0, 0, w, h});
    g.uploadAll = false;
    g.standW = g.standH = 0;
    copyBoxes(g.surface, g.held, boxes);
    return true;
  }
  // A frame of a new size goes to the server in bands while the window still shows the
  // last complete one; what changes meanwhile is sent after them.
  if (g.filling == nullptr || cairo_surface_status(g.filling) != CAIRO_STATUS_SUCCESS ||
      g.fillW != w || g.fillH != h) {
    if (g.filling != nullptr) cairo_surface_destroy(g.filling);
    g.filling = cairo_surface_create_similar(g.surface, CAIRO_CONTENT_COLOR, w, h);
    g.fillW = w;
    g.fillH = h;
    g.toSend.clear();
    const int rows = static_cast<int>(std::max(1L, BAND_BYTES / (4L * w)));
    for (int y = 0; y < h; y += rows) g.toSend.push_back(PixBox{0, y, w, std::min(h, y + rows)});
  } else {
    g.toSend.insert(g.toSend.end(), boxes.begin(), boxes.end());
  }
  if (!sendSome(g, start)) {
    standIn(g);
    return true;
  }
  if (g.held != nullptr) cairo_surface_destroy(g.held);
  g.held = g.filling;
  g.heldW = w;
  g.heldH = h;
  g.filling = nullptr;
  g.uploadAll = false;
  g.standW = g.standH = 0;
  copyBoxes(g.surface, g.held, {PixBox{0, 0, w, h}});
  return true;
}

}  // namespace

void repaint(Gui& g) {
  if (g.surface == nullptr) return;
  const bool shown = g.lastFrame != nullptr && g.lastW > 0;
  const bool resized = shown && (g.lastW != g.w || g.lastH != g.h);
  bool stand = shown && (sizeMoving(g) || (resized && !panelReady(g)));
  // A window's first frame comes from the panel thread unless the last editor of its size
  // left its picture and frame behind; painted elsewhere, the first frame is painted here.
  g.frameWaits = false;
  if (!shown && g.display != nullptr &&
      (g.photoPending || !framesKept(g.photo, g.w / 2430.0, std::max(1, g.w), std::max(1, g.h))))
    g.frameWaits = stand = !panelReady(g);
  if (stand) {
    standIn(g);
  } else if (!compose(g)) {
    cairo_surface_destroy(g.lastFrame);
    g.lastFrame = nullptr;
    g.lastW = g.lastH = 0;
    g.shown.clear();
    cairo_t* cr = cairo_create(g.surface);
    cairo_push_group(cr);
    g.drawTo(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_flush(g.surface);
  if (g.display != nullptr) XFlush(g.display);
}

// Surface, panel cache and window of g go, in that order; the object itself stays.
static void dropWindow(Gui& g) {
  if (g.surface != nullptr) {
    cairo_surface_destroy(g.surface);
    g.surface = nullptr;
  }
  if (g.panelCache != nullptr) {
    cairo_surface_destroy(g.panelCache);
    g.panelCache = nullptr;
  }
  for (cairo_surface_t** f : {&g.held, &g.filling}) {
    if (*f != nullptr) cairo_surface_destroy(*f);
    *f = nullptr;
  }
  g.heldW = g.heldH = 0;
  g.toSend.clear();
  g.sentNone = false;
  g.frameWaits = false;
  if (g.lastFrame != nullptr) {
    if (!g.shown.empty())
      keepFrame(g.lastFrame, std::move(g.shown));
    else
      cairo_surface_destroy(g.lastFrame);
    g.lastFrame = nullptr;
  }
  g.shown.clear();
  g.lastW = g.lastH = 0;
  g.standW = g.standH = 0;
  g.uploadAll = true;
  if (g.window != 0 && g.display != nullptr) XDestroyWindow(g.display, g.window);
  g.window = 0;
}

Editor& editorOf(Plugin* p) {
  EditorState& slot = shell::editorSlot(p);
  if (!slot) slot = EditorState(new Editor(), [](Editor* e) { delete e; });
  return *slot;
}

Editor* editorIf(Plugin* p) { return shell::editorSlot(p).get(); }

void teardown(Plugin* p) {
  Editor* e = editorIf(p);
  if (e == nullptr) return;
  qmx::Guard guard;
  std::lock_guard<std::recursive_mutex> lk(e->guiMutex);
  if (e->gui != nullptr) {
    dropWindow(*e->gui);
    delete e->gui;
    e->gui = nullptr;
  }
  if (e->display != nullptr) {
    qmx::Guard inner;
    XSync(e->display, False);
    qmx::unregisterDisplay(e->display);
    XCloseDisplay(e->display);
    e->display = nullptr;
  }
}

}  // namespace vktgui

namespace {

using vktgui::Editor;
using vktgui::Gui;

const clap_host_timer_support* hostTimers(const Plugin* p) {
  const clap_host* host = shell::hostOf(p);
  if (host == nullptr || host->get_extension == nullptr) return nullptr;
  return static_cast<const clap_host_timer_support*>(
      host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
}

// The height the width asks for: a 2430-unit photograph band over a 1200 x 496 lower panel,
// both scaled to the width.
double heightOf(double width) { return 1362.4 * width / 2430; }

// X refuses windows of zero extent, and cairo puts a zero-sized surface into an error state.
int atLeastOne(long v) { return static_cast<int>(std::clamp(v, 1L, 32767L)); }

// The one window the editor makes: X11, embedded in the host's.
bool x11Embedded(const char* api, bool is_floating) {
  return api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0 && !is_floating;
}

bool g_supported(const clap_plugin* plugin, const char* api, bool is_floating) {
  shell::checkMainThread(plugin, "gui.is_api_supported");
  return x11Embedded(api, is_floating);
}

bool g_preferred(const clap_plugin* plugin, const char** api, bool* is_floating) {
  shell::checkMainThread(plugin, "gui.get_preferred_api");
  if (api != nullptr) *api = CLAP_WINDOW_API_X11;
  if (is_floating != nullptr) *is_floating = false;
  return true;
}

bool g_create(const clap_plugin* plugin, const char* api, bool is_floating) {
  shell::checkMainThread(plugin, "gui.create");
  return guarded(false, [&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr || !x11Embedded(api, is_floating)) return false;
    Editor& e = vktgui::editorOf(p);
    qmx::Guard guard;
    {
      std::lock_guard<std::recursive_mutex> lk(e.guiMutex);
      if (e.display == nullptr) {
        qmx::Guard inner;
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) return false;
        qmx::registerDisplay(d);
        e.display = d;
      }
      // Decoded away from this thread while the host goes on to the window and showing it.
      vktgui::startPhoto();
      if (e.gui == nullptr) {
        Gui* g = new Gui();
        e.gui = g;
        vktgui::installBridge(p, *g);
      }
      e.guiHeight = heightOf(e.guiWidth);
    }
    const clap_host_timer_support* t = hostTimers(p);
    if (t != nullptr && t->register_timer != nullptr && e.timerId == -1) {
      clap_id id = CLAP_INVALID_ID;
      // A refused registration leaves no timer id behind that destroy would unregister.
      if (t->register_timer(shell::hostOf(p), 33, &id) && id != CLAP_INVALID_ID)
        e.timerId = static_cast<int>(id);
    }
    return true;
  });
}

void g_destroy(const clap_plugin* plugin) {
  shell::checkMainThread(plugin, "gui.destroy");
  guardedVoid([&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr) return;
    Editor& e = vktgui::editorOf(p);
    qmx::Guard guard;
    bool appended = false;
    const int open = e.gestureParam;
    if (open >= 0 && open < NPARAMS) {
      e.gestureParam = -1;
      shell::pushEdit(p, {qrt::Edit::END, static_cast<uint32_t>(open), 0});
      appended = true;
    }
    if (appended) vktgui::requestFlush(p);
    const clap_host_timer_support* t = hostTimers(p);
    if (t != nullptr && t->unregister_timer != nullptr && e.timerId != -1) {
      t->unregister_timer(shell::hostOf(p), static_cast<clap_id>(e.timerId));
      e.timerId = -1;
    }
    std::lock_guard<std::recursive_mutex> lk(e.guiMutex);
    if (e.gui != nullptr) {
      vktgui::dropWindow(*e.gui);
      delete e.gui;
      e.gui = nullptr;
    }
    // The round trip catches the destruction's errors; the events still queued were for the
    // window just destroyed, and without an editor nobody would ever read them.
    if (e.display != nullptr) XSync(e.display, True);
  });
}

bool g_set_scale(const clap_plugin* plugin, double) {
  shell::checkMainThread(plugin, "gui.set_scale");
  return false;
}

bool g_get_size(const clap_plugin* plugin, uint32_t* width, uint32_t* height) {
  shell::checkMainThread(plugin, "gui.get_size");
  return guarded(false, [&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr || width == nullptr || height == nullptr) return false;
    const Editor& e = vktgui::editorOf(p);
    *width = static_cast<uint32_t>(std::lround(e.guiWidth));
    *height = static_cast<uint32_t>(std::lround(e.guiHeight));
    return true;
  });
}

bool g_can_resize(const clap_plugin* plugin) {
  shell::checkMainThread(plugin, "gui.can_resize");
  return true;
}

bool g_resize_hints(const clap_plugin* plugin, clap_gui_resize_hints_t* hints) {
  shell::checkMainThread(plugin, "gui.get_resize_hints");
  if (hints == nullptr) return false;
  hints->can_resize_horizontally = true;
  hints->can_resize_vertically = true;
  hints->preserve_aspect_ratio = true;
  hints->aspect_ratio_width = 2430;
  hints->aspect_ratio_height = 1362;
  return true;
}

bool g_adjust_size(const clap_plugin* plugin, uint32_t* width, uint32_t* height) {
  shell::checkMainThread(plugin, "gui.adjust_size");
  if (width == nullptr || height == nullptr) return false;
  if (*width >= 2600)
    *width = 2600;
  else if (*width <= 600)
    *width = 600;
  *height = static_cast<uint32_t>(std::lround(heightOf(*width)));
  return true;
}

bool g_set_size(const clap_plugin* plugin, uint32_t width, uint32_t height) {
  shell::checkMainThread(plugin, "gui.set_size");
  return guarded(true, [&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr) return true;
    Editor& e = vktgui::editorOf(p);
    qmx::Guard guard;
    std::lock_guard<std::recursive_mutex> lk(e.guiMutex);
    e.guiWidth = width;
    e.guiHeight = height;
    Gui* g = e.gui;
    if (g != nullptr && g->window != 0) {
      g->w = static_cast<std::int32_t>(width);
      g->h = static_cast<std::int32_t>(height);
      if (g->surface != nullptr) {
        vktgui::sizeMoved(*g);
        const int w = atLeastOne(width), h = atLeastOne(height);
        XResizeWindow(g->display, g->window, w, h);
        cairo_xlib_surface_set_size(g->surface, w, h);
        vktgui::repaint(*g);
      }
    }
    return true;
  });
}

bool g_set_parent(const clap_plugin* plugin, const clap_window_t* window) {
  shell::checkMainThread(plugin, "gui.set_parent");
  return guarded(false, [&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr) return false;
    Editor& e = vktgui::editorOf(p);
    qmx::Guard guard;
    std::lock_guard<std::recursive_mutex> lk(e.guiMutex);
    Gui* g = e.gui;
    if (g == nullptr) return false;
    if (g->window != 0) vktgui::dropWindow(*g);
    if (e.display == nullptr) return false;
    Display* d = e.display;
    g->display = d;
    g->w = static_cast<std::int32_t>(std::lround(e.guiWidth));
    g->h = static_cast<std::int32_t>(std::lround(e.guiHeight));
    g->parent = window != nullptr ? window->x11 : 0;
    const Window parent = g->parent != 0 ? g->parent : RootWindow(d, DefaultScreen(d));

    XSetWindowAttributes attr;
    std::memset(&attr, 0, sizeof attr);
    attr.background_pixmap = None;
    attr.event_mask = ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask |
                      ExposureMask | StructureNotifyMask;
    const int w = atLeastOne(g->w), h = atLeastOne(g->h);
    g->window = XCreateWindow(d, parent, 0, 0, w, h, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWBackPixmap | CWEventMask, &attr);
    // The query is the round trip that makes an error of the creation (a parent that is gone)
    // known before the window is used. The surface must use the visual the window really got:
    // a parent with another visual than the screen's default would otherwise get garbage or a
    // protocol error on every paint.
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    XWindowAttributes wa;
    if (XGetWindowAttributes(d, g->window, &wa) != 0 && wa.visual != nullptr) visual = wa.visual;
    g->surface = cairo_xlib_surface_create(d, g->window, visual, w, h);
    g->plotAway = true;

    if (g->photo == nullptr) {
      g->photo = vktgui::readyPhoto(g->photoPending);
      // Only when no thread decodes it is it decoded here.
      if (g->photo == nullptr && !g->photoPending) g->photo = vktgui::sharedPhoto();
    }
    return true;
  });
}

bool g_set_transient(const clap_plugin* plugin, const clap_window_t*) {
  shell::checkMainThread(plugin, "gui.set_transient");
  return false;
}

void g_suggest_title(const clap_plugin* plugin, const char*) {
  shell::checkMainThread(plugin, "gui.suggest_title");
}

bool g_show(const clap_plugin* plugin) {
  shell::checkMainThread(plugin, "gui.show");
  return guarded(false, [&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr) return false;
    Editor& e = vktgui::editorOf(p);
    qmx::Guard guard;
    std::lock_guard<std::recursive_mutex> lk(e.guiMutex);
    Gui* g = e.gui;
    if (g == nullptr) return false;
    if (g->window != 0 && g->surface != nullptr) {
      XMapWindow(g->display, g->window);
      XFlush(g->display);
    }
    g->uploadAll = true;
    vktgui::repaint(*g);
    return true;
  });
}

bool g_hide(const clap_plugin* plugin) {
  shell::checkMainThread(plugin, "gui.hide");
  return guarded(false, [&] {
    Plugin* p = shell::instanceOf(plugin);
    if (p == nullptr) return false;
    Editor& e = vktgui::editorOf(p);
    qmx::Guard guard;
    std::lock_guard<std::recursive_mutex> lk(e.guiMutex);
    Gui* g = e.gui;
    if (g == nullptr) return false;
    if (g->window != 0) {
      XUnmapWindow(g->display, g->window);
      XFlush(g->display);
    }
    return true;
  });
}

}  // namespace

const clap_plugin_gui EXT_GUI = {
    g_supported, g_preferred,   g_create,     g_destroy,      g_set_scale,
    g_get_size,  g_can_resize,  g_resize_hints, g_adjust_size, g_set_size,
    g_set_parent, g_set_transient, g_suggest_title, g_show,   g_hide,
};

namespace vktgui {

// The shell's destroy: the timer goes before the window and display it would tick.
static void endEditor(Plugin* p) {
  Editor* e = editorIf(p);
  if (e == nullptr) return;
  const clap_host* host = shell::hostOf(p);
  if (host != nullptr && host->get_extension != nullptr && e->timerId != -1) {
    const auto* timers = static_cast<const clap_host_timer_support*>(
        host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
    if (timers != nullptr && timers->unregister_timer != nullptr)
      timers->unregister_timer(host, static_cast<clap_id>(e->timerId));
    e->timerId = -1;
  }
  teardown(p);
}

const EditorFace FACE = {&EXT_GUI, &EXT_TIMER, endEditor};

}  // namespace vktgui
