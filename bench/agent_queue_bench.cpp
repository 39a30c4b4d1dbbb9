// The agent system's message hop (send -> router -> entity inbox -> pop)
// against a plain Asio channel hop, in one run: latency of a single message
// (median and p99 over many lone hops) and throughput of a burst to one entity.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/agent_system/message_queue.h"
#include "infra/log/log.h"

namespace {

namespace asio = boost::asio;
using namespace vq_core::agent_system;
using Clock = std::chrono::steady_clock;
using Channel = asio::experimental::channel<void(boost::system::error_code, AgentMessage)>;

// Each benchmark iteration makes this many separately timed round trips. The samples from all
// iterations go into one vector, so with three iterations the median is read at index 3000 and p99
// at index 5940 of the 6000 sorted samples.
constexpr int kLoneHops = 2000;
constexpr int kBurst = 100000;

AgentMessage probe() { return AgentMessage::make("agent", "user", "status_update", Json::object()); }

// Takes the samples by value and sorts them in place. The median is read at index size/2 and p99
// at size*99/100, so for 2000 samples these are indices 1000 and 1980.
void report_latency(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Lone messages: each is sent only after the previous one has arrived, so
// nothing is batched and the router's wait is all that a message sees.
asio::awaitable<void> queue_lone_hops(std::vector<double>& micros) {
  // The queue, its task group and the subscription are made inside the timed iteration, so their
  // setup and teardown count toward the benchmark's own time as well as the per-hop samples.
  auto ex = co_await asio::this_coro::executor;
  auto group = vq_infra::async::TaskGroup::create("bench");
  auto queue = MessageQueue::create(ex, group);
  // Subscribing comes before start() and before the first send, so the "user" inbox exists when
  // the first probe arrives.
  auto inbox = queue->subscribe("user");
  queue->start();
  for (int i = 0; i < kLoneHops; ++i) {
    // The clock starts before send() and stops after pop() returns, so each sample covers send,
    // routing and the wake-up of this coroutine.
    const auto start = Clock::now();
    (void)queue->send(probe());
    auto got = co_await inbox.pop();
    benchmark::DoNotOptimize(got);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // close() comes first, then the group gets up to 100 ms to finish. Because this is awaited
  // inside the coroutine, io.run() in run_on_strand returns only after the shutdown.
  queue->close();
  co_await group->shutdown(std::chrono::milliseconds(100));
}

asio::awaitable<void> channel_lone_hops(std::vector<double>& micros) {
  // A capacity of 1 is enough because each message is received before the next try_send.
  Channel channel(co_await asio::this_coro::executor, 1);
  for (int i = 0; i < kLoneHops; ++i) {
    const auto start = Clock::now();
    channel.try_send(boost::system::error_code{}, probe());
    auto got = co_await channel.async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(got);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

asio::awaitable<void> queue_burst() {
  auto ex = co_await asio::this_coro::executor;
  auto group = vq_infra::async::TaskGroup::create("bench");
  auto queue = MessageQueue::create(ex, group);
  auto inbox = queue->subscribe("user");
  queue->start();
  // All kBurst sends are issued before the first pop, so the sender is not paced by the consumer
  // on the queue side.
  for (int i = 0; i < kBurst; ++i) (void)queue->send(probe());
  for (int i = 0; i < kBurst; ++i) {
    auto got = co_await inbox.pop();
    benchmark::DoNotOptimize(got);
  }
  queue->close();
  co_await group->shutdown(std::chrono::milliseconds(100));
}

// async_send suspends whenever the 1024-slot buffer is full, so sender and receiver take turns on
// the same strand.
asio::awaitable<void> channel_sender(Channel& channel) {
  for (int i = 0; i < kBurst; ++i) co_await channel.async_send(boost::system::error_code{}, probe(), asio::use_awaitable);
}

asio::awaitable<void> channel_burst() {
  // The channel lives in this frame, and channel_sender holds it by reference while this coroutine
  // receives all kBurst messages.
  Channel channel(co_await asio::this_coro::executor, 1024);
  asio::co_spawn(co_await asio::this_coro::executor, channel_sender(channel), asio::detached);
  for (int i = 0; i < kBurst; ++i) {
    auto got = co_await channel.async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(got);
  }
}

// Each call makes a fresh io_context, runs the coroutine on a strand and returns when io.run()
// runs out of work. All of it runs on the calling thread.
template <class Run>
void run_on_strand(Run run) {
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), run(), asio::detached);
  io.run();
}

void BM_QueueHopLatency(benchmark::State& state) {
  std::vector<double> micros;
  // micros is captured by reference, so samples accumulate over every iteration before
  // report_latency sees them.
  for (auto _ : state) run_on_strand([&micros] { return queue_lone_hops(micros); });
  report_latency(state, std::move(micros));
}

void BM_ChannelHopLatency(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) run_on_strand([&micros] { return channel_lone_hops(micros); });
  report_latency(state, std::move(micros));
}

void BM_QueueThroughput(benchmark::State& state) {
  for (auto _ : state) run_on_strand([] { return queue_burst(); });
  // Counts kBurst messages per iteration, so items/s is messages per second.
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_ChannelThroughput(benchmark::State& state) {
  for (auto _ : state) run_on_strand([] { return channel_burst(); });
  state.SetItemsProcessed(state.iterations() * kBurst);
}

// The queue's debug lines are off, as in a server at its default level.
const bool quiet = [] {
  (void)vq_infra::log::init({.level = vq_infra::log::Level::Warn, .console_only = true});
  return true;
}();

}  // namespace

BENCHMARK(BM_QueueHopLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelHopLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueThroughput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThroughput)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
