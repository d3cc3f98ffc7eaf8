#pragma once
// Frees cairo's and fontconfig's caches when a test program ends, so the leak checker of the
// sanitizer build sees only what the code under test left behind, not process-lifetime caches.
#include <cairo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace xtest {

struct FontCleanup : ::testing::Environment {
  void TearDown() override {
    cairo_debug_reset_static_data();
    // fontconfig is loaded with cairo; its own teardown is looked up rather than linked.
    using Fini = void (*)();
    if (auto fini = reinterpret_cast<Fini>(dlsym(RTLD_DEFAULT, "FcFini"))) fini();
  }
};

inline const bool FONT_CLEANUP_ADDED =
    (::testing::AddGlobalTestEnvironment(new FontCleanup), true);

}  // namespace xtest
