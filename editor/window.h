#pragma once
// The editor window's shared step: painting the whole editor onto its window surface.
namespace vktgui {

struct Gui;

// Paints into the editor's frame image the parts that changed since it was last painted (all
// of them at a new size) and sends those pixels to the window surface; while the size moves,
// or until the panel thread has finished the frame for a rested size, the last frame is shown
// scaled instead. Flushes the surface and the display; does nothing without a surface.
void repaint(Gui& g);

}  // namespace vktgui
