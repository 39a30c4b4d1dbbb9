#include "infra/text/utf8.h"

#include <gtest/gtest.h>

namespace vq_infra::text {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u3000", ""},                          // ideographic space
      {"\u00a0a b\u0085", "a b"},              // no-break space, next line
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680x", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},      // zero width space is not white space
      {"x\xe3\x80", "x\xe3\x80"},              // a cut ideographic space stays
      {"\xa0x", "\xa0x"},                      // a lone continuation byte stays
      {"caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vq_infra::text
