/*
 * Checks that the streaming JSON helpers write the same text as the Json value writer. Each string
 * case is written four ways: append_quoted after existing text, to_string of a Json string, and
 * to_string of an object that uses the string as its key. The fourth, append_quoted_utf8, must
 * write the same bytes when the input is valid UTF-8. Otherwise it must return false and leave the
 * output as it was. Numbers and booleans are compared with to_string or with literal text.
 */
#include "infra/json/direct_writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "infra/json/json.h"
#include "infra/text/utf8.h"

namespace {

using vq_infra::json::Json;

// Every string the server writes is spelled one way: invalid UTF-8 repaired
// (one U+FFFD per maximal bad sequence), only '"', '\\' and control
// characters escaped, short escapes where JSON has them.
TEST(DirectWriter, StringsAreSpelledTheOneWay) {
  const std::string fffd = "\xEF\xBF\xBD";
  // DEL (\x7f) stays raw, since only bytes below 0x20 are escaped. In "\xc3(" a cut sequence ends
  // at the next byte: the lead byte becomes one U+FFFD and "(" is kept. Several cases put the byte
  // to escape after 7, 8 or 16 plain bytes.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"quote\" and back\\slash", R"("quote\" and back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0and\x01\x1f\x7f", 10), "\"nul\\u0000and\\u0001\\u001f\x7f\""},
      {"ünïcødé 😀 İ", "\"ünïcødé 😀 İ\""},
      {"bad \xff\xfe bytes", "\"bad " + fffd + fffd + " bytes\""},
      {"cut \xe2\x82", "\"cut " + fffd + "\""},
      {"\xc3(", "\"" + fffd + "(\""},
      {"tail\\", R"("tail\\")"},
      {"a long plain path/with/many/segments.ts", R"("a long plain path/with/many/segments.ts")"},
      {"0123456789abcdef\x1f", R"("0123456789abcdef\u001f")"},
      {"abcdefgh\"ijklmnop", R"("abcdefgh\"ijklmnop")"},
      {"abcdefghijklmnop\\", R"("abcdefghijklmnop\\")"},
      {"abcdefg\xc3\xa9 after a two-byte letter", "\"abcdefg\xc3\xa9 after a two-byte letter\""},
      {"escaped \"then\" a bad \xff byte\n", "\"escaped \\\"then\\\" a bad " + fffd + " byte\\n\""},
  };
  for (const auto& c : cases) {
    std::string direct = "prefix:";
    // append_quoted appends, so the prefix must survive untouched in front of the quoted text.
    vq_infra::json::append_quoted(direct, c.text);
    EXPECT_EQ(direct, "prefix:" + c.quoted) << c.text;
    EXPECT_EQ(vq_infra::json::to_string(Json(c.text)), c.quoted) << c.text;
    Json object = Json::object();
    object[c.text] = 1;
    EXPECT_EQ(vq_infra::json::to_string(object), "{" + c.quoted + ":1}") << c.text;
    // Text that must be valid as it is: written the same way, or refused
    // with nothing written.
    std::string strict = "prefix:";
    // is_valid_utf8 is the reference. For every repaired case, append_quoted_utf8 must fail and
    // write nothing, not even the opening quote.
    const bool valid = vq_infra::text::is_valid_utf8(c.text);
    EXPECT_EQ(vq_infra::json::append_quoted_utf8(strict, c.text), valid) << c.text;
    EXPECT_EQ(strict, valid ? direct : "prefix:") << c.text;
  }
}

// Covers the ends of u64, including its 20-digit maximum; append_bool writes no separator, so two
// calls give "truefalse".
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
