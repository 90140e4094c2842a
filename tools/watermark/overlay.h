#pragma once
// The overlay windows: one per monitor of the display, override-redirect (no window manager
// moves, decorates or lowers it), kept above every other window, and click-through (an empty
// input shape sends every pointer event to the window below).
//
// With a compositing manager running, a 32-bit visual shows the marks truly translucent.
// Without one, the window's bounding shape is cut to the marks and their opacity is shown by
// ordered dithering, the only translucency a plain X server offers.

#include <X11/Xlib.h>

#include <vector>

#include "options.h"
#include "render.h"

namespace watermark {

class Overlay {
 public:
  Overlay(Display* display, const Options& options, cairo_surface_t* image);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Handles one X event: repaints what was exposed, raises what was covered, rebuilds the
  // windows when the monitors change.
  void handle(const XEvent& event);
  // Puts every window above the others again.
  void raise();

 private:
  struct Window_ {
    Window window = 0;
    Surface marks;  // what the window shows, in its own pixel form
    int width = 0, height = 0;
  };

  void build();
  void destroy();
  void paint(const Window_& w);

  Display* display_;
  const Options& options_;
  cairo_surface_t* image_;
  int screen_;
  int randr_event_base_ = -1;
  std::vector<Window_> windows_;
};

}  // namespace watermark
