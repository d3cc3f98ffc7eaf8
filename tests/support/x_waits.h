// Counts the calls through which a client waits for the X server: every Xlib round trip and every
// wait cairo makes for a reply go through these xcb calls, which the test binary interposes.
#pragma once

namespace xwaits {

// Waits counted on the calling thread since the last reset.
void reset();
int count();

}  // namespace xwaits
