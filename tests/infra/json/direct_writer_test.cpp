#include "infra/json/direct_writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "infra/json/json.h"

namespace {

using vq_infra::json::Json;

// The direct writer must spell every string exactly as the compact writer does.
TEST(DirectWriter, StringsMatchTheCompactWriter) {
  const std::string cases[] = {
      "",
      "plain",
      "quote\" and back\\slash",
      "\b\f\n\r\t",
      std::string("nul\0and\x01\x1f\x7f", 10),
      "ünïcødé 😀 İ",
      "bad \xff\xfe bytes",
      "cut \xe2\x82",
      "\xc3(",
      "tail\\",
      "a long plain path/with/many/segments.ts",
      "0123456789abcdef\x1f",
      "abcdefgh\"ijklmnop",
      "abcdefghijklmnop\\",
      "abcdefg\xc3\xa9 after a two-byte letter",
  };
  for (const std::string& text : cases) {
    std::string direct = "prefix:";
    vq_infra::json::append_quoted(direct, text);
    EXPECT_EQ(direct, "prefix:" + vq_infra::json::to_string(Json(text))) << text;
  }
}

TEST(DirectWriter, NumbersAndFlagsMatchTheCompactWriter) {
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1740816930123},
                          std::numeric_limits<std::uint64_t>::max()}) {
    std::string direct;
    vq_infra::json::append_u64(direct, n);
    EXPECT_EQ(direct, vq_infra::json::to_string(Json(n)));
  }
  std::string flags;
  vq_infra::json::append_bool(flags, true);
  vq_infra::json::append_bool(flags, false);
  EXPECT_EQ(flags, "truefalse");
}

}  // namespace
