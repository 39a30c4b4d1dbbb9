/*
 * Tests MessageQueue routing and the AsyncQueue inboxes it hands out, plus AgentMessage timestamps
 * and identifiers. Each queue test creates a TaskGroup and queue on the current executor,
 * subscribes inboxes, starts the router and sends. It then drains each inbox with drain, closes
 * the queue and shuts the group down. The cases cover the order of messages waiting together,
 * broadcast to "all", unknown and wrong-case targets, resubscribing and unsubscribing, and
 * pop_timeout, try_pop and putting a message back. They also cover the wake signal that
 * pop_or_wake reports as Empty.
 */
#include "core/agent_system/message_queue.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "infra/log/capture.h"
#include "support/run_async.h"
#include "core/agent_system/runtime_support.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using testing::take_waiting;
using vq_infra::async::TaskGroup;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

AgentMessage message(std::string source, std::string target, std::string type,
                     MessagePriority priority = MessagePriority::Normal) {
  // Every test message has an empty payload; only its type is checked.
  return AgentMessage::make(std::move(source), std::move(target), std::move(type), Json::object(), priority);
}

// Takes what the inbox holds within `wait`, as message types.
asio::awaitable<std::vector<std::string>> drain(AsyncQueue inbox, std::chrono::milliseconds wait = 50ms) {
  std::vector<std::string> types;
  for (;;) {
    // Stops at the first pop that is not a value, a timeout or a close, so a message arriving
    // after `wait` is missed.
    auto [status, got] = co_await inbox.pop_timeout(wait);
    if (status != PopStatus::Value) co_return types;
    types.push_back(got->message_type);
  }
}

struct Routed {
  std::vector<std::string> agent, user;
};

TEST(MessageQueue, DeliversWaitingMessagesMostUrgentFirstAndOlderFirstAmongEquals) {
  auto routed = testing::run_on_strand([]() -> asio::awaitable<Routed> {
    auto group = TaskGroup::create("q");
    auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    auto user = queue->subscribe("user");
    // Created before "normal", yet sent after it, to show that creation time, not send order,
    // ranks equal priorities.
    auto older = message("agent", "user", "older");
    auto newer = message("agent", "user", "newer");
    // Sent before the router runs, so they are routed together.
    EXPECT_TRUE(queue->send(message("agent", "user", "normal")));
    EXPECT_TRUE(queue->send(message("agent", "user", "warning", MessagePriority::SysMonitorWarning)));
    EXPECT_TRUE(queue->send(message("agent", "user", "interrupt", MessagePriority::UserInterrupt)));
    EXPECT_TRUE(queue->send(std::move(newer)));
    EXPECT_TRUE(queue->send(std::move(older)));  // created first, sent last
    // Started after the five sends, so the router sees them all waiting at once and orders them.
    queue->start();
    Routed r;
    r.user = co_await drain(user);
    // A window later, a normal message is not overtaken by anything earlier.
    queue->send(message("agent", "user", "later-urgent", MessagePriority::UserInterrupt));
    co_await sleep_for(20ms);
    queue->send(message("agent", "user", "later-normal"));
    auto later = co_await drain(user);
    r.user.insert(r.user.end(), later.begin(), later.end());
    queue->close();
    co_await group->shutdown(100ms);
    co_return r;
  }(), 4);
  // "older" and "newer" were created before "normal" was.
  EXPECT_EQ(routed.user, (std::vector<std::string>{"interrupt", "warning", "older", "newer", "normal", "later-urgent",
                                                   "later-normal"}));
}

TEST(MessageQueue, BroadcastSkipsTheSenderAndUnknownTargetsAreReported) {
  LogCapture capture;
  auto routed = testing::run_on_strand([]() -> asio::awaitable<Routed> {
    auto group = TaskGroup::create("q");
    auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    auto agent = queue->subscribe("agent");
    auto user = queue->subscribe("user");
    queue->start();
    // "all" reaches every subscriber except the source; an unsubscribed source such as "monitor"
    // reaches both.
    queue->send(message("agent", "all", "from-agent"));
    queue->send(message("monitor", "all", "from-outsider"));
    // Targets match by exact case, so "All" and "User" are unknown and each logs a warning.
    queue->send(message("agent", "All", "wrong-case"));
    queue->send(message("agent", "User", "wrong-case"));
    Routed r;
    r.agent = co_await drain(agent);
    r.user = co_await drain(user);
    queue->close();
    co_await group->shutdown(100ms);
    co_return r;
  }(), 2);
  EXPECT_EQ(routed.agent, (std::vector<std::string>{"from-outsider"}));
  EXPECT_EQ(routed.user, (std::vector<std::string>{"from-agent", "from-outsider"}));
  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Message target not found: All (from agent)"), warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Message target not found: User (from agent)"), warnings.end());
}

