#pragma once
// PNG reading and writing through libpng. Thread-safe: every call keeps its own libpng state.

#include <string>
#include <string_view>

#include "image/image.h"

namespace image {

// The largest width or height decode_png accepts: a planted or damaged file cannot make the
// agent allocate without bound.
inline constexpr int kMaxDimension = 16384;

// Decodes a PNG of any colour type and depth to 8-bit RGB, or RGBA when it has transparency.
// Throws std::runtime_error naming what is wrong when the bytes are not a PNG it can read.
Image decode_png(std::string_view bytes);

// Encodes `picture` (3 or 4 channels) as a PNG.
std::string encode_png(const Image& picture);

}  // namespace image
