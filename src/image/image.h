#pragma once
// An 8-bit image in memory: rows top to bottom, pixels left to right, each pixel `channels`
// bytes (3 for RGB, 4 for RGBA).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes

  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * channels; }
  const std::uint8_t* pixel(int x, int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * row_bytes() +
           static_cast<std::size_t>(x) * channels;
  }
};

}  // namespace image
