#include "infra/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vq_infra::text {
namespace {

// The encoder takes six bytes a step while eight are left, then three at a
// time, then pads: the vectors reach each of those paths and their seams.
TEST(Base64Encode, MatchesStandardAlphabetAndPadding) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  struct Case {
    std::string bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"foobarba", "Zm9vYmFyYmE="},
      {"foobarbaz", "Zm9vYmFyYmF6"},
      {"The quick brown fox jumps over the lazy dog",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="},
      {all_bytes,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
       "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
       "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
       "8/T19vf4+fr7/P3+/w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.bytes.size() << " bytes";
    EXPECT_EQ(base64_size(c.bytes.size()), c.text.size());
  }
}

TEST(Base64Encode, EveryLengthDecodesBackToItsBytes) {
  std::string bytes;
  for (std::size_t n = 0; n <= 40; ++n) {
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, bytes) << n;
    bytes += static_cast<char>(0xff - n * 37);
  }
}

}  // namespace
}  // namespace vq_infra::text
