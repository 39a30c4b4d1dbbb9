// Preparing a large photograph for a vision model (decode, Lanczos3 down to
// 2048 pixels a side, JPEG at quality 75) against what the same codec needs
// anyway to re-encode it at full size (decode + encode). The preparation is
// meant to stay within 1.5 times the latter.
#include <benchmark/benchmark.h>

#include "infra/image/image.h"
#include "tools/media/media_input.h"

#include <stb_image_write.h>

#include <random>
#include <string>
#include <vector>

namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// 4000x3000 with smooth gradients and sensor-like noise, as a camera makes it.
const std::string& photograph() {
  static const std::string jpeg = [] {
    constexpr int w = 4000, h = 3000;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
        p[0] = static_cast<unsigned char>(std::clamp(x * 255 / w + noise(random), 0, 255));
        p[1] = static_cast<unsigned char>(std::clamp(y * 255 / h + noise(random), 0, 255));
        p[2] = static_cast<unsigned char>(std::clamp(((x / 40 + y / 40) % 2) * 160 + noise(random), 0, 255));
      }
    std::string out;
    stbi_write_jpg_to_func(&append, &out, w, h, 3, pixels.data(), 90);
    return out;
  }();
  return jpeg;
}

void BM_PrepareFor2048(benchmark::State& state) {
  const std::string& jpeg = photograph();
  for (auto _ : state) {
    auto prepared = vq_tools::media::load_and_resize_image(jpeg);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_PrepareFor2048)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeAndEncodeFullSize(benchmark::State& state) {
  const std::string& jpeg = photograph();
  for (auto _ : state) {
    auto image = vq_infra::image::decode_rgb(jpeg);
    auto encoded = vq_infra::image::encode_jpeg(*image, vq_tools::media::kJpegQuality);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_DecodeAndEncodeFullSize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
