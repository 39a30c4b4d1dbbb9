/*
 * percent_encode_component and form_encode both escape slashes, separators and non-ASCII bytes.
 * form_encode writes a space as '+', escapes '~' and keeps '*', while the component encoding does
 * the opposite for those three.
 */
#include "infra/text/url_text.h"

#include <gtest/gtest.h>

namespace vq_infra::text {
namespace {

TEST(UrlText, OutsideValuesStayOnePartOfTheUrl) {
  struct Case {
    std::string_view text, component, form;
  };
  const Case cases[] = {
      {"task-1_a.b~c", "task-1_a.b~c", "task-1_a.b%7Ec"},
      {"../runs", "..%2Fruns", "..%2Fruns"},
      {"a b&c=d?e#f", "a%20b%26c%3Dd%3Fe%23f", "a+b%26c%3Dd%3Fe%23f"},
      {"x*y+z%", "x%2Ay%2Bz%25", "x*y%2Bz%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_component(c.text), c.component) << c.text;
    EXPECT_EQ(form_encode(c.text), c.form) << c.text;
  }
}

}  // namespace
}  // namespace vq_infra::text
