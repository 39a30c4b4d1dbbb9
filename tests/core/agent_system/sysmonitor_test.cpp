/*
 * Checks the system monitor's alert rules by running a real monitor against a live message queue
 * for a set time, then collecting what reached the "agent" and "user" subscriptions. monitor_for
 * creates the queue inside its own task group and subscribes both inboxes before the queue and the
 * monitor start. It lets the monitor check at the configured interval, then stops the monitor
 * before closing the queue. Both inboxes are drained before the group shuts down. The test drives
 * three settings: a zero warning threshold, a zero critical threshold, and the defaults.
 */
#include "core/agent_system/sysmonitor.h"

#include <gtest/gtest.h>

#include "core/agent_system/runtime_support.h"
#include "support/run_async.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using testing::take_waiting;

// Messages still waiting in each inbox when the run ended, in the order they were popped.
struct Alerts {
  std::vector<AgentMessage> to_agent, to_user;
};

asio::awaitable<Alerts> monitor_for(SysMonitorSettings settings, std::chrono::milliseconds run) {
  auto group = vq_infra::async::TaskGroup::create("mon");
  auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
  auto agent = queue->subscribe("agent");
  auto user = queue->subscribe("user");
  queue->start();
  auto monitor = std::make_shared<SysMonitor>(queue, settings);
  monitor->start();
  // A 150 ms run with a 40 ms interval leaves room for several checks, which the critical case
  // needs to see at least two alerts.
  co_await sleep_for(run);
  monitor->stop();
  queue->close();
  // Draining comes after close and before the group's shutdown, while the subscriptions still hold
  // what was delivered.
  Alerts alerts{take_waiting(agent), take_waiting(user)};
  co_await group->shutdown(100ms);
  co_return alerts;
}

TEST(SysMonitor, ZeroThresholdsAlertWarningsOncePerCooldownAndCriticalEveryCheck) {
  // Memory use can never be below 0, so a 0 warning threshold is crossed on every check. The
  // one-hour cool-down then lets only the first warning through, and it goes once to each inbox.
  SysMonitorSettings warning_only{.memory_warning = 0, .memory_critical = 50, .cpu_warning = 50, .cpu_critical = 60,
                                  .cooldown = 1h, .interval = 40ms};
  auto warned = testing::run_on_strand(monitor_for(warning_only, 150ms), 2);
  ASSERT_EQ(warned.to_agent.size(), 1u);
  ASSERT_EQ(warned.to_user.size(), 1u);
  EXPECT_EQ(warned.to_user[0].priority, MessagePriority::SysMonitorWarning);
  const Json& content = warned.to_user[0].data["data"]["content"];
  EXPECT_EQ(content["event"], "resource_warning");
  EXPECT_EQ(content["message"], "Memory usage high: 0.0% (0 MB used)");
  EXPECT_EQ(content["action_required"], false);

  // Here the 0 threshold is the critical one, and critical alerts are expected on every check
  // regardless of the cool-down.
  SysMonitorSettings critical{.memory_warning = 50, .memory_critical = 0, .cpu_warning = 50, .cpu_critical = 60,
                              .cooldown = 1h, .interval = 40ms};
  auto alarmed = testing::run_on_strand(monitor_for(critical, 150ms), 2);
  EXPECT_GE(alarmed.to_agent.size(), 2u);  // every check, whatever the cool-down
  EXPECT_EQ(alarmed.to_agent[0].priority, MessagePriority::SysMonitorCritical);
  EXPECT_EQ(alarmed.to_agent[0].data["data"]["content"]["suggested_action"], "reduce_memory_usage");

  // Only the interval is set, and the test expects the default thresholds to stay silent for 100
  // ms.
  SysMonitorSettings quiet{.interval = 40ms};
  auto none = testing::run_on_strand(monitor_for(quiet, 100ms), 2);
  EXPECT_TRUE(none.to_agent.empty());
}

}  // namespace
}  // namespace vq_core::agent_system
