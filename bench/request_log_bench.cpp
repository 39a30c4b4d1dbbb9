// What recording one model call costs the caller: the request row before the
// call and the outcome row after it, each awaited through the blocking pool
// into the SQLite log, as the router's logging step does. Reported as the
// median of repetitions.
#include <benchmark/benchmark.h>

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

void BM_RequestLogWrite(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("vq-request-log-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  asio::io_context io;
  auto repo = *run(io, SqliteLLMLogRepository::open((dir / "llm_logs.db").string()));
  const std::vector<ChatMessage> messages = {{.role = "system", .content = MessageContent{std::string(2000, 's')}},
                                             {.role = "user", .content = MessageContent{"Explain the build."}}};
  for (auto _ : state) {
    LLMRequestRecord request;
    request.request_id = vq_core::utils::generate_request_id();
    request.chat_id = "chat-1";
    request.session_id = "session-1";
    request.model_name = "gpt-4o";
    request.provider = "litellm_proxy";
    request.messages = messages;
    request.request_time = std::chrono::system_clock::now();
    LLMResponseLog response;
    response.request_id = request.request_id;
    response.response_text = "The build runs ninja.";
    response.token_counts = {1200, 40, 0, 0};
    response.cost = 0.0034;
    response.response_time_ms = 900;
    response.response_time = log_time(std::chrono::system_clock::now());
    benchmark::DoNotOptimize(run(io, repo->log_request(std::move(request))));
    benchmark::DoNotOptimize(run(io, repo->log_response(std::move(response))));
  }
  repo.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RequestLogWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  (void)vq_infra::log::init({.level = vq_infra::log::Level::Error, .console_only = true});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
