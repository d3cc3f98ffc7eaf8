// The process-wide photograph and scaled panels: one decoding per process instead of one per
// editor, and a panel for a width made by the first editor of that width, reused by the next.
#include "editor/panel_store.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "circuit/lasting.h"
#include "editor/photo.h"

namespace vktgui {

namespace {

struct Store {
  std::mutex m;
  std::condition_variable done;
  bool decoded = false;
  // The decoding runs on a thread of its own, started by the first editor created.
  bool decoding = false;
  std::thread decoder;
  cairo_surface_t* photo = nullptr;
  struct Kept {
    double s;
    cairo_surface_t* pic;
  };
  std::vector<Kept> panels;  // most recently used first
  cairo_surface_t* frame = nullptr;
  std::vector<PartView> frameParts;
  // The decoding is waited for when the library goes, even while a host still holds an editor:
  // the decoder runs the library's code.
  lasting::Joiner joiner;
  Store() {
    joiner.end = [](void* s) { static_cast<Store*>(s)->awaitDecoder(); };
    joiner.owner = this;
    lasting::link(joiner);
  }
  // On the thread that starts decodings; the decoder takes m to finish, so it is not held here.
  void awaitDecoder() {
    if (decoder.joinable()) decoder.join();
  }
  // Freed when the library is unloaded with no instance left.
  ~Store() {
    lasting::unlink(joiner);
    awaitDecoder();
    if (frame != nullptr) cairo_surface_destroy(frame);
    for (Kept& k : panels) cairo_surface_destroy(k.pic);
    if (photo != nullptr) cairo_surface_destroy(photo);
  }
};

Store& store() {
  static Store& s = lasting::make<Store>();
  return s;
}

std::mutex& useMutex() {
  static auto& m = lasting::make<std::mutex>();
  return m;
}

}  // namespace

void startPhoto() {
  Store& st = store();
  std::lock_guard<std::mutex> lk(st.m);
  if (st.decoded || st.decoding) return;
  st.decoding = true;
  try {
    st.decoder = std::thread([&st] {
      cairo_surface_t* ph = decodePhoto(PANEL_JPG, PANEL_JPG_SIZE);
      std::lock_guard<std::mutex> in(st.m);
      st.photo = ph;
      st.decoded = true;
      st.decoding = false;
      st.done.notify_all();
    });
  } catch (const std::system_error&) {
    // Without a thread the first one to need the picture decodes it.
    st.decoding = false;
  }
}

cairo_surface_t* readyPhoto(bool& pending) {
  Store& st = store();
  std::lock_guard<std::mutex> lk(st.m);
  pending = st.decoding;
  return st.decoded && st.photo != nullptr ? cairo_surface_reference(st.photo) : nullptr;
}

cairo_surface_t* sharedPhoto() {
  Store& st = store();
  std::unique_lock<std::mutex> lk(st.m);
  st.done.wait(lk, [&st] { return !st.decoding; });
  if (!st.decoded) {
    st.decoded = true;
    st.photo = decodePhoto(PANEL_JPG, PANEL_JPG_SIZE);
  }
  return st.photo != nullptr ? cairo_surface_reference(st.photo) : nullptr;
}

cairo_surface_t* keptPanel(cairo_surface_t* photo, double s) {
  Store& st = store();
  std::lock_guard<std::mutex> lk(st.m);
  if (photo == nullptr || photo != st.photo) return nullptr;
  for (std::size_t i = 0; i < st.panels.size(); ++i)
    if (st.panels[i].s == s) {
      const Store::Kept k = st.panels[i];
      st.panels.erase(st.panels.begin() + static_cast<std::ptrdiff_t>(i));
      st.panels.insert(st.panels.begin(), k);
      return cairo_surface_reference(k.pic);
    }
  return nullptr;
}

void keepPanel(cairo_surface_t* photo, double s, cairo_surface_t* pic) {
  if (pic == nullptr) return;
  cairo_surface_t* drop = nullptr;
  {
    Store& st = store();
    std::lock_guard<std::mutex> lk(st.m);
    if (photo == nullptr || photo != st.photo) return;
    for (const Store::Kept& k : st.panels)
      if (k.s == s) return;
    st.panels.insert(st.panels.begin(), Store::Kept{s, cairo_surface_reference(pic)});
    if (st.panels.size() > static_cast<std::size_t>(PANELS_KEPT)) {
      drop = st.panels.back().pic;
      st.panels.pop_back();
    }
  }
  if (drop != nullptr) cairo_surface_destroy(drop);
}

void keepFrame(cairo_surface_t* frame, std::vector<PartView>&& shown) {
  cairo_surface_t* drop = nullptr;
  std::vector<PartView> old;
  {
    Store& st = store();
    std::lock_guard<std::mutex> lk(st.m);
    drop = st.frame;
    old.swap(st.frameParts);
    st.frame = frame;
    st.frameParts = std::move(shown);
  }
  if (drop != nullptr) cairo_surface_destroy(drop);
}

cairo_surface_t* takeFrame(int w, int h, std::vector<PartView>& shown) {
  Store& st = store();
  std::lock_guard<std::mutex> lk(st.m);
  if (st.frame == nullptr || cairo_image_surface_get_width(st.frame) != w ||
      cairo_image_surface_get_height(st.frame) != h)
    return nullptr;
  cairo_surface_t* f = st.frame;
  st.frame = nullptr;
  shown = std::move(st.frameParts);
  st.frameParts.clear();
  return f;
}

bool framesKept(cairo_surface_t* photo, double s, int w, int h) {
  Store& st = store();
  std::lock_guard<std::mutex> lk(st.m);
  if (photo == nullptr || photo != st.photo || st.frame == nullptr ||
      cairo_image_surface_get_width(st.frame) != w ||
      cairo_image_surface_get_height(st.frame) != h)
    return false;
  for (const Store::Kept& k : st.panels)
    if (k.s == s) return true;
  return false;
}

PhotoUse::PhotoUse() { useMutex().lock(); }
PhotoUse::~PhotoUse() { useMutex().unlock(); }

}  // namespace vktgui
