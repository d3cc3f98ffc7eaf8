#pragma once
// The guard every CLAP callback body runs in, shell's and editor's alike: no exception reaches
// the host.
#include <utility>

// Runs a callback body so that no exception reaches the host: a throw gives the fallback.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <class F>
void guardedVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}
