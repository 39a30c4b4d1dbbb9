/*
 * Runs the SSE decoder, and the stream built on it, over scripted byte pieces and checks what it
 * yields, flattened by describe into one text line per item. decode feeds the pieces to one
 * SseDecoder until feed reports the end, then calls end_of_body so the decoder can close a body
 * that ended without a marker. content and tool_delta build single data lines. Later tests check
 * the log lines the decoder writes. Through make_sse_stream and ScriptedBody they also check that
 * the body is read only on demand and that a transport error becomes an error item.
 */
#include "core/llm/providers/proxy/stream_parser.h"

#include "infra/log/capture.h"
#include "support/run_async.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vq_core::llm::providers::proxy {
namespace {

using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// One line per item: content "C|text|model|estimate", final
// "F|calls|model|usage", error "E|message".
std::string describe(const StreamItem& item) {
  // Error items show only their message. Final items list tool calls as [id,name,arguments], with
  // empty parts for unset fields, and show usage as prompt/completion/total, or "-" when none was
  // collected.
  if (const auto* error = std::get_if<LLMError>(&item)) return "E|" + error->message();
  const auto& chunk = std::get<ChatStreamChunk>(item);
  if (!chunk.is_final) {
    return fmt::format("C|{}|{}|{}", chunk.content, chunk.model.value_or("-"), chunk.estimated_tokens);
  }
  std::string calls;
  for (const auto& call : chunk.tool_calls) calls += fmt::format("[{},{},{}]", call.id, call.name, call.arguments);
  std::string usage = chunk.usage ? fmt::format("{}/{}/{}", chunk.usage->prompt_tokens,
                                                chunk.usage->completion_tokens, chunk.usage->total_tokens)
                                  : "-";
  return fmt::format("F|{}|{}|{}", calls, chunk.model.value_or("-"), usage);
}

std::vector<std::string> decode(const std::vector<std::string>& pieces, bool body_ends = true) {
  SseDecoder decoder;
  std::deque<StreamItem> items;
  for (const auto& piece : pieces) {
    // A true result from feed means the decoder has seen the end marker. No further pieces are
    // offered, as a real body reader would stop reading.
    if (decoder.feed(piece, items)) break;
  }
  // Passing false mimics a body that never finishes, so nothing is added at the end. This lets the
  // overlong-line test see the error item alone.
  if (body_ends) decoder.end_of_body(items);
  std::vector<std::string> described;
  for (const auto& item : items) described.push_back(describe(item));
  return described;
}

std::string content(std::string_view text, std::string_view model = "") {
  std::string model_part = model.empty() ? "" : fmt::format(R"("model":"{}",)", model);
  // Braces are doubled because fmt treats single braces as fields. text is inserted without JSON
  // escaping, so it must hold no quotes or backslashes.
  return fmt::format(R"(data: {{{}"choices":[{{"index":0,"delta":{{"content":"{}"}}}}]}})", model_part, text);
}

// fields is one or more tool-call delta objects, spliced into the tool_calls array of a single
// choice.
std::string tool_delta(std::string_view fields) {
  return fmt::format(R"(data: {{"choices":[{{"delta":{{"tool_calls":[{}]}}}}]}})", fields);
}

// Two usage-only chunks, 1/2/3 and 5/5/10, used to check that the last usage wins.
const std::string kUsage = R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
const std::string kUsage2 = R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";

TEST(StreamParser, ScriptedStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  // hel and lo are whole data lines without line endings, so each case chooses its own separators
  // and split points.
  const std::string hel = content("Hel"), lo = content("lo");
  const std::string accented = content("h\xC3\xA9llo");
  // The expected estimates match the byte count divided by four and rounded up: "" gives 0, "abcd"
  // gives 1, "abcde" gives 2, and the six-byte accented text gives 2. Tool-call slots are filled
  // by index. A delta with no index goes to slot 0, where argument fragments are appended ("a"
  // then "b" gives "ab"). A first index of 2 creates empty slots 0 and 1. A delta with an id but
  // no function creates no slot at all.
  const std::vector<Case> cases = {
      {"two contents then done", {hel + "\n\n", lo + "\n\n", "data: [DONE]\n\n"}, {"C|Hel|-|1", "C|lo|-|1", "F||-|-"}},
      {"crlf endings", {hel + "\r\n\r\n" + lo + "\r\n\r\ndata: [DONE]\r\n\r\n"}, {"C|Hel|-|1", "C|lo|-|1", "F||-|-"}},
      {"split inside a line", {hel.substr(0, 9), hel.substr(9) + "\n", "\ndata: [DO", "NE]\n"}, {"C|Hel|-|1", "F||-|-"}},
      {"split inside a character",  // between the two bytes of U+00E9
       {accented.substr(0, accented.find('\xC3') + 1), accented.substr(accented.find('\xC3') + 1) + "\ndata: [DONE]\n"},
       {"C|h\xC3\xA9llo|-|2", "F||-|-"}},
      {"invalid bytes become replacement characters", {content("a\xFF") + "\n"}, {"C|a\xEF\xBF\xBD|-|1", "F||-|-"}},
      {"other lines are skipped",
       {"data:{\"choices\":[]}\n: comment\nevent: message\nid: 7\nretry: 10\n\n" + hel + "\n"},
       {"C|Hel|-|1", "F||-|-"}},
      {"done with trailing spaces ends", {"data: [DONE]   \n" + hel + "\n"}, {"F||-|-"}},
      {"two spaces before done do not end", {"data:  [DONE]\n" + hel + "\n"}, {"C|Hel|-|1", "F||-|-"}},
      {"usage after finish reason",
       {R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})" "\n", kUsage + "\n", "data: [DONE]\n"},
       {"C|x|-|1", "F||-|1/2/3"}},
      {"second usage replaces the first", {kUsage + "\n" + kUsage2 + "\ndata: [DONE]\n"}, {"F||-|5/5/10"}},
      {"empty content and estimates",
       {content("") + "\n" + content("abcd") + "\n" + content("abcde") + "\n"},
       {"C||-|0", "C|abcd|-|1", "C|abcde|-|2", "F||-|-"}},
      {"tool call assembled from pieces",
       {tool_delta(R"({"index":0,"id":"c1","function":{"name":"read","arguments":""}})") + "\n" +
        tool_delta(R"({"index":0,"function":{"arguments":"{\"p\":"}})") + "\n" +
        tool_delta(R"({"index":0,"function":{"arguments":"1}"}})") + "\ndata: [DONE]\n"},
       {R"(F|[c1,read,{"p":1}]|-|-)"}},
      {"first index two gives empty slots",
       {tool_delta(R"({"index":2,"id":"c","function":{"name":"f"}})") + "\n"}, {"F|[,,][,,][c,f,]|-|-"}},
      {"deltas without index go to slot zero",
       {tool_delta(R"({"function":{"arguments":"a"}})") + "\n" + tool_delta(R"({"function":{"arguments":"b"}})") + "\n"},
       {"F|[,,ab]|-|-"}},
      {"id without function changes nothing", {tool_delta(R"({"index":0,"id":"x"})") + "\n"}, {"F||-|-"}},
      {"second id replaces the first",
       {tool_delta(R"({"id":"a","function":{}})") + "\n" + tool_delta(R"({"id":"b","function":{}})") + "\n"},
       {"F|[b,,]|-|-"}},
      {"only the first choice counts",
       {R"(data: {"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})" "\n"},
       {"C|one|-|1", "F||-|-"}},
      {"unreadable payload is skipped", {"data: {\"choices\": oops}\n" + hel + "\n"}, {"C|Hel|-|1", "F||-|-"}},
      {"lines after done are never read", {"data: [DONE]\n" + hel + "\n" + kUsage + "\n"}, {"F||-|-"}},
      {"unterminated last line is discarded", {hel + "\n" + lo}, {"C|Hel|-|1", "F||-|-"}},
      {"model changes between chunks",
       {content("a", "m1") + "\n" + content("b") + "\n" + content("c", "m2") + "\n"},
       {"C|a|m1|1", "C|b|m1|1", "C|c|m2|1", "F||m2|-"}},
      // A gateway error object inside a stream is a failure of the call.
      {"gateway error object fails the stream",
       {hel + "\n", R"(data: {"error":{"message":"upstream overloaded"}})" "\n", lo + "\n"},
       {"C|Hel|-|1", "E|Provider error: upstream overloaded"}},
      {"tool call index above the bound fails",
       {tool_delta(R"({"index":100000,"function":{"name":"f"}})") + "\n"},
       {"E|Parse error: tool call index 100000 exceeds the limit of 256"}},
  };
  // Each case runs through a fresh decoder inside decode, so no buffered bytes or slots leak from
  // one case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.pieces), c.expected);
  }
}

