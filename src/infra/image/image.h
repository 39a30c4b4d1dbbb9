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

// The most pixels decoded from one image: 50 megapixels (a 48-megapixel
// camera picture, an 8K frame). A small file can announce a huge picture (a
// 420 KB PNG of 12000x12000 pixels decodes to over 400 MB), so the size in
// the header is the bound checked before anything is allocated.
inline constexpr std::uint64_t kMaxDecodedPixels = 50'000'000;

// Decodes a PNG or JPEG into 8-bit RGB: an alpha channel is dropped, grey is
// expanded, 16-bit samples are reduced. Other formats are refused before the
// codec sees them, and so is a picture whose header announces more than
// `max_pixels` pixels ("image of 12000x12000 pixels is larger than the
// 50000000 pixels allowed"). Otherwise the error text is the codec's reason.
std::expected<RgbImage, std::string> decode_rgb(std::string_view bytes, std::uint64_t max_pixels = kMaxDecodedPixels);

// Baseline JPEG at `quality` (1-100).
std::expected<std::string, std::string> encode_jpeg(const RgbImage& image, int quality);

// The image resampled to `width` x `height` (each at least 1) with Lanczos3,
// separable: columns first, then rows.
RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vq_infra::image
