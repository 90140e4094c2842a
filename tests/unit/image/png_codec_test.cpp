/*
 * Checks that PNG encoding and decoding round-trip 3- and 4-channel images, and that decoding
 * rejects empty, foreign, truncated and oversized input.
 */
#include <gtest/gtest.h>

#include "image/png_codec.h"

namespace {

using image::Image;

TEST(PngCodec, RoundTripsRgbAndRgba) {
  for (int channels : {3, 4}) {
    Image picture{5, 3, channels, {}};
    // i * 17 wraps on the cast to uint8_t: i = 15 gives 255 and i = 16 gives 16, which yields
    // varied bytes.
    for (int i = 0; i < 5 * 3 * channels; ++i)
      picture.pixels.push_back(static_cast<std::uint8_t>(i * 17));
    const std::string png = image::encode_png(picture);
    // Bytes 1 to 3 of the PNG signature spell PNG.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const Image back = image::decode_png(png);
    EXPECT_EQ(back.width, 5);
    EXPECT_EQ(back.height, 3);
    EXPECT_EQ(back.channels, channels);
    EXPECT_EQ(back.pixels, picture.pixels);
  }
}

TEST(PngCodec, RefusesWhatIsNotAReadablePng) {
  Image picture{4, 4, 3, std::vector<std::uint8_t>(48, 9)};
  const std::string png = image::encode_png(picture);
  for (const std::string& bytes :
       {std::string(), std::string("not an image"), png.substr(0, png.size() / 2)})
    EXPECT_THROW(image::decode_png(bytes), std::runtime_error) << bytes.size();

  // A header announcing a huge image is refused before anything is allocated for it.
  Image wide{image::kMaxDimension + 1, 1, 3,
             std::vector<std::uint8_t>((image::kMaxDimension + 1) * 3, 0)};
  // Encoding the over-wide image must succeed here, since the test expects only decoding to throw.
  try {
    image::decode_png(image::encode_png(wide));
    FAIL() << "a too wide image was decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("beyond what is accepted"), std::string::npos) << e.what();
  }
  EXPECT_THROW(image::encode_png(Image{}), std::invalid_argument);
}

}  // namespace
