#include "infra/image/image.h"

#include "infra/log/log.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

namespace vq_infra::image {
namespace {

constexpr const char* kTarget = "vq_infra::image";
constexpr double kLanczosSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  if (x <= -kLanczosSupport || x >= kLanczosSupport) return 0.0;
  return sinc(x) * sinc(x / kLanczosSupport);
}

// Which source samples make one output sample, and with what weights.
struct Taps {
  std::vector<std::uint32_t> first;   // per output: the first source index
  std::vector<std::uint32_t> count;   // per output: how many source samples
  std::vector<float> weights;         // per output: `stride` weights, normalised
  std::uint32_t stride = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking stretches the filter over the source so every sample counts.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLanczosSupport * filter_scale;
  Taps taps;
  taps.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * taps.stride, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + support)));
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(hi - lo, taps.stride));
    double sum = 0.0;
    std::vector<double> w(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      w[k] = lanczos3((lo + k + 0.5 - center) / filter_scale);
      sum += w[k];
    }
    taps.first[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = n;
    float* dst = &taps.weights[static_cast<std::size_t>(i) * taps.stride];
    for (std::uint32_t k = 0; k < n; ++k) dst[k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
  }
  return taps;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The channels the codec gives: a grey or RGB PNG gains an alpha channel
// from a transparency chunk before its pixel data, which its header does
// not count. (A match inside another chunk only overstates the cost.)
int decoded_channels(std::string_view bytes, Format format, int channels) {
  if (format != Format::Png || channels % 2 == 0) return channels;
  return bytes.substr(0, bytes.find("IDAT")).find("tRNS") == std::string_view::npos ? channels : channels + 1;
}

// The codec's picture (grey or RGB first, alpha last) as 8-bit RGB: grey is
// repeated, alpha dropped, a 16-bit sample keeps its high byte.
template <class Sample>
std::vector<std::uint8_t> to_rgb8(const Sample* in, std::size_t pixels, int channels) {
  constexpr int kShift = (sizeof(Sample) - 1) * 8;
  const bool grey = channels < 3;
  std::vector<std::uint8_t> out(pixels * 3);
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < pixels; ++i, in += channels, dst += 3)
    for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(in[grey ? 0 : c] >> kShift);
  return out;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Format sniff_format(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::Png;
  if (bytes.starts_with(std::string_view("\xff\xd8\xff", 3))) return Format::Jpeg;
  return Format::Other;
}

std::expected<RgbImage, std::string> decode_rgb(std::string_view bytes, std::uint64_t max_bytes) {
  const Format format = sniff_format(bytes);
  if (format == Format::Other) return std::unexpected(std::string("not a PNG or JPEG image"));
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("image too large to decode"));
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  auto failure = [] {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason ? reason : "decoding failed"));
  };
  int width = 0, height = 0, channels = 0;
  // The header alone first: the codec would allocate whatever it announces.
  if (!stbi_info_from_memory(data, size, &width, &height, &channels)) return failure();
  const bool wide = stbi_is_16_bit_from_memory(data, size) != 0;
  channels = decoded_channels(bytes, format, channels);
  const std::uint64_t need = decode_bytes(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                          channels, wide ? 2 : 1);
  if (need > max_bytes) {
    auto reason = fmt::format("image of {}x{} pixels of {} bits needs {} bytes to decode, more than the {} allowed",
                              width, height, channels * (wide ? 16 : 8), need, max_bytes);
    VQ_WARN(kTarget, "Refused to decode: {}", reason);
    return std::unexpected(std::move(reason));
  }
  // Decoded as the file holds it and turned into RGB here in one pass: the
  // codec's own conversions would each make a further copy of the picture.
  std::unique_ptr<void, decltype(&stbi_image_free)> pixels(
      wide ? static_cast<void*>(stbi_load_16_from_memory(data, size, &width, &height, &channels, 0))
           : static_cast<void*>(stbi_load_from_memory(data, size, &width, &height, &channels, 0)),
      &stbi_image_free);
  if (!pixels) return failure();
  RgbImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  image.pixels = wide ? to_rgb8(static_cast<const std::uint16_t*>(pixels.get()), count, channels)
                      : to_rgb8(static_cast<const std::uint8_t*>(pixels.get()), count, channels);
  return image;
}

std::expected<std::string, std::string> encode_jpeg(const RgbImage& image, int quality) {
  std::string out;
  if (image.width == 0 || image.height == 0 ||
      !stbi_write_jpg_to_func(&append_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height), 3,
                              image.pixels.data(), quality))
    return std::unexpected(std::string("JPEG encoding failed"));
  return out;
}

RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::size_t in_row = static_cast<std::size_t>(image.width) * 3;

  // Columns first as whole rows: each output row is a weighted sum of whole
  // source rows, which the compiler vectorises.
  const Taps vertical = make_taps(image.height, height);
  std::vector<std::uint8_t> tall(in_row * height);
  std::vector<float> acc(in_row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &vertical.weights[static_cast<std::size_t>(y) * vertical.stride];
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      const std::uint8_t* src = &image.pixels[(vertical.first[y] + k) * in_row];
      const float wk = w[k];
      for (std::size_t x = 0; x < in_row; ++x) acc[x] += wk * static_cast<float>(src[x]);
    }
    std::uint8_t* dst = &tall[y * in_row];
    for (std::size_t x = 0; x < in_row; ++x) dst[x] = to_byte(acc[x]);
  }

  const Taps horizontal = make_taps(image.width, width);
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = &tall[y * in_row];
    std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * width * 3];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &horizontal.weights[static_cast<std::size_t>(x) * horizontal.stride];
      const std::uint8_t* p = src + static_cast<std::size_t>(horizontal.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < horizontal.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      dst[x * 3] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace vq_infra::image
