#pragma once
// What every editor of the process shares: the front-panel photograph, decoded once, and the
// photograph scaled to the last few widths with its printed scales, made once per width.
#include <cairo.h>

#include <vector>

#include "editor/gui.h"

namespace vktgui {

// The embedded photograph, decoded on first use (waiting for a decoding under way); a new
// reference the caller destroys, or null when the picture does not decode. Its pixels never
// change.
cairo_surface_t* sharedPhoto();
// Starts decoding the photograph on a thread of its own unless it is decoded or being decoded.
void startPhoto();
// The photograph when it is decoded, else null without waiting; pending tells whether a
// decoding is under way.
cairo_surface_t* readyPhoto(bool& pending);

// The scaled panel of the shared photograph at scale s as a new reference, or null when none
// is kept. Panels of any other photograph are never kept.
cairo_surface_t* keptPanel(cairo_surface_t* photo, double s);
// Keeps a finished panel (its own reference) for later editors; the least recently used of
// more than PANELS_KEPT goes.
void keepPanel(cairo_surface_t* photo, double s, cairo_surface_t* pic);
constexpr int PANELS_KEPT = 3;

// The last whole frame an editor had in memory when its window went, with its parts, for the
// next editor of that size, which paints anew only the parts that differ: keepFrame takes the
// surface over; takeFrame hands it over when it is w x h pixels, else returns null.
void keepFrame(cairo_surface_t* frame, std::vector<PartView>&& shown);
cairo_surface_t* takeFrame(int w, int h, std::vector<PartView>& shown);
// A panel of the shared photograph at scale s and a frame of w x h pixels are both kept.
bool framesKept(cairo_surface_t* photo, double s, int w, int h);

// Serialises every use of a photograph as a drawing source: cairo sets the state of a surface
// it draws from on the surface itself, so two threads must not draw from one at once.
struct PhotoUse {
  PhotoUse();
  ~PhotoUse();
  PhotoUse(const PhotoUse&) = delete;
  PhotoUse& operator=(const PhotoUse&) = delete;
};

}  // namespace vktgui
