// One full turn of the planning agent (plan -> three tool calls -> answer)
// with the scripted model gateway answering at once, beside the same three
// tool calls made directly through the tool executor, in one run. Reports
// the agent's time per turn, the agent's time per tool call (from the start
// of the batch, as the agent stamps it on its start notices, to the last
// result reaching the output) and the direct time per call, and the ratio of
// the two per-call figures (target under 1.5x).
//
// The direct calls the ratio uses are interleaved with the turns: after each
// turn the same three calls run through a fresh executor on a fresh
// two-thread context (its threads started before the calls, as the agent's
// are), as in the back-to-back benchmark, so both sides find the caches and
// the idle threads as a turn leaves them. The direct calls
// repeated back to back (the second benchmark) run with everything hot,
// which no agent's calls, always coming after a model exchange, ever do;
// that figure and its ratio are shown beside for reference. So is the
// calls' own execution time inside the agent's turn, as their results state
// it: what is left of the agent's time per call is the agent's own work.
//
// Per call, both the wall time and the process's CPU time are taken, and
// each figure is the median over the iterations: on a loaded machine a turn
// now and then loses its processor for many milliseconds in the middle of a
// batch, which says nothing about the agent and swamps a mean. The CPU time
// counts the work the process does for the calls (the agent's messages and
// bookkeeping included) whatever the load; the agent's is taken from the
// first start notice, which the output can see.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "agents/coding/tools.h"
#include "core/agent_system/planning_agent.h"
#include "core/conversation/models.h"
#include "core/llm/providers/proxy/proxy_provider.h"
#include "infra/async/notifier.h"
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
std::map<std::string, double> g_seconds;  // figure -> median seconds

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both sides run on a context of two threads, as the server's agents and
// tools do on its multi-threaded context: a single-threaded context would
// spare the direct calls the wake-ups between threads the agent pays.
// The extra threads are up and waiting before the task starts, so neither
// side's first call pays for starting them.
template <class T>
T run_sync(asio::awaitable<T> task, int threads = 2) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<int> up{0};
  std::vector<std::jthread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] {
    ++up;
    io.run();
  });
  while (up.load() < threads - 1) std::this_thread::yield();
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
    guard.reset();
  });
  io.run();
  extra.clear();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

constexpr int kCalls = 3;  // the tool calls of a turn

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

struct DirectTimes {
  double wall = 0, cpu = 0;
};

asio::awaitable<DirectTimes> direct_calls() {
  tools::ToolExecutor executor(*g_tools);
  const auto started = std::chrono::steady_clock::now();
  const double started_cpu = process_cpu_seconds();
  for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
    Json call = read_call(file);
    auto ran = co_await executor.execute("c", "read_file", call["parameters"]);
    benchmark::DoNotOptimize(ran);
  }
  co_return DirectTimes{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                        process_cpu_seconds() - started_cpu};
}

struct TurnTimes {
  double turn = 0;
  double tools = 0;      // the batch's start to the last result
  double tools_cpu = 0;  // the process's CPU time from the first start notice to the last result
  double executing = 0;  // the calls' own execution time within that span
};

// The time the agent stamps on its notices ("2026-01-02T03:04:05.123456789+00:00").
std::chrono::system_clock::time_point parse_stamp(const std::string& text) {
  using namespace std::chrono;
  auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
  const sys_days date = year{number(0, 4)} / month{static_cast<unsigned>(number(5, 2))} /
                        day{static_cast<unsigned>(number(8, 2))};
  sys_time<nanoseconds> at = date + hours(number(11, 2)) + minutes(number(14, 2)) + seconds(number(17, 2));
  if (text.size() > 20 && text[19] == '.') {
    std::string fraction = text.substr(20, text.find_first_not_of("0123456789", 20) - 20);
    fraction.resize(9, '0');
    at += nanoseconds(std::stoll(fraction));
  }
  return time_point_cast<system_clock::duration>(at);
}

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
    vq_infra::async::Notifier ended_bell;  // rung once ended is set
    std::optional<std::chrono::system_clock::time_point> batch_start;  // stamped by the agent
    std::chrono::system_clock::time_point last_result;
    double first_start_cpu = 0, last_result_cpu = 0;
    int results = 0;
    double executing = 0;  // the calls' own time inside the executor, as their results state it
  };
  auto seen = std::make_shared<Seen>();
  agent_system::OutputCallback output = [seen](Json v) -> asio::awaitable<void> {
    std::lock_guard lock(seen->mutex);
    const auto now = std::chrono::system_clock::now();
    const std::string type = v.value("message_type", "");
    if (type == "end_conversation") {
      seen->ended = true;
      seen->ended_bell.notify_all();
    }
    if (type == "status_update") {
      const std::string update = v["data"]["context_info"].value("update_type", "");
      if (update == "tool_execution_start" && !seen->batch_start) {
        seen->batch_start = parse_stamp(v["data"]["context_info"].value("timestamp", ""));
        seen->first_start_cpu = process_cpu_seconds();
      }
      if (update == "tool_execution_result") seen->executing += v["data"]["content"].value("execution_time", 0.0);
      // The process's CPU clock is read at the two ends only: reading it
      // costs a system call that walks every thread.
      if (update == "tool_execution_result" && ++seen->results == kCalls) {
        seen->last_result = now;
        seen->last_result_cpu = process_cpu_seconds();
      }
    }
    co_return;
  };
  const auto started = std::chrono::steady_clock::now();
  // The system is handed the context itself, as the server hands its agents
  // the main context, and makes its own strand there; a strand of this
  // coroutine's strand would queue every step of the agent twice.
  auto ex = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto system = agent_system::AutoSystem::create(context.get_executor(), {"bench", "coding_agent", "TovrinAgent"},
                                                 std::move(output), std::move(agent_setup));
  co_await system->start();
  Json request = {{"data", {{"content", {{"text", "read the three files"}}}}}};
  (void)system->send_user_request(request);
  // Woken by the end of the turn, not polling: a poll on the agents' own
  // strand would compete with the turn it times.
  for (;;) {
    const auto bell = seen->ended_bell.generation();
    {
      std::lock_guard lock(seen->mutex);
      if (seen->ended) break;
    }
    co_await seen->ended_bell.wait_change(bell);
  }
  TurnTimes times;
  times.turn = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  times.tools = std::chrono::duration<double>(seen->last_result - seen->batch_start.value()).count();
  times.tools_cpu = seen->last_result_cpu - seen->first_start_cpu;
  times.executing = seen->executing;
  co_await system->shutdown(std::chrono::milliseconds(200));
  co_return times;
}

