// The planner's per-answer work, in one run:
// - the display extractor plus the decision parser on a recorded long JSON
//   answer (MB/s of answer text), beside the stream parser alone reading the
//   same answer's event stream, with the ratio of the two;
// - prompt assembly over 100, 1,000 and 10,000-item histories (the growth
//   from 1k to 10k must stay linear; bench/planner.sh checks it).
#include <benchmark/benchmark.h>

#include "core/llm/providers/proxy/stream_parser.h"
#include "core/planners/prompter.h"
#include "core/planners/utils.h"
#include "core/streaming/display_extractor.h"
#include "core/utils/utf8.h"
#include "infra/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace {

namespace asio = boost::asio;
using namespace vq_core;
using vq_core::llm::providers::proxy::SseDecoder;

// The deltas of a recorded long JSON-mode answer: a display text of many
// Markdown paragraphs (escapes and non-ASCII included), then the reasoning
// and a tool call, cut into model-sized pieces.
std::vector<std::string> recorded_deltas(std::size_t target_bytes) {
  std::string display;
  const std::string words[] = {"The ", "build ", "**passes** ", "now; ", "see ", "`src/main.cpp` ", "and ",
                               "the \\\"fixed\\\" ", "tests.\\n", "Ünïcode ", "größer ", "\\u00e9t\\u00e9 "};
  for (std::size_t i = 0; display.size() < target_bytes; ++i) display += words[i % 12];
  std::string answer = R"({"display_to_user": ")" + display +
                       R"(", "reasoning": "The user asked for a summary; the tests pass.", "confidence": 0.92, )"
                       R"("tool_calls": [{"tool_name": "read_file", "parameters": {"path": "src/main.cpp"}}]})";
  std::vector<std::string> deltas;
  for (std::size_t at = 0, step = 0; at < answer.size(); ++step) {
    std::size_t n = 12 + (step * 7) % 29;  // 12 to 40 bytes, as models send them
    std::size_t end = std::min(answer.size(), utils::ceil_char_boundary(answer, at + n));  // whole characters
    deltas.push_back(answer.substr(at, end - at));
    at = end;
  }
  return deltas;
}

