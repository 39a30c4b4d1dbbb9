// What recording one model call costs the caller: the request row before the
// call and the outcome row after it, handed to the request logger as the
// router's logging step does (median of repetitions); and how many calls a
// second the log's writer puts into the SQLite file.
#include <benchmark/benchmark.h>

#include "core/llm/request_logger/request_logger.h"
#include "core/llm/request_logger/sqlite_repository.h"
#include "core/utils/request_id.h"
#include "infra/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

namespace {

namespace asio = boost::asio;
using namespace vq_core::llm;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

struct LogFixture {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vq-request-log-bench-" + std::to_string(::getpid()));
  asio::io_context io;
  CostEstimator estimator;
  std::unique_ptr<LLMRequestLogger> logger;
  const std::vector<ChatMessage> messages = {{.role = "system", .content = MessageContent{std::string(2000, 's')}},
                                             {.role = "user", .content = MessageContent{"Explain the build."}}};
  LogFixture() {
    std::filesystem::remove_all(dir);
    auto repo = *run(io, SqliteLLMLogRepository::open((dir / "llm_logs.db").string()));
    logger = std::make_unique<LLMRequestLogger>(std::move(repo), estimator);
  }
  ~LogFixture() {
    logger.reset();  // writes what is still queued
    std::filesystem::remove_all(dir);
  }
  // One call's two log steps, as the router takes them.
  asio::awaitable<void> log_call() {
    LLMRequestRecord request;
    request.request_id = vq_core::utils::generate_request_id();
    request.chat_id = "chat-1";
    request.session_id = "session-1";
    request.model_name = "gpt-4o";
    request.provider = "litellm_proxy";
    request.messages = messages;
    request.request_time = std::chrono::system_clock::now();
    LLMResponseRecord response;
    response.request_id = request.request_id;
    response.session_id = "session-1";
    response.success = true;
    response.latency_ms = 900;
    response.response.model = "gpt-4o";
    response.response.content = "The build runs ninja.";
    response.response.usage = TokenUsage{.prompt_tokens = 1200, .completion_tokens = 40, .total_tokens = 1240};
    co_await logger->log_request(std::move(request));
    co_await logger->log_response(std::move(response));
  }
};

// What the call waits for: its rows handed to the log's writer.
void BM_RequestLogWrite(benchmark::State& state) {
  LogFixture f;
  for (auto _ : state) run(f.io, f.log_call());
  run(f.io, f.logger->flush());
}
BENCHMARK(BM_RequestLogWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// What the writer keeps up with: calls logged and written to the file.
void BM_RequestLogWritten(benchmark::State& state) {
  LogFixture f;
  constexpr int kCalls = 1000;
  for (auto _ : state) {
    run(f.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) co_await f.log_call();
      co_await f.logger->flush();
    }());
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_RequestLogWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)vq_infra::log::init({.level = vq_infra::log::Level::Error, .console_only = true});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
