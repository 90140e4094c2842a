// Through libpng's simplified interface: it reports errors by return value, so no longjmp ever
// crosses C++ frames.
#include "image/png_codec.h"

#include <png.h>

#include <stdexcept>

namespace image {

namespace {

std::string failure(const png_image& png, const char* doing) {
  return std::string(doing) + ": " + (png.message[0] != '\0' ? png.message : "unknown error");
}

}  // namespace

Image decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    throw std::runtime_error(failure(png, "cannot read the PNG image"));
  // Refused after only the header has been read, before the pixel buffer is sized from these
  // dimensions; the read state begun above is freed on this path.
  if (png.width < 1 || png.height < 1 || png.width > kMaxDimension || png.height > kMaxDimension) {
    png_image_free(&png);
    throw std::runtime_error("the PNG image is " + std::to_string(png.width) + " x " +
                             std::to_string(png.height) + ", beyond what is accepted");
  }
  Image picture;
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asks libpng to convert any colour type and bit depth to 8-bit RGB, or RGBA when the file has
  // alpha, during finish_read.
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  picture.width = static_cast<int>(png.width);
  picture.height = static_cast<int>(png.height);
  picture.channels = alpha ? 4 : 3;
  // The byte count of the whole image in the requested format with packed rows, e.g. 100 × 50 RGBA
  // gives 100 × 4 × 50 = 20000.
  picture.pixels.resize(PNG_IMAGE_SIZE(png));
  // No background colour and a row stride of 0, so libpng writes rows packed back to back,
  // matching Image::row_bytes().
  if (!png_image_finish_read(&png, nullptr, picture.pixels.data(), 0, nullptr))
    throw std::runtime_error(failure(png, "cannot decode the PNG image"));
  return picture;
}

std::string encode_png(const Image& picture) {
  if ((picture.channels != 3 && picture.channels != 4) || picture.width < 1 || picture.height < 1 ||
      picture.pixels.size() != picture.row_bytes() * picture.height)
    throw std::invalid_argument("cannot encode an empty or inconsistent image");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(picture.width);
  png.height = static_cast<png_uint_32>(picture.height);
  png.format = picture.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Written once into room for the worst case, then cut to size.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  // `size` goes in as the room in `out` and comes back as the bytes actually written; stride 0
  // reads the packed rows checked above.
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, picture.pixels.data(), 0, nullptr))
    throw std::runtime_error(failure(png, "cannot encode the PNG image"));
  out.resize(size);
  return out;
}

}  // namespace image
