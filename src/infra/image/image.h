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

// The memory decoding one picture takes, counted from its header alone: the
// codec's picture (`channels` samples a pixel, each of `sample_bytes`), the
// 8-bit RGB image made from it, and one resampled from that (a shrunk copy,
// never larger). A small file can announce a huge picture (a PNG of a few
// hundred kilobytes declaring 7071x7071 pixels of 16-bit RGBA decodes to
// 400 MB before any copy), so this is the figure checked before anything is
// allocated.
constexpr std::uint64_t decode_bytes(std::uint64_t width, std::uint64_t height, int channels, int sample_bytes) {
  return width * height * (static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(sample_bytes) + 3 + 3);
}

// The most a decode may take: what a 50-megapixel 8-bit RGB picture takes
// (a 48-megapixel camera picture, an 8K frame), 450 MB.
inline constexpr std::uint64_t kMaxDecodeBytes = decode_bytes(50'000'000, 1, 3, 1);

// Decodes a PNG or JPEG into 8-bit RGB: an alpha channel is dropped, grey is
// expanded, 16-bit samples keep their high byte. Other formats are refused
// before the codec sees them, and so is a picture whose header announces a
// decode of more than `max_bytes` ("image of 7071x7071 pixels of 64 bits
// needs 699986574 bytes to decode, more than the 450000000 allowed"), which
// is logged too. Otherwise the error text is the codec's reason.
std::expected<RgbImage, std::string> decode_rgb(std::string_view bytes, std::uint64_t max_bytes = kMaxDecodeBytes);

// Baseline JPEG at `quality` (1-100).
std::expected<std::string, std::string> encode_jpeg(const RgbImage& image, int quality);

// The image resampled to `width` x `height` (each at least 1) with Lanczos3,
// separable: columns first, then rows.
RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vq_infra::image
