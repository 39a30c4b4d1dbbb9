#include "infra/image/image.h"

#include <stb_image_write.h>
#include <gtest/gtest.h>

#include <string>

namespace vq_infra::image {
namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A picture whose left half is one colour and right half another.
RgbImage halves(std::uint32_t w, std::uint32_t h) {
  RgbImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = x < w / 2 ? 200 : 20;
      p[1] = 100;
      p[2] = x < w / 2 ? 10 : 240;
    }
  return image;
}

const std::uint8_t* at(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
}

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
  stbi_write_png_to_func(&append, &png, 2, 2, 4, rgba.data(), 8);
  auto decoded = decode_rgb(png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}));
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
    for (std::uint32_t y = 0; y < out.height; ++y) EXPECT_EQ(at(out, 0, y)[1], 100) << "a flat channel stays flat";
    if (c.to_w < 4) continue;
    EXPECT_EQ(at(out, 0, c.to_h / 2)[0], 200);
    EXPECT_EQ(at(out, c.to_w - 1, c.to_h / 2)[2], 240);
  }
}

// `encoded` with the size its header announces replaced: the pixels that
// follow stay those of the small picture, so only a decoder that trusts the
// header allocates for the announced size.
std::string announcing(std::string encoded, std::uint16_t width, std::uint16_t height) {
  auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) encoded[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  };
  if (sniff_format(encoded) == Format::Png) {
    put(16, width, 4);  // IHDR: width, height (stb does not check chunk CRCs)
    put(20, height, 4);
  } else {
    const std::size_t sof = encoded.find("\xff\xc0");  // baseline frame: length, precision, height, width
    put(sof + 5, height, 2);
    put(sof + 7, width, 2);
  }
  return encoded;
}

TEST(Image, PicturesAnnouncingMorePixelsThanTheBoundAreRefusedFromTheirHeader) {
  std::string png;
  std::vector<std::uint8_t> grey(100, 7);
  stbi_write_png_to_func(&append, &png, 10, 10, 1, grey.data(), 10);
  const std::string jpeg = *encode_jpeg(halves(10, 10), 75);
  struct Case {
    std::string bytes;
    std::uint64_t bound;
    std::string error;  // empty: decoded
  } cases[] = {
      {announcing(png, 12000, 12000), kMaxDecodedPixels,
       "image of 12000x12000 pixels is larger than the 50000000 pixels allowed"},
      {announcing(jpeg, 12000, 12000), kMaxDecodedPixels,
       "image of 12000x12000 pixels is larger than the 50000000 pixels allowed"},
      {announcing(jpeg, 65535, 65535), kMaxDecodedPixels,
       "image of 65535x65535 pixels is larger than the 50000000 pixels allowed"},
      {png, 100, ""},
      {png, 99, "image of 10x10 pixels is larger than the 99 pixels allowed"},
      {jpeg, 99, "image of 10x10 pixels is larger than the 99 pixels allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto decoded = decode_rgb(c.bytes, c.bound);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->pixels.size(), 300u);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vq_infra::image
