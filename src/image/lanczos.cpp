#include "image/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace image {

namespace {

constexpr double kLobes = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  return std::abs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0;
}

// The source samples and normalised weights that make each output sample along one axis.
struct Taps {
  std::vector<int> first;      // first source index of each output index
  std::vector<int> count;      // number of source indexes used
  std::vector<float> weights;  // `stride` weights per output index, `count` of them used
  int stride = 0;
};

Taps compute_taps(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  // Shrinking stretches the filter over the source so that no source sample is skipped.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLobes * filter_scale;

  Taps taps;
  taps.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<std::size_t>(out_size) * taps.stride, 0.0f);
  std::vector<double> w(taps.stride);
  for (int out = 0; out < out_size; ++out) {
    // Sample centres sit at half-pixel positions on both grids.
    const double centre = (out + 0.5) * scale;
    const int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(centre + support + 0.5), in_size);
    const int n = std::min(hi - lo, taps.stride);
    double sum = 0.0;
    for (int j = 0; j < n; ++j) {
      w[j] = lanczos3((lo + j - centre + 0.5) / filter_scale);
      sum += w[j];
    }
    float* row = &taps.weights[static_cast<std::size_t>(out) * taps.stride];
    for (int j = 0; j < n; ++j) row[j] = static_cast<float>(sum != 0.0 ? w[j] / sum : 0.0);
    taps.first[out] = lo;
    taps.count[out] = n;
  }
  return taps;
}

// out[i] += weight * in[i]: nearly all of a large shrink's time. Built for AVX2 as well as the
// baseline, the better chosen at load time on the machine it runs on.
__attribute__((target_clones("avx2", "default"))) void accumulate_row(float* out,
                                                                      const std::uint8_t* in,
                                                                      float weight,
                                                                      std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] += weight * static_cast<float>(in[i]);
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

Image resize_lanczos3(const Image& source, int width, int height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument("the target size must be at least 1 x 1, not " +
                                std::to_string(width) + " x " + std::to_string(height));
  if (source.width < 1 || source.height < 1 || source.channels < 1 ||
      source.pixels.size() != source.row_bytes() * source.height)
    throw std::invalid_argument("the source image is empty or inconsistent");

  const int channels = source.channels;
  const std::size_t in_row = source.row_bytes();

  // Vertical pass first, over whole source rows: the inner loop runs along contiguous memory
  // and the compiler vectorises it. Its result keeps full precision for the second pass.
  const Taps vertical = compute_taps(source.height, height);
  std::vector<float> columns(static_cast<std::size_t>(height) * in_row);
  for (int y = 0; y < height; ++y) {
    float* out = &columns[static_cast<std::size_t>(y) * in_row];
    const float* w = &vertical.weights[static_cast<std::size_t>(y) * vertical.stride];
    for (int k = 0; k < vertical.count[y]; ++k) {
      accumulate_row(out, source.pixels.data() + (vertical.first[y] + k) * in_row, w[k], in_row);
    }
  }

  const Taps horizontal = compute_taps(source.width, width);
  Image result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.pixels.resize(result.row_bytes() * height);
  std::vector<float> sum(channels);
  for (int y = 0; y < height; ++y) {
    const float* in = &columns[static_cast<std::size_t>(y) * in_row];
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * result.row_bytes();
    for (int x = 0; x < width; ++x) {
      const float* w = &horizontal.weights[static_cast<std::size_t>(x) * horizontal.stride];
      const float* p = in + static_cast<std::size_t>(horizontal.first[x]) * channels;
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (int k = 0; k < horizontal.count[x]; ++k, p += channels)
        for (int c = 0; c < channels; ++c) sum[c] += w[k] * p[c];
      for (int c = 0; c < channels; ++c) out[x * channels + c] = to_byte(sum[c]);
    }
  }
  return result;
}

}  // namespace image