TEST(StreamParser, OverlongLineIsAnError) {
  // No newline ever arrives, so the buffered line passes kMaxSseLineBytes once the second piece is
  // added. Exactly one item is expected: after reporting the error the decoder produces nothing
  // more, and passing false keeps end_of_body out.
  std::string huge(kMaxSseLineBytes / 2 + 1, 'x');
  auto items = decode({"data: " + huge, huge, huge}, false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].starts_with("E|Parse error: SSE line longer than")) << items[0];
}

// The four cases cross "usage seen or not" with "ended by [DONE] or by the end of the body". Only
// a body end adds "(stream ended)", and the model appears as None or Some("m").
TEST(StreamParser, LogsTheOutcomeOfTheStream) {
  struct Case {
    std::vector<std::string> pieces;
    Level level;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{kUsage + "\ndata: [DONE]\n"}, Level::Debug, "[proxy] Returning final chunk with accumulated usage and model: None"},
      {{content("a", "m") + "\ndata: [DONE]\n"}, Level::Warn, "[proxy] Returning final chunk WITHOUT usage, model: Some(\"m\")"},
      {{kUsage + "\n"}, Level::Debug, "[proxy] Returning final chunk with accumulated usage (stream ended), model: None"},
      {{"\n"}, Level::Warn, "[proxy] Returning final chunk WITHOUT usage (stream ended), model: None"},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, so a line logged in an earlier case cannot satisfy a later
    // lookup.
    LogCapture capture;
    decode(c.pieces);
    auto lines = capture.messages(c.level);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
  LogCapture capture;
  // The first payload reads as JSON but lacks choices. It is refused and logged at Warn together
  // with its raw data. The second carries a cache read, so the single Info line shows
  // cached=Some(4).
  decode({"data: {\"x\":1}\n", R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_input_tokens":4}})" "\n"});
  auto warnings = capture.messages(Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].starts_with("Failed to parse SSE chunk: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(", data: {\"x\":1}")) << warnings[0];
  auto infos = capture.messages(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], "[proxy] Collected usage: prompt=1, completion=2, total=3, cached=Some(4), cache_creation=None");
}

