/*
 * Checks the token counter against reference token lists that node produces with the tiktoken npm
 * package for a JSON corpus of texts. The encoder must return the same ids, and count_text_tokens
 * must return that many plus four. Other tests cover special markers, invalid UTF-8, the text a
 * chat message is turned into before counting, a single shared encoder under concurrent first use,
 * and warm_up.
 */
#include "core/conversation/token_counter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "test_paths.h"

namespace tc = vq_core::conversation::token_counter;
using nlohmann::json;

namespace {

// Both the reference script and the fixture corpus are found under this directory in the source
// tree.
const std::filesystem::path kTestDir = std::filesystem::path(VQ_SOURCE_DIR) / "tests/core/conversation";

// Reads the child's whole standard output in 64 KiB chunks until fread returns 0, and gives an
// empty string if popen fails; the deleter closes the pipe with pclose.
std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// Token lists of the `tiktoken` npm package for every text of a corpus file.
json reference_tokens(const std::filesystem::path& corpus) {
  std::string out = run_command("node " + (kTestDir / "tiktoken_reference.mjs").string() + " " + corpus.string());
  // With exceptions disabled, bad or empty output parses to a discarded value rather than
  // throwing, so a missing node or package shows up in the caller's is_array check.
  return json::parse(out, nullptr, false);
}

void expect_same_tokens_as_tiktoken(const std::filesystem::path& corpus_path) {
  json corpus = json::parse(std::ifstream(corpus_path));
  json expected = reference_tokens(corpus_path);
  ASSERT_TRUE(expected.is_array()) << "node with the tiktoken package (tests/node_modules) is required";
  ASSERT_EQ(expected.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string& text = corpus[i].get_ref<const std::string&>();
    std::vector<std::uint32_t> want = expected[i].get<std::vector<std::uint32_t>>();
    EXPECT_EQ(tc::encoder().encode(text), want) << "text #" << i << ": " << text.substr(0, 80);
    // Each text costs four tokens on top of its encoding; for example, the empty text counts 4.
    EXPECT_EQ(tc::count_text_tokens(text), want.size() + 4) << "text #" << i;
  }
}

}  // namespace

TEST(TokenCounter, EncodesTheFixtureCorpusExactlyAsTiktoken) {
  expect_same_tokens_as_tiktoken(kTestDir / "fixtures/token_corpus.json");
}

