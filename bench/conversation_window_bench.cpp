// ConversationMemory::get_messages on histories of 1,000 and 10,000 items:
// the first call on a fresh history (every item counted) and a repeat call
// on the same history (counts remembered per item). bench/conversation_window.sh
// checks that time grows at most linearly and that repeats are 5x faster.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "core/conversation/memory.h"

namespace {

using namespace vq_core::conversation;

// This is the budget handed to every get_messages call in both benchmarks.
constexpr std::int32_t kBudget = 100000;

// Builds the history in groups of three: a user message, a planning decision with one read_file
// call, and that call's result. Because the loop steps by 3, the count rounds up: 1000 gives i =
// 0, 3, …, 999, which is 334 groups or 1002 items, and 10000 gives 10002 items.
std::unique_ptr<ConversationMemory> history(std::int64_t items) {
  auto memory = std::make_unique<ConversationMemory>("bench", 20, nullptr);
  for (std::int64_t i = 0; i < items; i += 3) {
    std::string id = "call_" + std::to_string(i);
    // The text changes with i, so items are not identical.
    memory->append(std::make_unique<UserMessage>("Please look at src/module_" + std::to_string(i) +
                                                     ".cpp and explain why the build fails on line " +
                                                     std::to_string(i % 400) + ".",
                                                 now_utc(), true),
                   0);
    auto decision = std::make_unique<PlanningDecision>();
    decision->use_native_tool_calls = true;
    decision->display_to_user = "I will read the file first to see what the compiler complains about.";
    ToolCall call;
    call.tool_name = "read_file";
    // The decision and the results carry the same call and call_id, which pairs each call with its
    // result.
    call.call_id = id;
    call.parameters = Json{{"path", "src/module_" + std::to_string(i) + ".cpp"}};
    decision->tool_calls = {call};
    memory->append(std::move(decision), 0);
    auto results = std::make_unique<ToolExeResults>();
    results->use_native_tool_calls = true;
    results->tool_calls = {call};
    std::string body;
    // Twelve code-like lines make each tool result the largest item in its group.
    for (int line = 0; line < 12; ++line)
      body += "int value_" + std::to_string(line) + " = compute(" + std::to_string(i + line) + "); // line\n";
    results->results = {ToolResult::make_success(id, body)};
    memory->append(std::move(results), 0);
  }
  return memory;
}

// Runs get_messages to completion on a private io_context and returns how many messages it gave
// back. io.run() returns only once the coroutine has finished, so size is set by then.
std::size_t window(const ConversationMemory& memory) {
  boost::asio::io_context io;
  std::size_t size = 0;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { size = (co_await memory.get_messages(kBudget)).size(); },
      boost::asio::detached);
  io.run();
  return size;
}

void BM_GetMessagesFirstCall(benchmark::State& state) {
  for (auto _ : state) {
    // Building and destroying the history are kept outside the timed region. Only window() is
    // timed, io_context setup included.
    state.PauseTiming();
    auto memory = history(state.range(0));
    state.ResumeTiming();
    benchmark::DoNotOptimize(window(*memory));
    state.PauseTiming();
    memory.reset();
    state.ResumeTiming();
  }
  // Items are counted from the argument (1000 or 10000), not from the 1002 or 10002 actually
  // appended.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetMessagesFirstCall)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GetMessagesRepeatCall(benchmark::State& state) {
  auto memory = history(state.range(0));
  // This untimed call is the first on this history, so every timed call that follows is a repeat.
  window(*memory);
  for (auto _ : state) benchmark::DoNotOptimize(window(*memory));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetMessagesRepeatCall)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
