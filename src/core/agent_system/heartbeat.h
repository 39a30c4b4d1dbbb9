#pragma once
// Progress reports while long work runs: one "tool_execution_heartbeat"
// status update per running tool every 5 seconds, and one every ~3 seconds
// while a conversation is being compacted. `run_beside` (or, for a tool
// batch, a `ToolHeartbeat` the batch holds) ties such a report to the work it
// reports on, so it can never outlive that work.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent_system/message_queue.h"

namespace vq_core::agent_system {

inline constexpr std::string_view kCompactionToolName = "Compact Conversation...";

// The data of one heartbeat of a tool; `elapsed` in seconds.
Json tool_heartbeat_data(const std::string& tool_name, const std::string& call_id, double elapsed);
// The data of one heartbeat of a compaction.
Json compaction_heartbeat_data(const std::string& call_id, double elapsed);

struct HeartbeatCall {
  std::string tool_name;
  std::string call_id;
};

// Every 5 seconds after `started` (missed ticks are caught up), one heartbeat
// per call, from `source` to "user", until a send fails; the task itself runs
// until it is cancelled. A `ToolHeartbeat` held for the task's life.
boost::asio::awaitable<void> tool_heartbeat(std::string source, std::vector<HeartbeatCall> calls,
                                            std::shared_ptr<MessageQueue> queue, Timestamp started,
                                            std::chrono::milliseconds period = std::chrono::seconds(5));

// The heartbeats of one tool batch, as `tool_heartbeat` sends them, kept by
// the batch itself: a timer on the batch's executor, with no task of its own
// and nothing thrown when it stops. They end with `stop` or the object, which
// belong on that executor (a strand), or when a send fails.
class ToolHeartbeat {
 public:
  ToolHeartbeat(const boost::asio::any_io_executor& ex, std::string source, std::vector<HeartbeatCall> calls,
                std::shared_ptr<MessageQueue> queue, Timestamp started,
                std::chrono::milliseconds period = std::chrono::seconds(5));
  ~ToolHeartbeat() { stop(); }
  ToolHeartbeat(const ToolHeartbeat&) = delete;
  ToolHeartbeat& operator=(const ToolHeartbeat&) = delete;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// After 1 second and then every 3 seconds, until `stop` is set, a send fails
// or the task is cancelled.
boost::asio::awaitable<void> compaction_heartbeat(std::string source, std::string call_id,
                                                  std::chrono::steady_clock::time_point started,
                                                  std::shared_ptr<std::atomic<bool>> stop,
                                                  std::shared_ptr<MessageQueue> queue);

// Never completes by itself; only cancellation ends it.
boost::asio::awaitable<void> idle_forever();

namespace detail {
boost::asio::awaitable<void> then_idle(boost::asio::awaitable<void> beside);
}

// Runs `work` with `beside` next to it and returns the work's result once it
// has ended, with `beside` cancelled and finished by then. An exception of
// the work is rethrown; cancelling the caller cancels both.
template <class T>
boost::asio::awaitable<T> run_beside(boost::asio::awaitable<T> work, boost::asio::awaitable<void> beside) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_error, result, beside_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(work), asio::deferred),
          asio::co_spawn(ex, detail::then_idle(std::move(beside)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)beside_error;
  if (work_error) std::rethrow_exception(work_error);
  co_return std::move(result);
}

boost::asio::awaitable<void> run_beside(boost::asio::awaitable<void> work, boost::asio::awaitable<void> beside);

}  // namespace vq_core::agent_system
