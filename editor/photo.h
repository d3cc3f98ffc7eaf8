#pragma once
// The embedded front-panel picture: its JPEG bytes compiled into the library, and the decoding
// of such bytes into a cairo image surface.
#include <cairo.h>

#include <cstddef>

namespace vktgui {

extern const unsigned char PANEL_JPG[];
extern const std::size_t PANEL_JPG_SIZE;

// An RGB24 image surface with the decoded picture, or null when the bytes do not decode.
cairo_surface_t* decodePhoto(const unsigned char* data, std::size_t size);

}  // namespace vktgui
