// The editor's panel thread: only the latest scale asked for is built and handed over, exactly
// as built in place, teardown waits for a build in flight, and a rested size is painted from the
// thread's picture without the main thread ever scaling the photograph.
#include "editor/panel_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "editor/gui.h"
#include "editor/photo.h"
#include "editor/window.h"
#include "tests/editor/fake_params.h"
#include "tests/editor/font_cleanup.h"

namespace {

using vktgui::PanelWorker;

// Same size and format, and every byte of every row equal.
bool samePixels(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b) ||
      cairo_image_surface_get_format(a) != cairo_image_surface_get_format(b))
    return false;
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  for (int y = 0; y < h; ++y)
    if (std::memcmp(da + y * sa, db + y * sb, static_cast<std::size_t>(w) * 4) != 0) return false;
  return true;
}

struct Photo {
  cairo_surface_t* s = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  ~Photo() {
    if (s != nullptr) cairo_surface_destroy(s);
  }
};

// While a build is held up, two more scales are asked for: the one replaced is never built, the
// latest is built on the panel thread, followed there by its task with the very picture handed
// over, and that picture equals one built in place. Asking again for the finished scale builds
// nothing.
TEST(PanelWorker, OnlyTheLatestScaleIsBuiltAndEqualsTheOneBuiltInPlace) {
  Photo photo;
  ASSERT_NE(photo.s, nullptr);
  const double s1 = 1000 / 2430.0, s2 = 1100 / 2430.0, s3 = 1357 / 2430.0;
  PanelWorker w;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<double> built;
  cairo_surface_t* seen = nullptr;
  std::thread::id where;
  auto record = [&](double s) {
    return [&, s](cairo_surface_t* pic, vktgui::PanelResult&) {
      std::unique_lock<std::mutex> lk(m);
      built.push_back(s);
      if (s == s3) {
        seen = pic;
        where = std::this_thread::get_id();
      }
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    };
  };
  ASSERT_TRUE(w.ask(photo.s, s1, record(s1)));
  {
    // The first build is held up in its task from here on.
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return !built.empty(); }));
  }
  ASSERT_TRUE(w.ask(photo.s, s2, record(s2)));
  ASSERT_TRUE(w.ask(photo.s, s3, record(s3)));
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  w.idle();
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(built, (std::vector<double>{s1, s3}));
  }
  ASSERT_TRUE(w.ask(photo.s, s3, record(s3)));
  w.idle();
  vktgui::PanelResult r;
  ASSERT_TRUE(w.take(s3, r));
  cairo_surface_t* pic = r.pic.get();
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic, seen);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(built.size(), 2u);
  EXPECT_EQ(cairo_image_surface_get_width(pic), static_cast<int>(std::ceil(2430 * s3)));
  cairo_surface_t* here = vktgui::buildPanel(photo.s, s3);
  EXPECT_TRUE(samePixels(pic, here));
  cairo_surface_destroy(here);
  vktgui::PanelResult again;
  EXPECT_FALSE(w.take(s3, again));
}

// Torn down with a build running and with a finished picture nobody took: the thread is joined
// and the picture freed (the sanitizer builds see a leak or a use after free otherwise).
TEST(PanelWorker, TeardownWaitsForTheBuildAndFreesWhatIsLeft) {
  Photo photo;
  for (int wait = 0; wait < 2; ++wait) {
    auto* w = new PanelWorker;
    ASSERT_TRUE(w->ask(photo.s, 1300 / 2430.0));
    if (wait == 1) w->idle();
    delete w;
  }
}

// A size dragged through several widths and then rested: every frame until the thread's picture
// is ready is the last one scaled, the painting thread neither builds the picture nor paints a
// whole frame (the panel thread painted one), and the frame in view then equals that of an
// editor opened at the rested width, which builds its picture and paints in place.
TEST(PanelWorker, RestedSizeIsPaintedFromThePictureBuiltAway) {
  xtest::FakeParams f;
  f.p[7] = 7.5;
  auto open = [&](vktgui::Gui& g) {
    f.attach(g);
    g.photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  };
  auto sized = [](vktgui::Gui& g, int w) {
    g.w = w;
    g.h = static_cast<int>(std::lround(1362.4 * w / 2430));
    if (g.surface != nullptr) cairo_surface_destroy(g.surface);
    g.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
  };
  vktgui::Gui g;
  open(g);
  sized(g, 1200);
  vktgui::repaint(g);
  ASSERT_EQ(g.lastW, 1200);
  const unsigned before = g.panelBuilds;
  EXPECT_EQ(before, 1u);
  const unsigned wholes = g.wholePaints;

  for (int w : {1250, 1300, 1357}) {
    vktgui::sizeMoved(g);
    // Dated ahead, so that however slowly this runs the size still counts as moving.
    g.sizeTime += 10;
    sized(g, w);
    vktgui::repaint(g);
    EXPECT_EQ(g.lastW, 1200);
  }
  g.sizeTime = vktgui::monoNow() - vktgui::SIZE_REST;
  // The picture is asked for by this frame, so it cannot be ready for it.
  vktgui::repaint(g);
  EXPECT_EQ(g.lastW, 1200);
  EXPECT_TRUE(vktgui::frameDue(g));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g.lastW != 1357 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    vktgui::repaint(g);
  }
  ASSERT_EQ(g.lastW, 1357);
  EXPECT_FALSE(vktgui::frameDue(g));
  EXPECT_EQ(g.panelBuilds, before);
  // The frame at the rested size was painted whole on the panel thread, not here.
  EXPECT_EQ(g.wholePaints, wholes);
  EXPECT_DOUBLE_EQ(g.cacheScale, 1357 / 2430.0);

  vktgui::Gui fresh;
  open(fresh);
  sized(fresh, 1357);
  vktgui::repaint(fresh);
  EXPECT_EQ(fresh.panelBuilds, 1u);
  EXPECT_TRUE(samePixels(g.surface, fresh.surface));
  cairo_surface_destroy(g.surface);
  g.surface = nullptr;
  cairo_surface_destroy(fresh.surface);
  fresh.surface = nullptr;
}

}  // namespace
