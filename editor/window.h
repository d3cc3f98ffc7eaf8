#pragma once
// The editor window's shared step: painting the whole editor onto its window surface.
namespace vktgui {

struct Gui;

// Paints one frame through a pushed group onto the window surface, then flushes the surface
// and the display; does nothing without a surface.
void repaint(Gui& g);

}  // namespace vktgui
