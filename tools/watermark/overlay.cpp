/*
 * Puts one override-redirect window over each monitor and keeps it showing the watermark. build
 * asks render_marks for each monitor's marks and picks one of two ways to show them. With a
 * compositing manager and a 32-bit visual, the window uses that visual and shows the premultiplied
 * marks as they are. Otherwise, the window's bounding shape is a dithered mask of the marks and it
 * shows their colours made opaque. paint copies a window's marks onto it on Expose, handle
 * rebuilds every window on a RandR screen change, and raise restacks them all.
 */
#include "overlay.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

#include <cstdint>
#include <string>

namespace watermark {

namespace {

struct Area {
  int x, y, width, height;
};

// The monitors of the display; the whole screen when RandR lists none.
std::vector<Area> monitor_areas(Display* display, int screen) {
  std::vector<Area> areas;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
  for (int i = 0; i < count; ++i)
    areas.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
  if (monitors) XRRFreeMonitors(monitors);
  if (areas.empty())
    areas.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  return areas;
}

bool compositing(Display* display, int screen) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  // A compositing manager owns the selection _NET_WM_CM_S<n> for screen n, as EWMH specifies; any
  // owner counts.
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

// The marks made opaque where they are drawn: colours without premultiplication, for a window
// without an alpha channel.
Surface opaque_colours(cairo_surface_t* marks) {
  const int w = cairo_image_surface_get_width(marks), h = cairo_image_surface_get_height(marks);
  Surface out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  const int in_stride = cairo_image_surface_get_stride(marks);
  const int out_stride = cairo_image_surface_get_stride(out.get());
  const unsigned char* in = cairo_image_surface_get_data(marks);
  unsigned char* dst = cairo_image_surface_get_data(out.get());
  for (int y = 0; y < h; ++y) {
    auto* src_row = reinterpret_cast<const std::uint32_t*>(in + y * in_stride);
    auto* dst_row = reinterpret_cast<std::uint32_t*>(dst + y * out_stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = src_row[x];
      const std::uint32_t a = p >> 24;
      // Fully transparent pixels become black; dithered_mask never lets them into the shape, so
      // they are never seen.
      if (a == 0) {
        dst_row[x] = 0;
        continue;
      }
      // Undoes premultiplication with rounding: a channel of 38 under alpha 77 gives (38*255 + 38)
      // / 77 = 126.
      auto channel = [&](int shift) { return ((((p >> shift) & 0xff) * 255 + a / 2) / a) & 0xff; };
      dst_row[x] = (channel(16) << 16) | (channel(8) << 8) | channel(0);
    }
  }
  cairo_surface_mark_dirty(out.get());
  return out;
}

// A 1-bit mask of the marks: a pixel is in when its alpha beats the ordered-dither threshold
// at its place, so that an opacity of 0.3 shows about three pixels in ten.
Pixmap dithered_mask(Display* display, Window window, cairo_surface_t* marks) {
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  const int w = cairo_image_surface_get_width(marks), h = cairo_image_surface_get_height(marks);
  const int stride = cairo_image_surface_get_stride(marks);
  const unsigned char* in = cairo_image_surface_get_data(marks);
  const int row_bytes = (w + 7) / 8;
  std::vector<char> bits(static_cast<std::size_t>(row_bytes) * h, 0);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(in + y * stride);
    for (int x = 0; x < w; ++x) {
      const unsigned alpha = row[x] >> 24;
      // The thresholds run 127, 382, 637, ... in steps of 255 against alpha times 16. An alpha of
      // 77 gives 1232, which beats the cells ranked 0 to 4, so 5 pixels in every 16 are in.
      if (alpha * 16 > static_cast<unsigned>(kBayer[y % 4][x % 4] * 255 + 127))
        bits[static_cast<std::size_t>(y) * row_bytes + x / 8] |= static_cast<char>(1 << (x % 8));
    }
  }
  // Bitmap data is least significant bit first, rows padded to whole bytes.
  return XCreateBitmapFromData(display, window, bits.data(), static_cast<unsigned>(w),
                               static_cast<unsigned>(h));
}

}  // namespace

