/*
 * Tests AutoSystem's wiring of a planning agent and a user entity over one message queue, and how
 * the user entity forwards output and drains it at shutdown. Output, fed through callback_into and
 * record, collects what the user entity passes out, each value after a 1 ms pause. echo_loop,
 * started by start_echo, answers every message the agent receives with its type, priority and
 * source, so the tests can see how a request arrived. planning builds a setup from any start
 * function, and failing_start returns an error to show that start reports it. gated_record holds
 * back the first value until a notifier fires, so messages are still waiting in the inbox when the
 * user entity stops.
 */
#include "core/agent_system/autosystem.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include "infra/async/notifier.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "core/agent_system/runtime_support.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using testing::take_waiting;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// Collects what the user entity hands over; each call takes a moment, so
// the order of completion is observable.
struct Output {
  std::mutex mutex;
  std::vector<Json> values;
  // Returns a copy taken under the lock, so the test reads a snapshot while callbacks may still be
  // appending.
  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// The 1 ms sleep makes every callback suspend before storing; the stored order then shows whether
// the user entity waits for one call before starting the next.
asio::awaitable<void> record(std::shared_ptr<Output> out, Json value) {
  co_await sleep_for(1ms);
  std::lock_guard lock(out->mutex);
  out->values.push_back(std::move(value));
}

// The lambda captures the shared_ptr, so the Output lives as long as any callback that refers to
// it.
OutputCallback callback_into(std::shared_ptr<Output> out) {
  return [out](Json value) { return record(out, std::move(value)); };
}

// A planning agent's start that subscribes and echoes every message to the user.
asio::awaitable<void> echo_loop(AgentEntity agent, AsyncQueue inbox) {
  // The loop ends when pop yields an empty value, which ends this task at shutdown.
  while (auto message = co_await inbox.pop()) {
    Json data = Json::object();
    data["echo"] = message->message_type;
    // The priority enum is stored as its number; a user request is expected to arrive as 10.
    data["priority"] = static_cast<int>(message->priority);
    data["from"] = message->source;
    (void)agent.send_to("user", "status_update", std::move(data));
  }
}

asio::awaitable<std::expected<void, std::string>> start_echo(AgentEntity agent) {
  // The start function marks the agent running itself; the test then expects is_agent_running to
  // be true.
  agent.state().is_running.store(true);
  // Subscribing under the agent's name is what routes messages addressed to the agent into this
  // inbox.
  auto inbox = agent.queue()->subscribe(agent.name());
  // The loop is spawned in the queue's task group, so it counts toward started() and must end at
  // shutdown; the test expects two started tasks in total.
  agent.queue()->tasks().spawn(agent.queue()->executor(), echo_loop(agent, std::move(inbox)));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> failing_start(AgentEntity) {
  co_return std::unexpected(std::string("history unavailable"));
}

// Wraps a start function into a setup with chat id "chat-1" and otherwise default parts.
PlanningAgentSetup planning(std::function<asio::awaitable<std::expected<void, std::string>>(AgentEntity)> start) {
  PlanningAgentSetup agent;
  agent.parts.config.chat_id = "chat-1";
  agent.start = std::move(start);
  return agent;
}

TEST(AutoSystem, RequestReachesTheAgentAtTopPriorityAndOutputReachesTheCallbackInOrder) {
  LogCapture capture;
  auto out = std::make_shared<Output>();
  std::size_t live_after = 99, started = 0;
  testing::run_on_strand([](std::shared_ptr<Output> out, std::size_t& live_after, std::size_t& started) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AutoSystemConfig config{"agent_1", "coding", "TovrinAgent"};
    auto system = AutoSystem::create(ex, config, callback_into(out), planning(start_echo));
    // The first start launches the agent and the user loop; the second start only logs "System
    // already running" and still succeeds.
    auto first = co_await system->start();
    auto again = co_await system->start();  // warns only
    EXPECT_TRUE(first);
    EXPECT_TRUE(again);
    EXPECT_TRUE(system->is_agent_running());
    Json request = Json::object();
    request["message"] = "hi";
    // A request without a message_type is expected to reach the agent as "user_request" from
    // "user" at priority 10.
    EXPECT_TRUE(system->send_user_request(request));
    Json typed = Json::object();
    typed["message_type"] = "follow_up";
    typed["data"] = "more";
    // An explicit message_type replaces the default, so this one arrives as "follow_up".
    EXPECT_TRUE(system->send_user_request(typed));
    // The 100 ms pause lets both echoes pass through the 1 ms callbacks before shutdown begins.
    co_await sleep_for(100ms);
    co_await system->shutdown(200ms);
    live_after = system->live_tasks();
    started = system->tasks()->started();
  }(out, live_after, started), 4);
  auto values = out->taken();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["data"]["echo"], "user_request");
  EXPECT_EQ(values[0]["data"]["priority"], 10);
  EXPECT_EQ(values[0]["data"]["from"], "user");
  EXPECT_EQ(values[1]["data"]["echo"], "follow_up");
  std::vector<std::string> keys;
  for (auto it = values[0].begin(); it != values[0].end(); ++it) keys.push_back(it.key());
  // Forwarded messages keep the key order message_type, data, source, timestamp, so the JSON
  // preserves insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"message_type", "data", "source", "timestamp"}));
  EXPECT_EQ(values[0]["source"], "agent");
  // Timestamps are written in UTC with an explicit "+00:00" offset.
  EXPECT_TRUE(values[0]["timestamp"].get<std::string>().ends_with("+00:00"));
  // Teardown: the agent loop and the user loop were started (delivery
  // between entities takes no task); none is left.
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(live_after, 0u);
  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "System already running"), warnings.end());
}

