#pragma once
// Draws the watermark: marks (the image, then the text) repeated across an area, rotated about
// its centre, in the tint and opacity given.

#include <cairo.h>

#include <memory>

#include "options.h"

namespace watermark {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The PNG at `path`. Throws UsageError when it cannot be read.
Surface load_image(const std::string& path);

// An ARGB32 surface (premultiplied) of `width` × `height` with the marks on a transparent
// ground. `image` may be null.
Surface render_marks(const Options& options, cairo_surface_t* image, int width, int height);

}  // namespace watermark
