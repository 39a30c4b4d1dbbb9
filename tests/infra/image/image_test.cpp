/*
 * Checks the image module's format sniffing, decoding to 8-bit RGB, JPEG encoding, Lanczos-3
 * resizing and decode-size bound. Test inputs come from three places. stb_image_write encodes
 * small PNGs into a string through append. encode_jpeg makes JPEGs of halves pictures. png_row
 * builds PNGs byte by byte with zlib, so depths, colour types and extra chunks that stb cannot
 * write are covered. announcing then rewrites a header's size, so a tiny file claims huge
 * dimensions and the bound tests need no large buffers. A LogCapture around each decode checks
 * that every refusal is also logged as a warning.
 */
#include "infra/image/image.h"

#include "infra/log/capture.h"

#include <stb_image_write.h>
#include <zlib.h>
#include <gtest/gtest.h>

#include <string>

namespace vq_infra::image {
namespace {

// Write callback for stb_image_write: context is the std::string passed to stbi_write_png_to_func,
// and each chunk stb produces is appended to it, so the string ends up holding the whole encoded
// file.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A picture whose left half is one colour and right half another.
RgbImage halves(std::uint32_t w, std::uint32_t h) {
  // Pixels are packed row by row at three bytes each; the width is widened to std::size_t before
  // multiplying, so w * h * 3 is not computed in 32 bits.
  RgbImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      // The split is at w / 2 with integer division, so with 301 columns, 0 to 149 are left and
      // 150 to 300 are right. Green is 100 in every pixel, which gives the resize test a channel
      // that must stay flat.
      p[0] = x < w / 2 ? 200 : 20;
      p[1] = 100;
      p[2] = x < w / 2 ? 10 : 240;
    }
  return image;
}

// Returns the first of the three bytes of pixel (x, y); callers keep x below width and y below
// height.
const std::uint8_t* at(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
}

// PNG and JPEG are told from their leading bytes alone, so the trailing dots stand for any
// content, while GIF, WebP, BMP and empty input are Other. A correct PNG signature followed by
// garbage still fails to decode.
TEST(Image, OnlyPngAndJpegAreDecoded) {
  EXPECT_EQ(sniff_format(std::string("\x89PNG\r\n\x1a\n....", 12)), Format::Png);
  EXPECT_EQ(sniff_format("\xff\xd8\xff\xe0"), Format::Jpeg);
  for (std::string other : {std::string("GIF89a"), std::string("RIFF....WEBP"), std::string("BM"), std::string()})
    EXPECT_EQ(sniff_format(other), Format::Other) << other;
  EXPECT_FALSE(decode_rgb("GIF89a"));
  EXPECT_FALSE(decode_rgb(std::string("\x89PNG\r\n\x1a\ncorrupt", 15)));
}

TEST(Image, RgbaIsDecodedWithoutAlphaAndJpegRoundTrips) {
  std::vector<std::uint8_t> rgba = {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255, 9, 9, 9, 10};
  std::string png;
  // A two by two RGBA picture with a row stride of 8 bytes (2 pixels of 4 channels); its alphas
  // are 0, 128, 255 and 10.
  stbi_write_png_to_func(&append, &png, 2, 2, 4, rgba.data(), 8);
  auto decoded = decode_rgb(png);
  ASSERT_TRUE(decoded) << decoded.error();
  // Alpha is dropped, not blended: the fully transparent red pixel still comes out as 255, 0, 0.
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}));
  // Only the dimensions are compared after the JPEG round trip, since lossy compression changes
  // pixel values.
  auto jpeg = encode_jpeg(halves(64, 32), 75);
  ASSERT_TRUE(jpeg);
  auto back = decode_rgb(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::pair(back->width, back->height), std::pair(64u, 32u));
}

