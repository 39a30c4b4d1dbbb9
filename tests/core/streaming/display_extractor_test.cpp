#include "core/streaming/display_extractor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq_core::streaming {
namespace {

// Feeds `answer` cut at `cuts` (byte offsets) and returns every piece shown,
// the end-of-stream text included.
template <class Extractor>
std::vector<std::string> feed(const std::string& answer, const std::vector<std::size_t>& cuts) {
  Extractor extractor;
  std::vector<std::string> shown;
  std::size_t from = 0;
  auto take = [&](std::string_view delta) {
    // Empty deltas are never passed to process, so a repeated cut adds no call.
    if (delta.empty()) return;
    auto text = extractor.process(delta);
    if (!text.empty()) shown.push_back(text);
  };
  for (auto cut : cuts) {
    // Cuts must ascend and stay within the answer, or cut - from wraps around.
    take(std::string_view(answer).substr(from, cut - from));
    from = cut;
  }
  take(std::string_view(answer).substr(from));
  // A non-empty finish result counts as one more shown piece, which is how a value cut off at the
  // end appears twice in the second test.
  if (auto rest = extractor.finish(); !rest.empty()) shown.push_back(rest);
  return shown;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Every way of cutting the answer into two and three pieces.
template <class Extractor>
void expect_same_text_for_every_cut(const std::string& answer, const std::string& expected) {
  EXPECT_EQ(joined(feed<Extractor>(answer, {})), expected) << "uncut";
  // a runs from 1 to size - 1, so neither piece of a single cut is empty. Only every third second
  // cut b is tried, and ASSERT_EQ stops the whole check at the first bad pair.
  for (std::size_t a = 1; a < answer.size(); ++a) {
    EXPECT_EQ(joined(feed<Extractor>(answer, {a})), expected) << "cut at " << a;
    for (std::size_t b = a + 1; b < answer.size(); b += 3)
      ASSERT_EQ(joined(feed<Extractor>(answer, {a, b})), expected) << "cuts at " << a << ", " << b;
  }
}

TEST(DisplayExtractor, ShowsTheSameTextWhateverTheChunkBoundaries) {
  struct Case {
    const char* name;
    std::string answer;
    std::string shown;
  };
  // Escapes are decoded, and a lone surrogate loses only its backslash. A quote ends the value
  // only when a known field follows it, so ", \"other\": \"b" stays in the shown text.
  const std::vector<Case> cases = {
      {"value then a terminating field",
       R"({"display_to_user": "Hello there", "reasoning": "secret", "tool_calls": []})", "Hello there"},
      {"json fence before the object", "```json\n{\"display_to_user\": \"Hi\", \"confidence\": 0.5}", "Hi"},
      {"escapes decoded", R"({"display_to_user": "a\nb\t\"q\" \u00e9 \\ end", "reasoning": "r"})",
       "a\nb\t\"q\" \xC3\xA9 \\ end"},
      {"lone surrogate escape shows as text", R"({"display_to_user": "x\ud800y", "reasoning": "r"})", "xud800y"},
      {"unescaped quote inside the value", R"({"display_to_user": "say "hi" ok", "reasoning": "r"})",
       "say \"hi\" ok"},
      {"a non-terminating field is shown as text",
       R"({"display_to_user": "a", "other": "b", "reasoning": "r"})", "a\", \"other\": \"b"},
      {"quote and brace at the end stay hidden", R"({"reasoning": "r", "display_to_user": "last"})", "last"},
      {"non-ASCII text", "{\"display_to_user\": \"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\", \"todo_list\": []}",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_text_for_every_cut<DisplayExtractor>(c.answer, c.shown);
  }
}

TEST(DisplayExtractor, StreamsAsItArrivesAndRepeatsAnUnfinishedValueAtTheEnd) {
  // Bytes 0 to 23 end just after "Hel". The second piece, bytes 24 to 29, holds lo", " and yields
  // only "lo", so the closing quote is never shown.
  auto pieces = feed<DisplayExtractor>(R"({"display_to_user": "Hello", "reasoning": "x"})", {24, 30});
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));

  // The stream ends inside the value: the whole text comes once more.
  auto cut_off = feed<DisplayExtractor>(R"({"display_to_user": "Partial ans)", {26});
  // The first piece, bytes 0 to 25, ends after "Parti".
  EXPECT_EQ(cut_off, (std::vector<std::string>{"Parti", "al ans", "Partial ans"}));

  // A fence after a line break is not skipped (the test is made once).
  DisplayExtractor late;
  late.process("\n```json\n");
  EXPECT_EQ(late.process(R"({"display_to_user": "ok", "reasoning": "r"})"), "ok");
}

TEST(NativeExtractor, HidesReasoningAndTodoBlocksWhateverTheCuts) {
  struct Case {
    const char* name;
    std::string answer;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"reasoning block", "Before <reasoning>think hard</reasoning> after", "Before  after"},
      {"todo block", "Plan:<todo>[{\"id\":\"1\"}]</todo>\nGo", "Plan:\nGo"},
      {"unknown tag shown", "a < b and <b>bold</b> text that is long enough to pass the hold", 
       "a < b and <b>bold</b> text that is long enough to pass the hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_text_for_every_cut<NativeExtractor>(c.answer, c.shown);
  }
  NativeExtractor inside;
  // Text after an unclosed reasoning tag stays hidden, and finish does not release it.
  EXPECT_EQ(inside.process("x<reasoning>never closed"), "x");
  EXPECT_EQ(inside.finish(), "");
}

}  // namespace
}  // namespace vq_core::streaming
