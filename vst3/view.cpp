// The editor view: the CLAP gui embedded in the host's X11 window, with its timers and
// descriptors served by the run loop of the host's frame. Hosts call its entries in any order
// and any number of times; each one acts only in the state it belongs to.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

#include "vst3/face.h"

namespace v3f {

namespace {

// Errors on the view's own display connection are expected (a host may have destroyed the
// windows already); errors on any other display go to the handler that was there before.
Display* quietDisplay = nullptr;
XErrorHandler previous = nullptr;
int onXError(Display* d, XErrorEvent* e) {
  if (d == quietDisplay) return 0;
  return previous != nullptr ? previous(d, e) : 0;
}

struct View final : IPlugView, IPlugViewContentScaleSupport {
  Face* face;
  std::atomic<uint32> refs{1};
  IPlugFrame* frame = nullptr;
  Linux::IRunLoop* loop = nullptr;
  bool created = false;
  bool shown = false;
  // The component was terminated: the CLAP gui is gone for good.
  bool closed = false;
  Display* xd = nullptr;

  explicit View(Face* f) : face(f) { face->addRef(); }

  ~View() {
    try {
      close();
      if (face->view == this) face->view = nullptr;
      if (xd != nullptr) XCloseDisplay(xd);
    } catch (...) {
    }
    face->release();
  }

  void takeDown() {
    if (shown) face->gui->hide(face->plugin);
    shown = false;
    if (created) face->gui->destroy(face->plugin);
    created = false;
  }

  void close() {
    takeDown();
    withdrawLoop();
    closed = true;
  }

  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool create() {
    if (closed) return false;
    if (!face->gui->is_api_supported(face->plugin, CLAP_WINDOW_API_X11, false)) return false;
    created = face->gui->create(face->plugin, CLAP_WINDOW_API_X11, false);
    return created;
  }

  void withdrawLoop() {
    face->attachLoop(nullptr);
    if (loop != nullptr) loop->release();
    loop = nullptr;
  }

