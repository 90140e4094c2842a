#pragma once
// Resampling with a separable Lanczos filter of three lobes (a = 3), in both directions, the
// image's proportions not kept. Downscaling widens the filter by the scale factor so that every
// source pixel contributes, as is usual for Lanczos resizing.

#include "image/image.h"

namespace image {

// `source` resized to exactly `width` × `height`, with the same channels. Throws
// std::invalid_argument when a size is below 1 or the source is empty.
Image resize_lanczos3(const Image& source, int width, int height);

}  // namespace image