std::string sse_of(const std::vector<std::string>& deltas) {
  std::string body;
  for (const auto& d : deltas) {
    nlohmann::ordered_json chunk = {{"id", "chatcmpl-9xyz"}, {"object", "chat.completion.chunk"},
                                    {"model", "claude-sonnet-4"},
                                    {"choices", {{{"index", 0}, {"delta", {{"content", d}}}, {"finish_reason", nullptr}}}}};
    body += "data: " + chunk.dump() + "\n\n";
  }
  body += R"(data: {"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":900,"total_tokens":2100}})" "\n\n";
  return body + "data: [DONE]\n\n";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DisplayExtractorAndParser(benchmark::State& state) {
  const auto deltas = recorded_deltas(4 * 1024 * 1024);
  std::size_t answer_bytes = 0;
  for (const auto& d : deltas) answer_bytes += d.size();
  const std::string sse = sse_of(deltas);
  double extract_seconds = 0, stream_seconds = 0, parse_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    streaming::DisplayExtractor extractor;
    std::string full;
    std::size_t shown = 0;
    for (const auto& d : deltas) {
      full += d;
      shown += extractor.process(d).size();
    }
    shown += extractor.finish().size();
    const auto parse_start = std::chrono::steady_clock::now();
    auto decision = planners::parse_response(full);
    parse_seconds += seconds_since(parse_start);
    benchmark::DoNotOptimize(decision);
    benchmark::DoNotOptimize(shown);
    extract_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    SseDecoder decoder;
    std::deque<llm::StreamItem> items;
    for (std::size_t at = 0; at < sse.size(); at += 16 * 1024) {
      decoder.feed(std::string_view(sse).substr(at, 16 * 1024), items);
      items.clear();
    }
    decoder.end_of_body(items);
    stream_seconds += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  // The extractor and parser read the answer text; the stream parser reads
  // the event stream that carries it (several times larger).
  state.counters["extract_parse_MBps"] = answer_bytes * iterations / extract_seconds / 1e6;
  state.counters["parser_share"] = parse_seconds / extract_seconds;
  state.counters["stream_parser_MBps"] = sse.size() * iterations / stream_seconds / 1e6;
  // Time of the planner's own reading for each second the stream parser
  // spends on the same answer.
  state.counters["time_ratio_to_stream_parser"] = extract_seconds / stream_seconds;
}
BENCHMARK(BM_DisplayExtractorAndParser)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class BenchPrompter : public planners::Prompter {
 public:
  explicit BenchPrompter(std::shared_ptr<const llm::LLMRegistry> registry) : registry_(std::move(registry)) {}
  const planners::AgentClientConfig& context() const override { return context_; }
  const tools::ToolRegistry& tool_registry() const override { return tools_; }
  const llm::LLMRegistry& llm_registry() const override { return *registry_; }
  std::string_view type_name() const override { return "bench"; }
  asio::awaitable<std::string> build_system_prompt(std::vector<std::string>, std::string) const override {
    co_return std::string(20000, 's');
  }

 private:
  planners::AgentClientConfig context_;
  tools::ToolRegistry tools_;
  std::shared_ptr<const llm::LLMRegistry> registry_;
};

std::shared_ptr<conversation::ConversationMemory> history_of(std::int64_t items) {
  auto memory = std::make_shared<conversation::ConversationMemory>("bench", 1000000, nullptr);
  for (std::int64_t i = 0; i < items; ++i) {
    memory->append(std::make_unique<conversation::UserMessage>(
                       fmt::format("Please look at file number {} and tell me what it does.", i), conversation::now_utc(),
                       true),
                   0);
  }
  return memory;
}

// One prompt build over `memory`, in seconds.
double assemble(const BenchPrompter& prompter, const std::shared_ptr<conversation::ConversationMemory>& memory) {
  static const nlohmann::ordered_json request = {{"agent_config", {{"preferred_llm_model", "huge"}}}};
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  auto future = asio::co_spawn(io, prompter.build_prompt(memory, {}, "balanced", request), asio::use_future);
  io.run();
  auto context = future.get();
  benchmark::DoNotOptimize(context);
  return seconds_since(start);
}

std::shared_ptr<const llm::LLMRegistry> huge_model_registry() {
  llm::config::LLMConfig config;
  config.model_max_tokens["huge"] = 2000000000;  // the whole history fits: the assembly is the work
  return llm::LLMRegistry::empty(config);
}

// A running agent builds a prompt on every planning step over items whose
// renderings and token counts it already holds; the first build, which
// makes them, is left out of the timing.
void BM_PromptAssembly(benchmark::State& state) {
  BenchPrompter prompter(huge_model_registry());
  auto memory = history_of(state.range(0));
  assemble(prompter, memory);
  for (auto _ : state) state.SetIterationTime(assemble(prompter, memory));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PromptAssembly)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->MinTime(0.5)->Unit(
    benchmark::kMillisecond);

// The growth from 1,000 to 10,000 items, measured in alternating rounds so
// both sizes see the same machine load: each round times ten builds over
// 1,000 items and one over 10,000 (the same amount of history read), and the
// figure is the median of the rounds' ratios.
void BM_PromptAssemblyGrowth(benchmark::State& state) {
  BenchPrompter prompter(huge_model_registry());
  auto small = history_of(1000), large = history_of(10000);
  assemble(prompter, small);
  assemble(prompter, large);
  std::vector<double> ratios;
  for (auto _ : state) {
    double small_seconds = 0;
    for (int i = 0; i < 10; ++i) small_seconds += assemble(prompter, small);
    const double large_seconds = assemble(prompter, large);
    ratios.push_back(large_seconds / (small_seconds / 10));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["growth_10k_over_1k"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_PromptAssemblyGrowth)->Iterations(41)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)vq_infra::log::init({.level = vq_infra::log::Level::Warn, .console_only = true});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