  // XEmbed-aware hosts map only clients that announce themselves; the CLAP gui made its window
  // a child of the parent, so every child without the property gets it.
  void announceEmbedding(Window parent) {
    if (xd == nullptr) xd = XOpenDisplay(nullptr);
    if (xd == nullptr || parent == 0) return;
    quietDisplay = xd;
    previous = XSetErrorHandler(onXError);
    const Atom info = XInternAtom(xd, "_XEMBED_INFO", False);
    Window root = 0, up = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(xd, parent, &root, &up, &kids, &n) != 0) {
      for (unsigned int i = 0; i < n; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int r = XGetWindowProperty(xd, kids[i], info, 0, 2, False, AnyPropertyType, &type,
                                         &format, &items, &after, &data);
        if (data != nullptr) XFree(data);
        if (r == Success && type != None) continue;
        // Protocol version 0, mapped.
        const long value[2] = {0, 1};
        XChangeProperty(xd, kids[i], info, info, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value), 2);
      }
      if (kids != nullptr) XFree(kids);
    }
    XSync(xd, False);
    XSetErrorHandler(previous);
    quietDisplay = nullptr;
  }

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
        FUnknownPrivate::iidEqual(iid, IPlugView::iid))
      *obj = static_cast<IPlugView*>(this);
    else if (FUnknownPrivate::iidEqual(iid, IPlugViewContentScaleSupport::iid))
      *obj = static_cast<IPlugViewContentScaleSupport*>(this);
    else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  uint32 PLUGIN_API addRef() override { return ++refs; }
  uint32 PLUGIN_API release() override {
    const uint32 left = --refs;
    if (left == 0) delete this;
    return left;
  }

  tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override {
    if (type == nullptr || std::strcmp(type, kPlatformTypeX11EmbedWindowID) != 0) return kResultFalse;
    return face->gui->is_api_supported(face->plugin, CLAP_WINDOW_API_X11, false) ? kResultTrue
                                                                                 : kResultFalse;
  }

  tresult PLUGIN_API attached(void* parent, FIDString type) override {
    try {
      // Attached twice without a removal between: the editor already has its parent.
      if (closed || shown || isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
      if (!created && !create()) return kResultFalse;
      clap_window w{};
      w.api = CLAP_WINDOW_API_X11;
      w.x11 = reinterpret_cast<clap_xwnd>(parent);
      if (parent == nullptr || !face->gui->set_parent(face->plugin, &w)) return kResultFalse;
      face->gui->show(face->plugin);
      shown = true;
      announceEmbedding(static_cast<Window>(reinterpret_cast<uintptr_t>(parent)));
      face->serveMain();
      return kResultOk;
    } catch (...) {
      return kInternalError;
    }
  }

  tresult PLUGIN_API removed() override {
    try {
      // The window goes while its parent still exists; a later attach makes a new one. A view
      // that was never attached keeps its editor: hosts call this from exit handlers too, when
      // nothing but the memory it will give back may be touched.
      if (!shown) return kResultOk;
      takeDown();
      face->serveMain();
      return kResultOk;
    } catch (...) {
      return kInternalError;
    }
  }

  tresult PLUGIN_API onWheel(float) override { return kResultFalse; }
  tresult PLUGIN_API onKeyDown(char16, int16, int16) override { return kResultFalse; }
  tresult PLUGIN_API onKeyUp(char16, int16, int16) override { return kResultFalse; }

  tresult PLUGIN_API getSize(ViewRect* r) override {
    if (r == nullptr) return kInvalidArgument;
    uint32_t w = 0, h = 0;
    if (!created || closed || !face->gui->get_size(face->plugin, &w, &h)) return kResultFalse;
    *r = ViewRect(0, 0, int32(w), int32(h));
    return kResultOk;
  }

  tresult PLUGIN_API onSize(ViewRect* r) override {
    if (r == nullptr) return kInvalidArgument;
    if (!created || closed || r->getWidth() <= 0 || r->getHeight() <= 0) return kResultFalse;
    return face->gui->set_size(face->plugin, uint32_t(r->getWidth()), uint32_t(r->getHeight()))
               ? kResultOk
               : kResultFalse;
  }

  tresult PLUGIN_API onFocus(TBool) override { return kResultOk; }

  tresult PLUGIN_API setFrame(IPlugFrame* f) override {
    try {
      withdrawLoop();
      frame = f;
      if (f != nullptr && !closed) {
        void* p = nullptr;
        if (f->queryInterface(Linux::IRunLoop::iid, &p) == kResultOk && p != nullptr) {
          loop = static_cast<Linux::IRunLoop*>(p);
          face->attachLoop(loop);
        }
      }
      face->serveMain();
      return kResultOk;
    } catch (...) {
      return kInternalError;
    }
  }

  tresult PLUGIN_API canResize() override {
    return created && !closed && face->gui->can_resize(face->plugin) ? kResultTrue : kResultFalse;
  }

  tresult PLUGIN_API checkSizeConstraint(ViewRect* r) override {
    if (r == nullptr) return kInvalidArgument;
    if (!created || closed) return kResultFalse;
    uint32_t w = uint32_t(r->getWidth() > 0 ? r->getWidth() : 1);
    uint32_t h = uint32_t(r->getHeight() > 0 ? r->getHeight() : 1);
    if (!face->gui->adjust_size(face->plugin, &w, &h)) return kResultFalse;
    r->right = r->left + int32(w);
    r->bottom = r->top + int32(h);
    return kResultTrue;
  }

  tresult PLUGIN_API setContentScaleFactor(ScaleFactor f) override {
    return created && !closed && face->gui->set_scale(face->plugin, double(f)) ? kResultOk : kResultFalse;
  }
};

}  // namespace

IPlugView* newView(Face* f) {
  View* v = new View(f);
  // The CLAP gui exists from here on; its timer waits for the frame's run loop.
  if (!v->create()) {
    v->release();
    return nullptr;
  }
  f->view = static_cast<IPlugView*>(v);
  return v;
}

bool resizeView(Face* f, uint32_t w, uint32_t h) {
  View* v = static_cast<View*>(f->view);
  if (v == nullptr || v->frame == nullptr || v->closed) return false;
  ViewRect r(0, 0, int32(w), int32(h));
  return v->frame->resizeView(v, &r) == kResultOk;
}

void closeView(Face* f) {
  View* v = static_cast<View*>(f->view);
  if (v != nullptr) v->close();
}

}  // namespace v3f
