// web_search through the tool executor against the same POST sent straight
// to the same stub with the HTTP client; both read the whole answer, a
// Tavily-shaped result list of ten entries. Target: the tool within 1.2x of
// the direct request (counter "ratio"). One run.
#include <benchmark/benchmark.h>

#include "core/tools/executor.h"
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "tools/web/web_search.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "../tests/support/scripted_gateway.cpp"

namespace {

namespace asio = boost::asio;
namespace http = vq_infra::http_client;
using Clock = std::chrono::steady_clock;
using vq_core::tools::Json;

// Builds the stub's reply: ten results with 400-character content each, plus an answer and the
// query.
std::string tavily_answer() {
  Json results = Json::array();
  for (int i = 0; i < 10; ++i)
    results.push_back({{"title", "Result " + std::to_string(i)},
                       {"url", "https://example.org/" + std::to_string(i)},
                       {"content", std::string(400, 'c')},
                       {"score", 0.5}});
  return vq_infra::json::to_string(Json{{"answer", "An answer."}, {"results", results}, {"query", "rust async"}});
}

// restart() is needed because each run() leaves the shared context stopped once its work runs out;
// without it, the next run() would return at once.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Returns the size of the body read. Zero stands for a failed send or read, so an empty body would
// also count as a failure.
asio::awaitable<std::size_t> direct_post(std::shared_ptr<http::HttpClient> client, std::string url, std::string body) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return 0;
  auto text = co_await response->read_all();
  co_return text ? text->size() : 0;
}

// Goes through the executor's lookup and dispatch by tool name, which is the overhead measured
// against the direct POST.
asio::awaitable<bool> through_executor(const vq_core::tools::ToolExecutor* executor, Json params) {
  auto result = co_await executor->execute("call-1", "web_search", std::move(params));
  co_return result.success;
}

void BM_WebSearchAgainstDirectPost(benchmark::State& state) {
  vq_test::ScriptedGateway stub;
  stub.keep_requests(false);
  const auto reply = vq_test::GatewayReply::json(200, tavily_answer());
  auto client = *http::HttpClient::create({.total_timeout = std::chrono::seconds(60)});
  vq_core::tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<vq_tools::web::WebSearchTool>(stub.base_url(), "tvly-bench", client));
  const vq_core::tools::ToolExecutor executor(std::move(registry));
  const Json params = {{"query", "rust async"}, {"max_results", 10}};
  // The body comes from the tool's own request builder, so the direct POST sends what the tool
  // sends.
  const std::string body = vq_infra::json::to_string(vq_tools::web::tavily_request_body("tvly-bench", params));

  asio::io_context io;
  double direct_total = 0, tool_total = 0;
  for (auto _ : state) {
    // One reply is queued for each of the two requests this iteration makes.
    stub.enqueue(reply);
    stub.enqueue(reply);
    auto start = Clock::now();
    // The direct request always runs before the tool call in each iteration.
    if (run(io, direct_post(client, stub.base_url() + "/search", body)) == 0) state.SkipWithError("direct failed");
    const double direct = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    start = Clock::now();
    if (!run(io, through_executor(&executor, params))) state.SkipWithError("tool failed");
    const double tool = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    direct_total += direct;
    tool_total += tool;
    // Only the tool's time becomes the reported iteration time; the direct time shows up only in
    // the counters.
    state.SetIterationTime(tool / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = direct_total / n;
  state.counters["tool_us"] = tool_total / n;
  // Ratio of totals, not a mean of per-iteration ratios: 1,000 µs direct against 1,150 µs for the
  // tool gives 1.15.
  state.counters["ratio"] = tool_total / direct_total;
}
BENCHMARK(BM_WebSearchAgainstDirectPost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
