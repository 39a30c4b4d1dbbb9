#pragma once
// Still images in memory: PNG and JPEG decoding and JPEG encoding (stb), and
// resampling with a Lanczos3 filter (windowed sinc, support 3) of our own.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::image {

enum class Format { Png, Jpeg, Other };

// The format the leading magic bytes announce; PNG and JPEG only.
Format sniff_format(std::string_view bytes);

// 8-bit RGB, rows top to bottom, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// Decodes a PNG or JPEG into 8-bit RGB: an alpha channel is dropped, grey is
// expanded, 16-bit samples are reduced. Other formats are refused before the
// codec sees them. The error text is the codec's reason.
std::expected<RgbImage, std::string> decode_rgb(std::string_view bytes);

// Baseline JPEG at `quality` (1-100).
std::expected<std::string, std::string> encode_jpeg(const RgbImage& image, int quality);

// The image resampled to `width` x `height` (each at least 1) with Lanczos3,
// separable: columns first, then rows.
RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vq_infra::image