// A body source scripted in memory: pieces, then the end or a transport error.
class ScriptedBody : public BodySource {
 public:
  // reads points to a counter owned by the test, which must outlive the body. Every call to next
  // increments it, so a test can count the pulls made on the transport.
  ScriptedBody(std::vector<std::string> pieces, std::optional<std::string> error, int* reads)
      : pieces_(std::move(pieces)), error_(std::move(error)), reads_(reads) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, vq_infra::http_client::HttpError>> next() override {
    ++*reads_;
    // Pieces are served in order. After them, each further call returns either the scripted error
    // or an empty optional meaning the body has ended.
    if (next_ < pieces_.size()) co_return std::optional<std::string>(pieces_[next_++]);
    if (error_) co_return std::unexpected(vq_infra::http_client::HttpError{*error_});
    co_return std::optional<std::string>{};
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> error_;
  int* reads_;
  std::size_t next_ = 0;
};

// Pulls until the stream yields nothing, then pulls once more, so that a finished stream which
// yields again shows up as an extra line.
std::vector<std::string> pull_all(ChatStreamSource& stream) {
  return vq_test::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> items;
    while (auto item = co_await stream.next()) items.push_back(describe(*item));
    // After the end, the end again.
    if (co_await stream.next()) items.push_back("unexpected item after the end");
    co_return items;
  }());
}

TEST(StreamParser, TransportErrorAfterContentEndsWithAnHttpErrorItem) {
  int reads = 0;
  auto stream = make_sse_stream(std::make_unique<ScriptedBody>(
      std::vector<std::string>{content("a") + "\n", content("b") + "\n"}, "connection reset", &reads));
  // Both content items arrive before the transport error, which becomes one Http-kind item closing
  // the stream instead of failing the whole call.
  EXPECT_EQ(pull_all(*stream), (std::vector<std::string>{"C|a|-|1", "C|b|-|1", "E|HTTP error: connection reset"}));
}

TEST(StreamParser, ReadsNothingBeforeTheFirstPullAndNothingAfterDone) {
  int reads = 0;
  auto stream = make_sse_stream(std::make_unique<ScriptedBody>(
      std::vector<std::string>{"data: [DONE]\n", content("late") + "\n"}, std::nullopt, &reads));
  // Creating the stream reads nothing. The one read made after the first pull delivers [DONE], and
  // the stream then stops asking the body for more, even on pull_all's extra pull, so the late
  // content is never read.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(pull_all(*stream), (std::vector<std::string>{"F||-|-"}));
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vq_core::llm::providers::proxy
