// The process-wide photograph and scaled panels: one decoding per process instead of one per
// editor, and a panel for a width made by the first editor of that width, reused by the next.
#include "editor/panel_store.h"

#include <mutex>
#include <vector>

#include "circuit/lasting.h"
#include "editor/photo.h"

namespace vktgui {

namespace {

struct Store {
  std::mutex m;
  bool decoded = false;
  cairo_surface_t* photo = nullptr;
  struct Kept {
    double s;
    cairo_surface_t* pic;
  };
  std::vector<Kept> panels;  // most recently used first
  cairo_surface_t* frame = nullptr;
  std::vector<PartView> frameParts;
  // Freed when the library is unloaded with no instance left.
  ~Store() {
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

cairo_surface_t* sharedPhoto() {
  Store& st = store();
  std::lock_guard<std::mutex> lk(st.m);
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

PhotoUse::PhotoUse() { useMutex().lock(); }
PhotoUse::~PhotoUse() { useMutex().unlock(); }

}  // namespace vktgui
