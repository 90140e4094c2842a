// The Lanczos3 resampler against values from an independent implementation (Pillow's LANCZOS
// filter on 32-bit float channels, so without rounding between its passes: the same a = 3
// kernel, support widened by the scale when shrinking), and the properties any resampler must
// keep.
#include <gtest/gtest.h>

#include <vector>

#include "image/lanczos.h"

namespace {

using image::Image;

Image rgb(int width, int height, const std::vector<int>& values) {
  Image picture{width, height, 3, {}};
  for (int v : values) picture.pixels.push_back(static_cast<std::uint8_t>(v));
  return picture;
}

// The 8 × 1 row of the reference cases: R = v, G = 255 - v, B = 3v mod 256.
Image reference_row() {
  std::vector<int> values;
  for (int v : {0, 255, 0, 0, 128, 255, 64, 32})
    values.insert(values.end(), {v, 255 - v, (v * 3) % 256});
  return rgb(8, 1, values);
}

// A 6 × 4 image of fixed pseudo-random pixels.
Image reference_block() {
  return rgb(6, 4, {165, 77,  202, 24,  37,  48,  187, 29,  109, 19,  44,  222, 214, 35,  123,
                    46,  217, 30,  63,  114, 31,  203, 25,  113, 23,  68,  148, 214, 73,  60,
                    157, 92,  52,  96,  190, 49,  32,  30,  105, 254, 218, 160, 238, 232, 185,
                    153, 127, 92,  124, 41,  153, 253, 175, 229, 147, 37,  60,  214, 84,  175,
                    77,  250, 215, 20,  39,  160, 174, 179, 254, 233, 35,  47});
}

TEST(Lanczos3, MatchesAnIndependentImplementation) {
  struct Case {
    const char* name;
    Image source;
    int width, height;
    std::vector<int> expected;
  } cases[] = {
      {"shrink a row", reference_row(), 3, 1, {83, 172, 83, 97, 158, 96, 115, 140, 187}},
      {"enlarge a row", reference_row(), 12, 1, {0,  255, 0,   140, 115, 139, 249, 6,   247,
                                                 46, 209, 46,  0,   255, 0,   17,  238, 18,
                                                 97, 158, 101, 226, 29,  209, 239, 16,  255,
                                                 97, 158, 215, 24,  231, 130, 34,  221, 89}},
      {"shrink both ways", reference_block(), 4, 3, {115, 66,  114, 83,  16,  97,  134, 39,  162,
                                                     107, 159, 35,  112, 90,  86,  191, 152, 158,
                                                     163, 86,  72,  160, 141, 132, 165, 56,  112,
                                                     165, 213, 194, 71,  110, 192, 231, 94,  160}},
  };
  for (const auto& c : cases) {
    const Image out = image::resize_lanczos3(c.source, c.width, c.height);
    ASSERT_EQ(out.width, c.width) << c.name;
    ASSERT_EQ(out.height, c.height) << c.name;
    ASSERT_EQ(out.pixels.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(out.pixels[i], c.expected[i]) << c.name << " at byte " << i;
  }
}

TEST(Lanczos3, KeepsWhatAResamplerMust) {
  // The same size gives the same pixels: the kernel is 1 at 0 and 0 at every other integer.
  const Image block = reference_block();
  EXPECT_EQ(image::resize_lanczos3(block, 6, 4).pixels, block.pixels);

  // A flat RGBA image stays flat at any size, alpha included: the weights sum to one, also at
  // the edges where the filter is cut.
  Image flat{40, 30, 4, {}};
  for (int i = 0; i < 40 * 30; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 255, 128});
  for (auto [w, h] : {std::pair{7, 5}, std::pair{97, 61}, std::pair{1, 1}, std::pair{40, 3}}) {
    const Image out = image::resize_lanczos3(flat, w, h);
    ASSERT_EQ(out.channels, 4);
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(w * h * 4));
    for (std::size_t i = 0; i < out.pixels.size(); i += 4)
      ASSERT_EQ((std::vector<int>{out.pixels[i], out.pixels[i + 1], out.pixels[i + 2],
                                  out.pixels[i + 3]}),
                (std::vector<int>{10, 200, 255, 128}))
          << w << "x" << h << " at pixel " << i / 4;
  }
}

TEST(Lanczos3, RefusesSizesBelowOne) {
  const Image block = reference_block();
  EXPECT_THROW(image::resize_lanczos3(block, 0, 4), std::invalid_argument);
  EXPECT_THROW(image::resize_lanczos3(block, 4, -1), std::invalid_argument);
  EXPECT_THROW(image::resize_lanczos3(Image{}, 4, 4), std::invalid_argument);
}

}  // namespace
