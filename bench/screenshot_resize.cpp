// screenshot_resize: the screenshot route's image work on one capture, timed.
//
//   screenshot_resize INPUT.png WIDTH HEIGHT ROUNDS
//
// Decodes INPUT once (timed apart), then ROUNDS times resizes it to WIDTH × HEIGHT with the
// agent's Lanczos3 resampler and encodes the result as PNG in memory. Prints one line:
// "decode_ms=D resize_encode_ms=M png_bytes=B", M being the median over the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "image/lanczos.h"
#include "image/png_codec.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: screenshot_resize INPUT.png WIDTH HEIGHT ROUNDS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), rounds = std::atoi(argv[4]);

  auto start = std::chrono::steady_clock::now();
  const image::Image capture = image::decode_png(bytes.str());
  const double decode_ms = ms_since(start);

  std::vector<double> times;
  std::size_t png_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    start = std::chrono::steady_clock::now();
    png_bytes = image::encode_png(image::resize_lanczos3(capture, width, height)).size();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("decode_ms=%.2f resize_encode_ms=%.2f png_bytes=%zu\n", decode_ms,
              times[times.size() / 2], png_bytes);
}
