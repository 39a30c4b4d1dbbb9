// Image preparation for the vision tools: the decoder's memory bound reaches
// the tools as a load failure that names the announced size.
#include "tools/media/media_input.h"

#include "tools/media/media_fixtures.h"

#include <gtest/gtest.h>

namespace {

// A PNG whose header announces `width` x `height` but which carries the
// compressed rows of a single pixel.
std::string png_announcing(std::uint32_t width, std::uint32_t height) {
  std::string png = media_test::make_png(1, 1, 3);
  std::string header;
  media_test::put_u32(header, width);
  media_test::put_u32(header, height);
  header += std::string{8, 2, 0, 0, 0};
  std::string out("\x89PNG\r\n\x1a\n", 8);
  media_test::put_chunk(out, "IHDR", header);
  return out + png.substr(8 + 25);  // the 1x1 picture's IDAT and IEND
}

TEST(MediaInput, APictureAnnouncingTooManyPixelsIsNotLoaded) {
  auto prepared = vq_tools::media::load_and_resize_image(png_announcing(12000, 12000));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "Failed to load image");
  EXPECT_EQ(prepared.error().cause,
            "image of 12000x12000 pixels of 24 bits needs 1296000000 bytes to decode, more than the 450000000 allowed");
  // Within the bound the same picture is read as the codec finds it.
  auto small = vq_tools::media::load_and_resize_image(png_announcing(1, 1));
  EXPECT_TRUE(small) << small.error().cause;
}

}  // namespace