Overlay::Overlay(Display* display, const Options& options, cairo_surface_t* image)
    : display_(display), options_(options), image_(image), screen_(DefaultScreen(display)) {
  int error_base = 0;
  // Without RandR the event base stays -1, which handle takes to mean monitor changes are not
  // watched.
  if (XRRQueryExtension(display_, &randr_event_base_, &error_base))
    XRRSelectInput(display_, RootWindow(display_, screen_), RRScreenChangeNotifyMask);
  else
    randr_event_base_ = -1;
  build();
}

Overlay::~Overlay() {
  destroy();
}

void Overlay::build() {
  const bool translucent = compositing(display_, screen_);
  XVisualInfo argb{};
  // The 32-bit visual is only used with a compositor; a compositor without such a visual falls
  // back to the dithered path.
  const bool argb_visual =
      translucent && XMatchVisualInfo(display_, screen_, 32, TrueColor, &argb) != 0;
  Window root = RootWindow(display_, screen_);

  for (const Area& area : monitor_areas(display_, screen_)) {
    Window_ w;
    w.width = area.width;
    w.height = area.height;
    Surface marks = render_marks(options_, image_, area.width, area.height);

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | VisibilityChangeMask;
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    unsigned long mask = CWOverrideRedirect | CWEventMask | CWBackPixel | CWBorderPixel;
    Visual* visual = DefaultVisual(display_, screen_);
    int depth = DefaultDepth(display_, screen_);
    if (argb_visual) {
      visual = argb.visual;
      depth = 32;
      // A window whose visual differs from its parent's needs its own colormap and a border pixel,
      // or XCreateWindow fails with BadMatch; that is why border_pixel is set above too.
      attributes.colormap = XCreateColormap(display_, root, visual, AllocNone);
      mask |= CWColormap;
    }
    w.window = XCreateWindow(display_, root, area.x, area.y, static_cast<unsigned>(area.width),
                             static_cast<unsigned>(area.height), 0, depth, InputOutput, visual,
                             mask, &attributes);
    XStoreName(display_, w.window, "watermark");

    // Click-through: no input region at all.
    XShapeCombineRectangles(display_, w.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (argb_visual) {
      w.marks = std::move(marks);
    } else {
      Pixmap shape = dithered_mask(display_, w.window, marks.get());
      XShapeCombineMask(display_, w.window, ShapeBounding, 0, 0, shape, ShapeSet);
      XFreePixmap(display_, shape);
      // The marks are read for the mask before being replaced by their opaque form, which has no
      // alpha left.
      w.marks = opaque_colours(marks.get());
    }
    XMapRaised(display_, w.window);
    windows_.push_back(std::move(w));
  }
  XFlush(display_);
}

void Overlay::destroy() {
  for (const Window_& w : windows_) XDestroyWindow(display_, w.window);
  windows_.clear();
  XFlush(display_);
}

void Overlay::paint(const Window_& w) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, w.window, &attributes);
  cairo_surface_t* target =
      cairo_xlib_surface_create(display_, w.window, attributes.visual, w.width, w.height);
  cairo_t* cr = cairo_create(target);
  // SOURCE replaces the window's pixels, alpha included, instead of blending the marks over what
  // was there.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, w.marks.get(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  XFlush(display_);
}

void Overlay::handle(const XEvent& event) {
  if (randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify) {
    // Updates Xlib's idea of the screen size, so DisplayWidth and DisplayHeight in the rebuild see
    // the new one.
    XRRUpdateConfiguration(const_cast<XEvent*>(&event));
    destroy();
    build();
    return;
  }
  for (const Window_& w : windows_) {
    if (event.xany.window != w.window) continue;
    // Expose events come in series; only the last one (count 0) repaints, and it repaints the
    // whole window.
    if (event.type == Expose && event.xexpose.count == 0) paint(w);
    // A partly or fully covered window raises all of them; main also calls raise after each idle
    // second.
    if (event.type == VisibilityNotify && event.xvisibility.state != VisibilityUnobscured) raise();
  }
}

void Overlay::raise() {
  for (const Window_& w : windows_) XRaiseWindow(display_, w.window);
  XFlush(display_);
}

}  // namespace watermark