TEST(Image, Lanczos3KeepsFlatAreasAndEdgesWhereTheyBelong) {
  struct Case {
    std::uint32_t from_w, from_h, to_w, to_h;
  };
  for (const auto& c : {Case{400, 300, 100, 75}, Case{301, 7, 50, 3}, Case{16, 16, 40, 40}, Case{10, 10, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.from_w) + "x" + std::to_string(c.from_h) + " -> " + std::to_string(c.to_w));
    RgbImage out = resize_lanczos3(halves(c.from_w, c.from_h), c.to_w, c.to_h);
    ASSERT_EQ(std::pair(out.width, out.height), std::pair(c.to_w, c.to_h));
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.to_w) * c.to_h * 3);
    // Every input pixel has green 100, so the test expects exactly 100 in column 0 of every output
    // row, whatever the scale.
    for (std::uint32_t y = 0; y < out.height; ++y) EXPECT_EQ(at(out, 0, y)[1], 100) << "a flat channel stays flat";
    // Narrow outputs mix both halves in each pixel (10x10 to 1x1 has only one), so only the flat
    // channel is checked there. Wider ones must keep the left red of 200 in the first column and
    // the right blue of 240 in the last.
    if (c.to_w < 4) continue;
    EXPECT_EQ(at(out, 0, c.to_h / 2)[0], 200);
    EXPECT_EQ(at(out, c.to_w - 1, c.to_h / 2)[2], 240);
  }
}

// `encoded` with the size its header announces replaced: the pixels that
// follow stay those of the small picture, so only a decoder that trusts the
// header allocates for the announced size.
std::string announcing(std::string encoded, std::uint16_t width, std::uint16_t height) {
  // Writes value big-endian over bytes bytes starting at offset at; everything after stays as it
  // was, so the pixel data still describes the small picture.
  auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) encoded[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  };
  if (sniff_format(encoded) == Format::Png) {
    // Offset 16 is the 8 signature bytes plus the 4-byte length and 4-byte type of the first
    // chunk, IHDR, whose data opens with width and then height.
    put(16, width, 4);  // IHDR: width, height (stb does not check chunk CRCs)
    put(20, height, 4);
  } else {
    // Counting from the marker, bytes 2 and 3 are the segment length and byte 4 the precision, so
    // height sits at +5 and width at +7, two bytes each.
    const std::size_t sof = encoded.find("\xff\xc0");  // baseline frame: length, precision, height, width
    put(sof + 5, height, 2);
    put(sof + 7, width, 2);
  }
  return encoded;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Writes one PNG chunk: a 4-byte big-endian length counting the data only, the 4-character type,