void BM_AgentTurn(benchmark::State& state) {
  std::vector<double> turn, tools, tools_cpu, executing, direct, direct_cpu;
  for (auto _ : state) {
    auto times = run_sync(one_turn());
    turn.push_back(times.turn);
    tools.push_back(times.tools / kCalls);
    tools_cpu.push_back(times.tools_cpu / kCalls);
    executing.push_back(times.executing / kCalls);
    const DirectTimes paired = run_sync(direct_calls());
    direct.push_back(paired.wall / kCalls);
    direct_cpu.push_back(paired.cpu / kCalls);
    state.SetIterationTime(times.turn);
  }
  g_seconds["turn"] = median(turn);
  g_seconds["agent_per_call"] = median(tools);
  g_seconds["agent_per_call_cpu"] = median(tools_cpu);
  g_seconds["agent_executing_per_call"] = median(executing);
  g_seconds["paired_per_call"] = median(direct);
  g_seconds["paired_per_call_cpu"] = median(direct_cpu);
  state.counters["per_call_ms"] = g_seconds["agent_per_call"] * 1e3;
  state.counters["per_call_cpu_ms"] = g_seconds["agent_per_call_cpu"] * 1e3;
}
BENCHMARK(BM_AgentTurn)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

// state.range(0): the threads of the context the calls run on.
void BM_DirectToolCalls(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    const DirectTimes times = run_sync(direct_calls(), threads);
    wall.push_back(times.wall / kCalls);
    cpu.push_back(times.cpu / kCalls);
    state.SetIterationTime(times.wall);
  }
  const std::string suffix = "_" + std::to_string(threads);
  g_seconds["direct_per_call" + suffix] = median(wall);
  g_seconds["direct_per_call_cpu" + suffix] = median(cpu);
  state.counters["per_call_ms"] = median(wall) * 1e3;
  state.counters["per_call_cpu_ms"] = median(cpu) * 1e3;
}
BENCHMARK(BM_DirectToolCalls)->Arg(2)->Arg(1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("RUST_LOG", "error", 1);
  ::setenv("LLM_DEBUG_LEVEL", "OFF", 1);
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds.contains("turn") && g_seconds.contains("direct_per_call_2") && g_seconds.contains("direct_per_call_1")) {
    auto ms = [](const char* figure) { return g_seconds[figure] * 1e3; };
    std::printf("agent turn %.2f ms (median)\n", ms("turn"));
    std::printf(
        "per tool call, wall: agent %.3f ms, executor directly after each turn %.3f ms, ratio %.2f (target 1.5); "
        "executor directly back to back %.3f ms on the same two-thread context (%.3f ms on one thread), ratio %.2f\n",
        ms("agent_per_call"), ms("paired_per_call"), g_seconds["agent_per_call"] / g_seconds["paired_per_call"],
        ms("direct_per_call_2"), ms("direct_per_call_1"), g_seconds["agent_per_call"] / g_seconds["direct_per_call_2"]);
    std::printf("per tool call, wall: agent %.3f ms, of which the calls' own execution in the executor %.3f ms (ratio %.2f)\n",
                ms("agent_per_call"), ms("agent_executing_per_call"),
                g_seconds["agent_per_call"] / g_seconds["agent_executing_per_call"]);
    std::printf(
        "per tool call, process CPU: agent %.3f ms, executor directly after each turn %.3f ms, ratio %.2f; back to "
        "back %.3f ms (%.3f ms on one thread), ratio %.2f\n",
        ms("agent_per_call_cpu"), ms("paired_per_call_cpu"),
        g_seconds["agent_per_call_cpu"] / g_seconds["paired_per_call_cpu"], ms("direct_per_call_cpu_2"),
        ms("direct_per_call_cpu_1"), g_seconds["agent_per_call_cpu"] / g_seconds["direct_per_call_cpu_2"]);
  }
  g_gateway.reset();
  stdfs::remove_all(g_root);
  return 0;
}
