/*
 * Checks the debug text helpers. debug_str quotes a string and escapes quotes, backslashes,
 * control bytes, a combining accent and a no-break space, while other UTF-8 stays as it is.
 * debug_opt, debug_list and cause_chain build the option, list and colon-joined cause forms.
 */
#include "infra/text/debug_form.h"

#include <gtest/gtest.h>

namespace vq_infra::text {
namespace {

TEST(DebugForm, StringsOptionsListsAndCauses) {
  EXPECT_EQ(debug_str("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(debug_str("tab\tnl\ncr\r\\ nul"), "\"tab\\tnl\\ncr\\r\\\\ nul\"");
  EXPECT_EQ(debug_str(std::string_view("\0\x1b'", 3)), "\"\\0\\u{1b}'\"");
  EXPECT_EQ(debug_str("caf\xC3\xA9 \xE2\x9C\x93"), "\"caf\xC3\xA9 \xE2\x9C\x93\"");
  EXPECT_EQ(debug_str("e\xCC\x81\xC2\xA0"), "\"e\\u{301}\\u{a0}\"");
  EXPECT_EQ(debug_opt(std::string("x")), "Some(\"x\")");
  EXPECT_EQ(debug_opt(std::nullopt), "None");
  EXPECT_EQ(debug_list({"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(cause_chain("msg", {"cause1", "cause2"}), "msg: cause1: cause2");
  EXPECT_EQ(cause_chain("msg", {}), "msg");
}

}  // namespace
}  // namespace vq_infra::text