TEST(AutoSystem, AFailedAgentStartIsReturnedAndTheUserIsNotStarted) {
  testing::run_on_strand([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AutoSystemConfig config{"a", "t", "TovrinAgent"};
    auto system = AutoSystem::create(ex, config, callback_into(std::make_shared<Output>()), planning(failing_start));
    auto started = co_await system->start();
    EXPECT_EQ(started.error(), "history unavailable");
    // A failed agent start leaves the system and queue marked running but never starts the user
    // entity; shutdown must still leave no tasks behind.
    EXPECT_TRUE(system->is_running());
    EXPECT_FALSE(system->user().running());
    EXPECT_TRUE(system->queue()->running());
    co_await system->shutdown(100ms);
    EXPECT_EQ(system->live_tasks(), 0u);
  }(), 2);
}

TEST(UserEntity, SseMessagesPassBareAndStoppingDrainsWhatWaits) {
  LogCapture capture;
  auto out = std::make_shared<Output>();
  testing::run_on_strand([](std::shared_ptr<Output> out) -> asio::awaitable<void> {
    auto group = vq_infra::async::TaskGroup::create("u");
    auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    UserEntity user(queue, callback_into(out));
    user.start();
    // Starting twice only logs a warning and starts no second loop.
    user.start();
    queue->start();
    // An sse_message is forwarded as its bare payload, so the callback receives the plain string
    // rather than a wrapped message.
    queue->send(AgentMessage::make("agent", "user", "sse_message", Json("raw event text")));
    co_await sleep_for(50ms);
    user.stop();
    queue->close();
    co_await group->shutdown(100ms);
    // Once the queue is closed, send_message fails with an error that starts with the "Failed to
    // send message: " prefix.
    EXPECT_TRUE(user.send_message("agent", "x", Json::object()).error().starts_with("Failed to send message: "));
  }(out), 2);
  auto values = out->taken();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], Json("raw event text"));
  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "UserEntity user already running"), warnings.end());
}

// Holds the first output until the gate opens.
asio::awaitable<void> gated_record(std::shared_ptr<Output> out, std::shared_ptr<vq_infra::async::Notifier> gate,
                                   Json value) {
  bool first = false;
  {
    std::lock_guard lock(out->mutex);
    first = out->values.empty();
  }
  if (first) co_await gate->wait();
  std::lock_guard lock(out->mutex);
  out->values.push_back(std::move(value));
}

TEST(UserEntity, MessagesWaitingAtStopAreAllForwardedAndCounted) {
  LogCapture capture;
  auto out = std::make_shared<Output>();
  testing::run_on_strand([](std::shared_ptr<Output> out) -> asio::awaitable<void> {
    auto gate = std::make_shared<vq_infra::async::Notifier>();
    auto group = vq_infra::async::TaskGroup::create("u");
    auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    // The gate holds the first delivery inside the callback, so the other three stay queued in the
    // inbox.
    UserEntity user(queue, [out, gate](Json value) { return gated_record(out, gate, std::move(value)); });
    user.start();
    queue->start();
    for (int i = 0; i < 4; ++i) queue->send(AgentMessage::make("agent", "user", "status_update", Json(i)));
    // The queue is closed right after the four sends, so no further message can arrive while stop
    // drains.
    queue->close();
    // One is at the callback, three wait in the inbox: delivery is done by now.
    co_await sleep_for(20ms);
    user.stop();
    // The gate opens only after stop, so the three waiting messages are forwarded during the drain
    // and counted in the log line.
    gate->notify_one();
    // wait_idle gives the drained forwards up to 1 s to finish before the count of four is
    // checked.
    co_await group->wait_idle(1s);
  }(out), 1);
  EXPECT_EQ(out->taken().size(), 4u);
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "UserEntity user drained 3 remaining messages during shutdown"),
            info.end());
}

}  // namespace
}  // namespace vq_core::agent_system