// Long runs exercise the quadratic merge loop and the pattern's backtracking
// over whitespace (`\s+(?!\S)`), where a small JIT stack would give up.
TEST(TokenCounter, EncodesLongRunsExactlyAsTiktoken) {
  // The long inputs are 20000 letters, 30000 spaces ending in "end", 2000 numbered words where
  // every seventh gap is a blank line plus indent, and 5000 newlines followed by "x".
  std::string letters(20000, 'x');
  std::string spaces = std::string(30000, ' ') + "end";
  std::string mixed;
  for (int i = 0; i < 2000; ++i) mixed += "word" + std::to_string(i) + (i % 7 ? " " : "\n\n  ");
  json corpus = json::array({letters, spaces, mixed, std::string(5000, '\n') + "x"});
  // The process id in the file name keeps test processes running at the same time from sharing one
  // file.
  auto path = std::filesystem::temp_directory_path() / ("vq_token_long_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << corpus.dump();
  expect_same_tokens_as_tiktoken(path);
  // A failed ASSERT in the helper only returns from the helper, so the file is still removed.
  std::filesystem::remove(path);
}

TEST(TokenCounter, SpecialTokensAndOverhead) {
  // The empty text is only the overhead of four, and the complete marker adds exactly one token,
  // so it is encoded as a single special id.
  EXPECT_EQ(tc::count_text_tokens(""), 4u);
  EXPECT_EQ(tc::count_text_tokens("<|endoftext|>"), 5u);
  EXPECT_EQ(tc::encoder().encode("a<|endofprompt|>"), (std::vector<std::uint32_t>{64, 100276}));
  // Without its closing "|>", the marker is split like any other text, so it costs more than the
  // one token of the complete marker.
  EXPECT_GT(tc::count_text_tokens("<|endoftext"), 5u);  // an unfinished marker is ordinary text
}

TEST(TokenCounter, InvalidUtf8IsStillCounted) {
  // Bytes no pattern branch matches are encoded as their own pieces.
  std::string text = "ok \xff\xfe done";
  EXPECT_EQ(tc::encoder().count(text),
            tc::encoder().count("ok ") + tc::encoder().count("\xff\xfe") + tc::encoder().count(" done"));
  // Each of the two bytes becomes one token.
  EXPECT_EQ(tc::encoder().count("\xff\xfe"), 2u);
}

TEST(TokenCounter, MessageTextRules) {
  // Expected counts are written as the text a message should be rendered to: role, newline, then
  // content. Text parts are each followed by a newline, and each tool call's name and string
  // arguments are followed by a newline. A non-string role, an object as content, other members, a
  // non-object and null all add nothing past the newline, and an empty array holds no message, so
  // it counts 0.
  auto text = [](std::string_view t) { return tc::count_text_tokens(t); };
  struct Case {
    const char* name;
    json message;
    std::size_t expected;
  } cases[] = {
      {"empty object", json::object(), text("\n")},
      {"no role", {{"content", "hi"}}, text("\nhi")},
      {"string content", {{"role", "user"}, {"content", "hello"}}, text("user\nhello")},
      {"parts",
       {{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", "a"}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "http://x/y.png"}}}},
                                 {{"type", "text"}, {"text", 5}}})}},
       text("user\na\n")},
      {"tool calls",
       {{"role", "assistant"},
        {"content", "ok"},
        {"tool_calls", json::array({{{"function", {{"name", "read_file"}, {"arguments", "{\"p\":1}"}}}},
                                    {{"function", {{"name", "ls"}, {"arguments", {{"a", 1}}}}}},
                                    {{"id", "no function"}}})}},
       text("assistant\nokread_file\n{\"p\":1}\nls\n")},
      {"content object and number role", {{"role", 5}, {"content", {{"text", "x"}}}}, text("\n")},
      {"ignored members",
       {{"role", "tool"}, {"content", "r"}, {"name", "read_file"}, {"tool_call_id", "call_1"}},
       text("tool\nr")},
      {"not an object", json("hello"), text("\n")},
      {"null", json(nullptr), text("\n")},
      {"empty array", json::array(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::count_message_tokens(c.message), c.expected) << c.name;

  json one = {{"role", "user"}, {"content", "hello"}};
  json two = {{"role", "assistant"}, {"content", "hi there"}};
  // Nested arrays are walked through, and the count is the sum over the messages found.
  EXPECT_EQ(tc::count_message_tokens(json::array({one, json::array({two})})),
            tc::count_message_tokens(one) + tc::count_message_tokens(two));
  // Reading the same message as ordered_json gives the same count, so key order does not change
  // the result.
  EXPECT_EQ(tc::count_message_tokens(nlohmann::ordered_json::parse(one.dump())), tc::count_message_tokens(one));
}

// Run in a fresh process so the encoder really is built by the racing threads.
TEST(TokenCounterDeathTest, ConcurrentFirstUseBuildsOneEncoder) {
  // The threadsafe style runs the test again in a new process, so the encoder is not yet built
  // when the threads start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if all eight threads saw the same encoder address and the same
  // count; std::_Exit ends the child at once without running exit handlers.
  EXPECT_EXIT(
      {
        std::vector<const void*> seen(8);
        std::vector<std::size_t> counts(8);
        {
          std::vector<std::jthread> threads;
          for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
              seen[i] = &tc::encoder();
              counts[i] = tc::count_text_tokens("concurrent first use");
            });
        }
        for (int i = 1; i < 8; ++i)
          if (seen[i] != seen[0] || counts[i] != counts[0]) std::_Exit(1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// warm_up gives a result with a value on success, so has_value tells whether it succeeded.
TEST(TokenCounter, WarmUpSucceeds) { EXPECT_TRUE(tc::warm_up().has_value()); }
