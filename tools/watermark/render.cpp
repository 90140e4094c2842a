/*
 * Draws the watermark onto a fresh transparent surface and loads the optional PNG. render_marks
 * measures the text with Pango and lays one mark out as the image then the text, centred
 * vertically on each other. It then repeats that mark over a rotated grid that reaches past every
 * corner of the area.
 */
#include "render.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace watermark {

Surface load_image(const std::string& path) {
  // Cairo returns an error surface instead of null, so its status is what tells a bad file.
  Surface image(cairo_image_surface_create_from_png(path.c_str()));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
    throw UsageError("--image: cannot read '" + path +
                     "': " + cairo_status_to_string(cairo_surface_status(image.get())));
  return image;
}

Surface render_marks(const Options& options, cairo_surface_t* image, int width, int height) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_t* cr = cairo_create(surface.get());

  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(options.font.c_str());
  pango_font_description_set_absolute_size(font, options.font_size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, options.text.c_str(), -1);
  int text_w = 0, text_h = 0;
  if (!options.text.empty()) pango_layout_get_pixel_size(layout, &text_w, &text_h);

  const int image_w = image ? cairo_image_surface_get_width(image) : 0;
  const int image_h = image ? cairo_image_surface_get_height(image) : 0;
  // Half the font size separates image and text only when both are drawn; with neither, a mark
  // dimension is 0 and the surface stays empty.
  const double gap = image && text_w > 0 ? options.font_size / 2 : 0;
  const double mark_w = image_w + gap + text_w;
  const double mark_h = std::max(image_h, text_h);

  if (mark_w > 0 && mark_h > 0) {
    const double step_x = mark_w + options.spacing;
    const double step_y = mark_h + options.spacing;
    // Rotated about the centre; the marks cover the circle around the area so that no corner
    // is left bare whatever the angle.
    const double reach = std::hypot(width, height) / 2 + std::max(step_x, step_y);
    cairo_translate(cr, width / 2.0, height / 2.0);
    // Negated because Cairo's y axis points down, so a positive option angle turns
    // counter-clockwise on screen.
    cairo_rotate(cr, -options.rotation * std::numbers::pi / 180.0);
    const double alpha = options.tint.a * options.opacity;
    int row = 0;
    for (double y = -reach; y < reach; y += step_y, ++row) {
      // Every other row shifted by half a mark, as watermarks usually are.
      const double shift = (row % 2) * step_x / 2;
      for (double x = -reach - shift; x < reach; x += step_x) {
        if (image) {
          cairo_set_source_surface(cr, image, x, y + (mark_h - image_h) / 2);
          // The image is faded by the opacity alone; the text below uses the tint's alpha times
          // the opacity.
          cairo_paint_with_alpha(cr, options.opacity);
        }
        if (text_w > 0) {
          cairo_set_source_rgba(cr, options.tint.r, options.tint.g, options.tint.b, alpha);
          cairo_move_to(cr, x + image_w + gap, y + (mark_h - text_h) / 2);
          pango_cairo_show_layout(cr, layout);
        }
      }
    }
  }
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

}  // namespace watermark
