/*
 * Builds the status_update payloads that tell the user a tool call or a compaction is still
 * running, and sends them on a schedule through the message queue. ToolHeartbeat keeps its timer,
 * calls and queue in a shared State that each pending timer wait holds, and stop() cuts that chain
 * by setting a flag and cancelling the timer. tool_heartbeat and compaction_heartbeat are
 * coroutine forms meant to be run beside other work. run_beside does that: it completes when the
 * work completes, cancelling the side task, and passes on only the work's exception.
 */
#include "core/agent_system/heartbeat.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {
namespace asio = boost::asio;
constexpr const char* kEntityTarget = "vq_core::agent_system::agent_entity";
constexpr const char* kCompactorTarget = "vq_core::agent_system::context_compactor";
}  // namespace

Json tool_heartbeat_data(const std::string& tool_name, const std::string& call_id, double elapsed) {
  Json content = Json::object();
  content["call_id"] = call_id;
  content["tool"] = tool_name;
  content["status"] = "executing";
  content["elapsed_time"] = elapsed;
  content["message"] = fmt::format("Tool {} is still running... ({:.1f}s elapsed)", tool_name, elapsed);
  Json data = Json::object();
  data["context_info"] = status_context("tool_execution_heartbeat");
  data["content"] = std::move(content);
  return data;
}

Json compaction_heartbeat_data(const std::string& call_id, double elapsed) {
  const std::string text = fmt::format("Compressing conversation context... ({:.1f}s)", elapsed);
  Json content = Json::object();
  content["call_id"] = call_id;
  content["tool"] = kCompactionToolName;
  content["tool_name"] = kCompactionToolName;
  content["status"] = "executing";
  content["elapsed_time"] = elapsed;
  content["message"] = text;
  content["display_to_user"] = text;
  Json data = Json::object();
  data["context_info"] = status_context("tool_execution_heartbeat");
  data["content"] = std::move(content);
  return data;
}

namespace {
// One heartbeat per call; false once a send has failed.
bool send_tool_heartbeats(const std::string& source, const std::vector<HeartbeatCall>& calls, MessageQueue& queue,
                          Timestamp started) {
  // Elapsed time is wall-clock time since the tool batch started, truncated to milliseconds; every
  // call in the batch reports the same value.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(utc_now() - started).count();
  const double elapsed = static_cast<double>(millis) / 1000.0;
  for (const auto& call : calls) {
    auto sent = queue.send(AgentMessage::make(source, std::string(kUserName), "status_update",
                                              tool_heartbeat_data(call.tool_name, call.call_id, elapsed)));
    if (!sent) {
      VQ_ERROR(kEntityTarget, "Failed to send tool_execution_heartbeat: {}", sent.error());
      // Stops at the first failed send, so later calls in the batch get no beat this round and the
      // timer is not re-armed.
      return false;
    }
    VQ_DEBUG(kEntityTarget, "Heartbeat sent for {} after {:.1f}s", call.tool_name, elapsed);
  }
  return true;
}
}  // namespace

struct ToolHeartbeat::State {
  State(const asio::any_io_executor& ex, std::string s, std::vector<HeartbeatCall> c, std::shared_ptr<MessageQueue> q,
        Timestamp t, std::chrono::milliseconds p)
      : timer(ex), source(std::move(s)), calls(std::move(c)), queue(std::move(q)), started(t), period(p) {}
  asio::steady_timer timer;
  std::string source;
  std::vector<HeartbeatCall> calls;
  std::shared_ptr<MessageQueue> queue;
  Timestamp started;
  std::chrono::milliseconds period;
  // Set at construction, so the first beat comes one period after the heartbeat is created.
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  bool stopped = false;

  // The pending wait holds the state; a stop ends it with the wait.
  static void arm(const std::shared_ptr<State>& state) {
    // Deadlines advance from a fixed start rather than from the time of the last send, so slow
    // sends do not shift the schedule. With a 5 s period, beats fall at 5, 10, 15 s.
    state->next += state->period;
    state->timer.expires_at(state->next);
    state->timer.async_wait([state](const boost::system::error_code& error) {
      // A cancelled wait, whether from stop() or the timer's destruction, or a stopped flag ends
      // the chain without re-arming, and the captured shared_ptr then releases the state.
      if (error || state->stopped) return;
      if (send_tool_heartbeats(state->source, state->calls, *state->queue, state->started)) arm(state);
    });
  }
};

ToolHeartbeat::ToolHeartbeat(const asio::any_io_executor& ex, std::string source, std::vector<HeartbeatCall> calls,
                             std::shared_ptr<MessageQueue> queue, Timestamp started, std::chrono::milliseconds period)
    : state_(std::make_shared<State>(ex, std::move(source), std::move(calls), std::move(queue), started, period)) {
  State::arm(state_);
}

void ToolHeartbeat::stop() {
  // Safe to call twice or on a moved-from object with no state; only the first call cancels the
  // timer.
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();
}

asio::awaitable<void> tool_heartbeat(std::string source, std::vector<HeartbeatCall> calls,
                                     std::shared_ptr<MessageQueue> queue, Timestamp started,
                                     std::chrono::milliseconds period) {
  // The beats themselves are the batch-held kind; this task only gives them
  // a lifetime: they stop when it is cancelled.
  const auto ex = co_await asio::this_coro::executor;
  ToolHeartbeat beats(ex, std::move(source), std::move(calls), std::move(queue), started, period);
  co_await idle_forever();
}

asio::awaitable<void> compaction_heartbeat(std::string source, std::string call_id,
                                           std::chrono::steady_clock::time_point started,
                                           std::shared_ptr<std::atomic<bool>> stop,
                                           std::shared_ptr<MessageQueue> queue) {
  // The first beat comes after 1 s, then every 3 s plus the time each send takes. Elapsed is
  // measured from the compaction start, so beats read about 1.0, 4.0, 7.0 s.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    // Checked before each send, so the heartbeat goes quiet within one interval of cancellation
    // even if no one cancels this coroutine.
    if (stop && stop->load()) co_return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto sent = queue->send(
        AgentMessage::make(source, std::string(kUserName), "status_update", compaction_heartbeat_data(call_id, elapsed)));
    if (!sent) {
      VQ_ERROR(kCompactorTarget, "Failed to send compaction heartbeat: {}", sent.error());
      co_return;
    }
    timer.expires_after(std::chrono::seconds(3));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> idle_forever() {
  // A deadline of time_point::max means the wait ends only when the coroutine is cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
// Idling after the side task ends keeps it from winning the wait_for_one race, so the group
// completes only when the work does.
asio::awaitable<void> then_idle(asio::awaitable<void> beside) {
  co_await std::move(beside);
  co_await idle_forever();
}
}  // namespace detail

asio::awaitable<void> run_beside(asio::awaitable<void> work, asio::awaitable<void> beside) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_error, beside_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, detail::then_idle(std::move(beside)),
                                                                      asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)beside_error;
  // Only the work's exception is passed on. The side task's error, which includes its own
  // cancellation once the work finishes, is ignored.
  if (work_error) std::rethrow_exception(work_error);
}

}  // namespace vq_core::agent_system
