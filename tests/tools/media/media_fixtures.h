/*
 * Builds test media in memory and on disk. make_png assembles a PNG by hand from the signature and
 * three chunks: an IHDR, one zlib-compressed IDAT and an IEND. put_chunk frames each chunk with a
 * big-endian length and a CRC-32 over its type and data. make_jpeg encodes a gradient through
 * stb's writer, whose callback appends into a string. write_file and sparse_file put bytes at a
 * path, creating parent directories first, and split_data_url turns a data URL back into its media
 * type and bytes so tests can inspect what was sent.
 */
#pragma once
// Pictures and videos made by the tests themselves, and the look of what a
// vision model was sent.
#include "infra/image/image.h"
#include "infra/text/base64.h"

#include <stb_image_write.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace media_test {

// Writes v big-endian, most significant byte first, as PNG lengths and sizes require: 13 becomes
// the bytes 00 00 00 0D.
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

inline void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the four type bytes and the data but not the length, so the type is joined to
  // the data before hashing.
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// A PNG of `channels` (3: RGB, 4: RGBA) 8-bit samples with a smooth pattern;
// zlib at its fastest so big pictures stay cheap to make.
inline std::string make_png(std::uint32_t width, std::uint32_t height, int channels) {
  std::string raw;
  // Each scanline is one filter byte followed by width*channels samples, so 800x600 RGB needs
  // 2401*600 bytes.
  raw.reserve(static_cast<std::size_t>(width * channels + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Filter type 0 (none) opens every scanline, so the samples that follow are stored as they
    // are.
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red ramps with x and green with y, while blue wraps every 8 steps of x+y; for width 800,
      // x=400 gives red 127.
      raw += static_cast<char>((x * 255) / width);
      raw += static_cast<char>((y * 255) / height);
      raw += static_cast<char>(((x + y) / 8) & 0xff);
      // Alternate columns are fully transparent or half opaque, so the alpha channel is never
      // uniform.
      if (channels == 4) raw += static_cast<char>(x % 2 ? 0 : 128);  // real transparency
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 1);
  // compress2 rewrites packed_size with the real compressed length, so the buffer sized by
  // compressBound is trimmed to it.
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // Bit depth 8, colour type 6 (RGBA) or 2 (RGB), then compression, filter and interlace methods
  // all 0.
  header += std::string{8, static_cast<char>(channels == 4 ? 6 : 2), 0, 0, 0};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// stb's write callback: context is the std::string passed to stbi_write_jpg_to_func, and each
// piece of output is appended to it.
inline void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

inline std::string make_jpeg(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>((x * 255) / width);
      p[1] = static_cast<std::uint8_t>((y * 255) / height);
      p[2] = 90;
    }
  std::string out;
  // Quality 90; the encoder delivers the JPEG in several calls to append, in order.
  stbi_write_jpg_to_func(&append, &out, static_cast<int>(width), static_cast<int>(height), 3, pixels.data(), 90);
  return out;
}

// A GIF89a of one pixel.
inline std::string make_gif() {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                     "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                     43);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT_TRUE returns from this void helper on failure, so nothing is written; the calling test
  // goes on unless it checks for a fatal failure.
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A sparse file of `size` bytes, as `truncate -s` makes it.
inline void sparse_file(const std::filesystem::path& path, std::uintmax_t size, const std::string& head = {}) {
  write_file(path, head);
  // resize_file extends the file past head without writing the rest, so a large size costs no disk
  // writes.
  std::filesystem::resize_file(path, size);
}

// A data URL split into its media type and decoded bytes.
struct DataUrl {
  std::string media_type;
  std::string bytes;
};

inline DataUrl split_data_url(const std::string& url) {
  DataUrl out;
  const auto semi = url.find(";base64,");
  // Anything that is not a base64 data URL yields an empty DataUrl rather than an error.
  if (!url.starts_with("data:") || semi == std::string::npos) return out;
  // The 5 skips "data:"; for "data:image/png;base64,AAAA" the media type is image/png.
  out.media_type = url.substr(5, semi - 5);
  // The 8 is the length of ";base64,"; undecodable base64 gives empty bytes.
  out.bytes = vq_infra::text::base64_decode(url.substr(semi + 8)).value_or("");
  return out;
}

}  // namespace media_test
