#pragma once
// The editor's drawing vocabulary: colours written #RRGGBB, text placed by its ink in the
// "Sans" family, rounded boxes and the drawn bat-handle toggle switches.
#include <cairo.h>

#include <string>
#include <vector>

namespace qmw {

// What a drawn mark is: a text, a position dot, a switch plate or a knob.
enum InkKind { TEXT, DOT, PLATE, KNOB };

// The device-space box of one drawn mark; for a text also the font size in device pixels and
// the advance of a space in that font.
struct Ink {
  InkKind kind;
  std::string text;
  double x0, y0, x1, y1;
  double size, space;
};

// Marks drawn on this thread from now on are appended to into; null stops recording. Lets a
// layout check read what was really drawn, where it landed.
void recordInk(std::vector<Ink>* into);
// Notes a mark covering the user-space box (x0, y0)-(x1, y1) while recording.
void mark(cairo_t* cr, InkKind kind, double x0, double y0, double x1, double y1);

// Selects the caption face: "Sans" at size, bold or not, with glyph advances that scale
// linearly, so a text takes the same share of the width at every editor size.
void face(cairo_t* cr, double size, bool bold);

// Source colour from the bytes of rgb (0xRRGGBB) with the given alpha.
void rgb(cairo_t* cr, unsigned rgb, double alpha = 1);

// Text with its baseline at y; align 0 puts the ink's left edge at x, 1 its centre, 2 its right.
void text(cairo_t* cr, const char* s, double x, double y, double size, bool bold, int align);

// A closed rounded-rectangle sub-path; the caller fills or strokes it.
void rrect(cairo_t* cr, double x, double y, double w, double h, double r);

// A toggle switch in lower-panel units, shifted down by y (0 in the panel). With npos 2: centre
// line x, pos 0 lever up, 1 lever down, npos labels, sub may be null, dim greys the texts and
// dots. With npos 3 it is the pot-taper switch at its fixed place (x, title, sub and dim are
// its own): pos 0 up, 1 centre, 2 down. The sub-label stands subDx off the centre line.
void toggle(cairo_t* cr, double x, double y, int pos, int npos, const char* title,
            const char* const* labels, const char* sub, bool dim, double subDx = 0);

}  // namespace qmw
