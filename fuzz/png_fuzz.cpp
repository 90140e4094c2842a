// image::decode_png on arbitrary bytes (a screenshot file lies in a user's folder, where the
// user can put anything): it either throws std::runtime_error or returns an image whose pixel
// buffer matches its size, which the resampler and the encoder then take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "image/lanczos.h"
#include "image/png_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  image::Image picture;
  try {
    picture = image::decode_png(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (picture.width < 1 || picture.height < 1 || picture.width > image::kMaxDimension ||
      picture.height > image::kMaxDimension ||
      picture.pixels.size() != picture.row_bytes() * static_cast<std::size_t>(picture.height))
    std::abort();
  // Small enough to stay fast on any size the decoder lets through.
  image::decode_png(image::encode_png(image::resize_lanczos3(picture, 3, 2)));
  return 0;
}