// the data, then a CRC-32 taken over type and data together.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// A one-row PNG of `samples` (big-endian when `depth` is 16) in PNG colour
// type `color` (0 grey, 2 RGB, 4 grey and alpha, 6 RGBA), with `extra`
// chunks before its pixel data.
std::string png_row(std::uint32_t width, int depth, int color, const std::vector<std::uint16_t>& samples,
                    const std::vector<std::pair<const char*, std::string>>& extra = {}) {
  // Each scanline opens with its filter-type byte. Each sample is one byte, or two big-endian
  // bytes at depth 16, so samples holds one value per channel per pixel.
  std::string raw(1, '\0');  // filter: none
  for (std::uint16_t v : samples) {
    if (depth == 16) raw += static_cast<char>(v >> 8);
    raw += static_cast<char>(v & 0xff);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  // compress2 produces a zlib stream, the format IDAT carries. packed_size goes in as the buffer's
  // size and comes back as the compressed length, hence the resize after it.
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 9);
  packed.resize(packed_size);
  std::string header;
  put_u32(header, width);
  put_u32(header, 1);
  // Width, a height of 1, bit depth, colour type, then zero for the compression, filter and
  // interlace methods: the 13 data bytes of IHDR.
  header += std::string{static_cast<char>(depth), static_cast<char>(color), 0, 0, 0};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  for (const auto& [type, data] : extra) put_chunk(png, type, data);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// The expected bytes show the rules. Grey is copied into all three channels, and alpha is dropped.
// 16-bit samples keep their high byte, so 0xFE01 gives 0xFE and 0x7F7F gives 0x7F. A tRNS key
// matching the pixel still leaves its colour, 1, 2, 3.
TEST(Image, EveryDepthAndChannelLayoutComesOutAsEightBitRgb) {
  struct Case {
    const char* name;
    std::string png;
    std::vector<std::uint8_t> rgb;
  } cases[] = {
      {"grey", png_row(2, 8, 0, {7, 250}), {7, 7, 7, 250, 250, 250}},
      {"grey and alpha", png_row(1, 8, 4, {7, 200}), {7, 7, 7}},
      {"16-bit grey", png_row(1, 16, 0, {0xFE01}), {0xFE, 0xFE, 0xFE}},
      {"16-bit RGB", png_row(1, 16, 2, {0x1234, 0xABCD, 0x00FF}), {0x12, 0xAB, 0x00}},
      {"16-bit RGBA", png_row(2, 16, 6, {0x1234, 0xABCD, 0x00FF, 0x8000, 0xFFFF, 0, 0x7F7F, 0}),
       {0x12, 0xAB, 0x00, 0xFF, 0x00, 0x7F}},
      {"RGB with a transparent colour", png_row(1, 8, 2, {1, 2, 3}, {{"tRNS", std::string("\0\1\0\2\0\3", 6)}}),
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_rgb(c.png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pixels, c.rgb);
  }
}

// What a picture costs is counted from its header, every sample at its
// depth, and one that costs too much is refused before the codec allocates.
TEST(Image, PicturesAnnouncingMoreThanTheBoundAreRefusedFromTheirHeaderAndLogged) {
  // The sizes in the messages are width × height × (bits / 8 + 6). 10×10 grey gives 100 × 7 = 700,
  // the 10×10 JPEG gives 100 × 9 = 900, and the keyed 10×1 row gives 10 × (4 + 6) = 100. A cost
  // equal to the bound decodes; one byte over it is refused.
  std::string png;
  std::vector<std::uint8_t> grey(100, 7);
  stbi_write_png_to_func(&append, &png, 10, 10, 1, grey.data(), 10);
  const std::string jpeg = *encode_jpeg(halves(10, 10), 75);
  const std::string rgba16 = png_row(1, 16, 6, {1, 2, 3, 4});
  // Ten RGB pixels of 1, 1, 1 with a tRNS key of 1, 1, 1 in 16-bit fields: the header says 24
  // bits, but the message counts 32.
  const std::string keyed = png_row(10, 8, 2, std::vector<std::uint16_t>(30, 1), {{"tRNS", std::string(6, '\1')}});
  struct Case {
    std::string bytes;
    std::uint64_t bound;
    std::string error;  // empty: decoded
  } cases[] = {
      // 50 megapixels of 16-bit RGBA in a few bytes: 400 MB before any copy.
      {announcing(rgba16, 7071, 7071), kMaxDecodeBytes,
       "image of 7071x7071 pixels of 64 bits needs 699986574 bytes to decode, more than the 450000000 allowed"},
      {announcing(png, 12000, 12000), kMaxDecodeBytes,
       "image of 12000x12000 pixels of 8 bits needs 1008000000 bytes to decode, more than the 450000000 allowed"},
      {announcing(jpeg, 65535, 65535), kMaxDecodeBytes,
       "image of 65535x65535 pixels of 24 bits needs 38653526025 bytes to decode, more than the 450000000 allowed"},
      {png, 700, ""},
      {png, 699, "image of 10x10 pixels of 8 bits needs 700 bytes to decode, more than the 699 allowed"},
      {jpeg, 899, "image of 10x10 pixels of 24 bits needs 900 bytes to decode, more than the 899 allowed"},
      // The transparent colour adds an alpha channel the header does not count.
      {keyed, 99, "image of 10x1 pixels of 32 bits needs 100 bytes to decode, more than the 99 allowed"},
  };
  // A fresh LogCapture per case, so warnings holds only what this one decode logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    vq_infra::log::LogCapture capture;
    auto decoded = decode_rgb(c.bytes, c.bound);
    const auto warnings = capture.messages(vq_infra::log::Level::Warn);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->pixels.size(), 300u);
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
      // A refusal logs exactly one warning, the error text behind a fixed prefix, while a
      // successful decode logs none.
      EXPECT_EQ(warnings, std::vector<std::string>{"Refused to decode: " + c.error});
    }
  }
}

}  // namespace
}  // namespace vq_infra::image