TEST(MessageQueue, ResubscribingReplacesTheRouteAndUnsubscribingLeavesTheInboxOpen) {
  LogCapture capture;
  testing::run_on_strand([]() -> asio::awaitable<void> {
    auto group = TaskGroup::create("q");
    auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    auto first = queue->subscribe("agent");
    // The second subscription replaces the route, so only `second` receives from now on.
    auto second = queue->subscribe("agent");
    queue->start();
    queue->start();  // warns, one router only
    queue->send(message("user", "agent", "hello"));
    auto to_second = co_await drain(second);
    // Twenty milliseconds is enough to show that nothing was routed to the replaced inbox.
    auto to_first = co_await drain(first, 20ms);
    EXPECT_EQ(to_second, std::vector<std::string>{"hello"});
    EXPECT_TRUE(to_first.empty());
    // Removes the route but leaves the inbox open; unsubscribing an unknown name only logs at
    // debug level.
    queue->unsubscribe("agent");
    queue->unsubscribe("never");
    queue->send(message("user", "agent", "lost"));
    // TimedOut, not Closed, shows the inbox is still open and simply gets nothing.
    auto [status, none] = co_await second.pop_timeout(30ms);
    EXPECT_EQ(status, PopStatus::TimedOut);  // still open, nothing routed to it
    EXPECT_EQ(group->live(), 0u);            // delivery takes no task of its own
    queue->close();
    co_await group->shutdown(100ms);
    // After close, send fails with an error instead of dropping the message silently.
    EXPECT_EQ(queue->send(message("user", "agent", "late")).error(), "Failed to send message: channel closed");
  }(), 2);
  auto warnings = capture.messages(Level::Warn);
  // Two start() calls give exactly one warning.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "MessageQueue router already running"), 1);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Message target not found: agent (from user)"), warnings.end());
  auto debug = capture.messages(Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Entity never unsubscribed from MessageQueue"), debug.end());
}

TEST(AsyncQueue, PopTimeoutTryPopAndPushBackKeepArrivalOrder) {
  testing::run_on_strand([]() -> asio::awaitable<void> {
    // A standalone inbox, with no queue or router.
    AsyncQueue inbox(co_await asio::this_coro::executor);
    // try_pop on an empty inbox returns Empty at once.
    EXPECT_EQ(inbox.try_pop().first, PopStatus::Empty);
    const auto start = std::chrono::steady_clock::now();
    auto [status, none] = co_await inbox.pop_timeout(100ms);
    EXPECT_EQ(status, PopStatus::TimedOut);
    // pop_timeout waits the whole 100 ms before reporting TimedOut.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(inbox.push(message("user", "agent", "a")));
    EXPECT_TRUE(inbox.push(message("user", "agent", "b")));
    auto a = co_await inbox.pop();
    // A message pushed back goes behind "b", which was already waiting.
    EXPECT_TRUE(inbox.push(std::move(*a)));  // put back: after what is waiting
    EXPECT_EQ(inbox.try_pop().second->message_type, "b");
    EXPECT_EQ(inbox.try_pop().second->message_type, "a");
    inbox.close();
    EXPECT_EQ(inbox.push(message("user", "agent", "c")).error(), "Queue channel closed");
    auto after_close = co_await inbox.pop();
    // After close with nothing waiting, pop() gives an empty result.
    EXPECT_FALSE(after_close);
  }());
}

// The agent's loop waits with `pop_or_wake`: a wake gives Empty (also one
// rung before the wait), a message its value, the end Closed; a spare Empty
// only makes the loop look again.
TEST(AsyncQueue, PopOrWakeGivesTheMessageOrEmptyWhenWokenAndClosedAtTheEnd) {
  auto got = testing::run_on_strand([]() -> asio::awaitable<std::vector<PopStatus>> {
    auto group = TaskGroup::create("q");
    auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    auto inbox = queue->subscribe("agent");
    queue->start();
    std::vector<PopStatus> seen;
    // Woken before anything waits, so the first pop_or_wake returns Empty.
    queue->wake("agent");
    seen.push_back((co_await inbox.pop_or_wake()).first);
    queue->send(message("user", "agent", "hello"));
    // The message's own ring remains after its value is taken, so the next call returns Empty
    // without waiting.
    seen.push_back((co_await inbox.pop_or_wake()).first);
    // The message's ring is still there: one Empty, then a real wait.
    seen.push_back((co_await inbox.pop_or_wake()).first);
    // Woken while it waits, from another task.
    group->spawn(co_await asio::this_coro::executor, [](std::shared_ptr<MessageQueue> q) -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      q->wake("agent");
    }(queue));
    seen.push_back((co_await inbox.pop_or_wake()).first);
    inbox.close();
    // After the inbox is closed, pop_or_wake reports Closed.
    seen.push_back((co_await inbox.pop_or_wake()).first);
    queue->close();
    co_await group->shutdown(100ms);
    co_return seen;
  }(), 2);
  EXPECT_EQ(got, (std::vector<PopStatus>{PopStatus::Empty, PopStatus::Value, PopStatus::Empty, PopStatus::Empty,
                                         PopStatus::Closed}));
}

TEST(AgentMessage, TimestampsAreUtcWithTheFewestExactFractionDigits) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // A whole-second time point, so the string has no fraction.
  const Timestamp whole{std::chrono::seconds(1700000000)};
  EXPECT_EQ(rfc3339_utc(whole), "2023-11-14T22:13:20+00:00");
  // Fractions use 3, 6 or 9 digits, the fewest that give the value exactly: 5 ms needs 3, 5 µs
  // needs 6, 7 ns needs 9.
  EXPECT_EQ(rfc3339_utc(whole + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
  EXPECT_EQ(rfc3339_utc(whole + nanoseconds(5000)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(rfc3339_utc(whole + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  auto m = AgentMessage::make("a", "b", "t", Json::object());
  // Ids are 36 characters, and a copied message keeps the same id.
  EXPECT_EQ(m.id.size(), 36u);
  auto copy = m;
  EXPECT_EQ(copy.id, m.id);
  // priority_name gives the upper-case wire name, priority_debug the enumerator's own spelling.
  EXPECT_EQ(priority_name(MessagePriority::SysMonitorCritical), "SYSMONITOR_CRITICAL");
  EXPECT_EQ(priority_debug(MessagePriority::UserInterrupt), "UserInterrupt");
}

}  // namespace
}  // namespace vq_core::agent_system
