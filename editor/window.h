#pragma once
// The editor window's shared step: painting the whole editor onto its window surface.
namespace vktgui {

struct Gui;

// Paints one frame into the editor's frame image and copies it onto the window surface (while
// the size moves, the last frame scaled instead), then flushes the surface and the display;
// does nothing without a surface.
void repaint(Gui& g);

}  // namespace vktgui
