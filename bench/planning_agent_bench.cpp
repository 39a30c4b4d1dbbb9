// One full turn of the planning agent (plan -> three tool calls -> answer)
// with the scripted model gateway answering at once, beside the same three
// tool calls made directly through the tool executor, in one run. Reports
// the agent's time per turn, the agent's time per tool call (from the batch's
// start notice to its last result) and the direct time per call, and the
// ratio of the two per-call figures (target under 1.5x).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agents/coding/tools.h"
#include "core/agent_system/planning_agent.h"
#include "core/conversation/models.h"
#include "core/llm/providers/proxy/proxy_provider.h"
#include "../tests/support/scripted_gateway.cpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace vq_core;
using agent_system::Json;

stdfs::path g_root;
std::shared_ptr<vq_test::ScriptedGateway> g_gateway;
std::shared_ptr<llm::LLMRegistry> g_llm;
std::shared_ptr<tools::ToolRegistry> g_tools;
std::map<std::string, double> g_seconds;  // figure -> mean seconds

template <class T>
T run_sync(asio::awaitable<T> task, int threads = 2) {
  asio::io_context io;
  auto fut = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  {
    std::vector<std::jthread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
  }
  return fut.get();
}

Json read_call(const char* file) {
  return Json{{"tool_name", "read_file"}, {"parameters", {{"target_file", file}, {"should_read_entire_file", true}}}};
}

std::string answer(const Json& decision) {
  Json chunk = {{"id", "c"}, {"model", "m1"},
                {"choices", {{{"index", 0}, {"delta", {{"content", decision.dump()}}}, {"finish_reason", nullptr}}}}};
  return chunk.dump();
}

void setup() {
  g_root = stdfs::temp_directory_path() / ("vq-planning-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(g_root / "ws");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    std::ofstream out(g_root / "ws" / name);
    for (int i = 0; i < 200; ++i) out << "line " << i << " of " << name << "\n";
  }
  g_gateway = std::make_shared<vq_test::ScriptedGateway>();
  g_gateway->keep_requests(false);
  llm::config::LLMConfig config;
  llm::config::LLMModelConfig model;
  model.model_name = "m1";
  config.providers["gw"].model_list.push_back(model);
  g_llm = llm::LLMRegistry::empty(config);
  auto provider = std::make_shared<llm::providers::proxy::LiteLLMProxyProvider>("sk", g_gateway->base_url());
  provider->set_dump_dir(g_root / "dumps");
  provider->set_prompt_dump(false);
  g_llm->register_provider("gw", provider);
  auto request = std::make_shared<vq_agent_coding::tools::CodingToolRequest>();
  request->workspace = g_root / "ws";
  request->session_id = "bench";
  g_tools = std::make_shared<tools::ToolRegistry>(run_sync(vq_agent_coding::tools::register_coding_tools(request)).value());
}

struct TurnTimes {
  double turn = 0;
  double tools = 0;  // start notice to last result
};

asio::awaitable<TurnTimes> one_turn() {
  Json calls = Json::array({read_call("a.txt"), read_call("b.txt"), read_call("c.txt")});
  g_gateway->enqueue(vq_test::GatewayReply::sse({answer(Json{{"display_to_user", "Reading"}, {"reasoning", "r"},
                                                             {"confidence", 0.9}, {"tool_calls", calls}})}));
  g_gateway->enqueue(vq_test::GatewayReply::sse(
      {answer(Json{{"display_to_user", "Done"}, {"reasoning", "r"}, {"confidence", 0.9}, {"tool_calls", Json::array()}})}));
  llm::PromptLoggerSettings log;
  log.level = llm::PromptLogLevel::Off;
  log.log_dir = g_root / "prompts";
  auto prompter = std::make_shared<planners::DefaultAgentPrompter>(planners::AgentClientConfig{}, *g_tools, g_llm);
  auto planner = std::make_shared<planners::LLMBasedPlanner>(g_llm, prompter, std::make_shared<llm::PromptLogger>(log),
                                                             false, (g_root / "ws").string());
  agent_system::AgentEntityParts parts;
  parts.config.chat_id = "bench-chat";
  parts.memory = std::make_shared<conversation::ConversationMemory>("bench-chat", 50, nullptr);
  auto agent_setup = agent_system::make_planning_agent(std::move(parts), {planner, g_tools, g_llm});

  struct Seen {
    std::mutex mutex;
    bool ended = false;
    std::chrono::steady_clock::time_point first_start, last_result;
  };
  auto seen = std::make_shared<Seen>();
  agent_system::OutputCallback output = [seen](Json v) -> asio::awaitable<void> {
    std::lock_guard lock(seen->mutex);
    const auto now = std::chrono::steady_clock::now();
    const std::string type = v.value("message_type", "");
    if (type == "end_conversation") seen->ended = true;
    if (type == "status_update") {
      const std::string update = v["data"]["context_info"].value("update_type", "");
      if (update == "tool_execution_start" && seen->first_start == std::chrono::steady_clock::time_point{})
        seen->first_start = now;
      if (update == "tool_execution_result") seen->last_result = now;
    }
    co_return;
  };
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto system = agent_system::AutoSystem::create(ex, {"bench", "coding_agent", "TovrinAgent"}, std::move(output),
                                                 std::move(agent_setup));
  co_await system->start();
  Json request = {{"data", {{"content", {{"text", "read the three files"}}}}}};
  (void)system->send_user_request(request);
  asio::steady_timer timer(ex);
  for (;;) {
    {
      std::lock_guard lock(seen->mutex);
      if (seen->ended) break;
    }
    timer.expires_after(std::chrono::microseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
  TurnTimes times;
  times.turn = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  times.tools = std::chrono::duration<double>(seen->last_result - seen->first_start).count();
  co_await system->shutdown(std::chrono::milliseconds(200));
  co_return times;
}

void BM_AgentTurn(benchmark::State& state) {
  double turn = 0, tools = 0;
  for (auto _ : state) {
    auto times = run_sync(one_turn());
    turn += times.turn;
    tools += times.tools;
    state.SetIterationTime(times.turn);
  }
  const double n = static_cast<double>(state.iterations());
  g_seconds["turn"] = turn / n;
  g_seconds["agent_per_call"] = tools / n / 3;
  state.counters["per_call_ms"] = tools / n / 3 * 1e3;
}
BENCHMARK(BM_AgentTurn)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

asio::awaitable<double> direct_calls() {
  tools::ToolExecutor executor(*g_tools);
  const auto started = std::chrono::steady_clock::now();
  for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
    Json call = read_call(file);
    auto ran = co_await executor.execute("c", "read_file", call["parameters"]);
    benchmark::DoNotOptimize(ran);
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_DirectToolCalls(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const double seconds = run_sync(direct_calls(), 1);
    total += seconds;
    state.SetIterationTime(seconds);
  }
  g_seconds["direct_per_call"] = total / static_cast<double>(state.iterations()) / 3;
}
BENCHMARK(BM_DirectToolCalls)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("RUST_LOG", "error", 1);
  ::setenv("LLM_DEBUG_LEVEL", "OFF", 1);
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds.contains("turn") && g_seconds.contains("direct_per_call")) {
    const double ratio = g_seconds["agent_per_call"] / g_seconds["direct_per_call"];
    std::printf("agent turn %.2f ms; per tool call: agent %.3f ms, executor directly %.3f ms, ratio %.2f (target 1.5)\n",
                g_seconds["turn"] * 1e3, g_seconds["agent_per_call"] * 1e3, g_seconds["direct_per_call"] * 1e3, ratio);
  }
  g_gateway.reset();
  stdfs::remove_all(g_root);
  return 0;
}
