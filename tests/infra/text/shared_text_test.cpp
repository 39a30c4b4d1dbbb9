#include "infra/text/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq_infra::text {
namespace {

TEST(SharedText, EqualTextsShareOneCopyAndForgottenOnesComeBackWhole) {
  auto a = shared_text("a long text");
  auto b = shared_text(std::string("a long ") + "text");
  auto other = shared_text("another text");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(*a, "a long text");
  EXPECT_EQ(*other, "another text");

  // Texts nobody holds are swept as new ones come in; one made again after
  // that is a new, whole copy, and the held ones are still shared.
  const std::weak_ptr<const std::string> gone = other;
  other.reset();
  std::vector<std::shared_ptr<const std::string>> held;
  for (int i = 0; i < 300; ++i) {
    const std::string text = "text " + std::to_string(i);
    EXPECT_EQ(*shared_text(text), text);
    if (i % 3 == 0) held.push_back(shared_text(text));
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(*shared_text("another text"), "another text");
  EXPECT_EQ(shared_text("a long text"), a);
  for (const auto& text : held) EXPECT_EQ(shared_text(std::string(*text)), text);
}

}  // namespace
}  // namespace vq_infra::text
