/*
 * Tests the tool and compaction heartbeats that report long-running work to the user's inbox, and
 * scans the runtime's sources. batch_with_heartbeats runs a tool_heartbeat for two calls beside a
 * batch that either ends once the user has four beats waiting or throws. It then sleeps three
 * periods before collecting, so a heartbeat that outlived its batch would show. compaction_for
 * runs compaction_heartbeat beside a timed sleep, with a stop flag that can be set from the start.
 * The payload test fixes the one-decimal rounding of the elapsed seconds.
 */
#include "core/agent_system/heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/agent_system/runtime_support.h"
#include "support/run_async.h"
#include "test_paths.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using testing::take_waiting;

asio::awaitable<int> work_for(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return 7;
}

// A batch that ends once the user has seen `beats` heartbeats.
asio::awaitable<int> work_until_seen(AsyncQueue user, std::size_t beats) {
  while (user.waiting() < beats) co_await sleep_for(5ms);
  co_return 7;
}

asio::awaitable<int> failing_work() {
  co_await sleep_for(10ms);
  // Throws at 10 ms, before the first 100 ms period, so no beat can have been sent.
  throw std::runtime_error("tool crashed");
}

struct Beats {
  int result = 0;
  std::vector<AgentMessage> messages;
  std::size_t live_after = 99;
  bool threw = false;
};

asio::awaitable<Beats> batch_with_heartbeats(std::chrono::milliseconds work, bool fail) {
  auto group = vq_infra::async::TaskGroup::create("hb");
  auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
  auto user = queue->subscribe("user");
  queue->start();
  std::vector<HeartbeatCall> calls{{"read_file", "c1"}, {"run_terminal_cmd", "c2"}};
  Beats beats;
  try {
    // The heartbeat's period is `work`, and it sends one beat per listed call each period.
    auto heartbeat = tool_heartbeat("agent", calls, queue, utc_now(), work);
    if (fail) {
      // The exception leaves run_beside and reaches the catch below; the heartbeat must still
      // stop.
      beats.result = co_await run_beside(failing_work(), std::move(heartbeat));
    } else {
      // Four waiting messages means two periods of beats for the two calls.
      beats.result = co_await run_beside(work_until_seen(user, 4), std::move(heartbeat));
    }
  } catch (const std::exception&) {
    beats.threw = true;
  }
  co_await sleep_for(3 * work);  // a heartbeat that outlived its batch would show now
  queue->close();
  beats.messages = take_waiting(user);
  co_await group->shutdown(100ms);
  beats.live_after = group->live();
  co_return beats;
}

TEST(ToolHeartbeat, EveryPeriodOneBeatPerCallUntilTheBatchEnds) {
  // The batch ends once it has seen the second period's beats; the period
  // leaves a loaded machine ample time to notice them before a third.
  auto beats = testing::run_on_strand(batch_with_heartbeats(300ms, false), 2);
  EXPECT_EQ(beats.result, 7);
  // Two periods times two calls; a fifth message would mean a heartbeat kept running after the
  // batch.
  ASSERT_EQ(beats.messages.size(), 4u);  // two periods, both calls, nothing after the batch
  const Json& first = beats.messages[0].data;
  EXPECT_EQ(first["context_info"]["update_type"], "tool_execution_heartbeat");
  EXPECT_EQ(first["content"]["call_id"], "c1");
  EXPECT_EQ(first["content"]["tool"], "read_file");
  // Tool beats use the key "tool", while compaction beats use "tool_name".
  EXPECT_FALSE(first["content"].contains("tool_name"));
  EXPECT_TRUE(first["content"]["message"].get<std::string>().starts_with("Tool read_file is still running... ("));
  EXPECT_EQ(beats.messages[1].data["content"]["call_id"], "c2");
  EXPECT_EQ(beats.messages[0].priority, MessagePriority::Normal);
  EXPECT_EQ(beats.live_after, 0u);
}

TEST(ToolHeartbeat, AFailingBatchStillEndsItsHeartbeat) {
  auto beats = testing::run_on_strand(batch_with_heartbeats(100ms, true), 2);
  EXPECT_TRUE(beats.threw);
  EXPECT_TRUE(beats.messages.empty());
}

TEST(ToolHeartbeat, PayloadTextsUseOneDecimal) {
  auto data = tool_heartbeat_data("read_file", "c1", 5.0);
  EXPECT_EQ(data["content"]["message"], "Tool read_file is still running... (5.0s elapsed)");
  // 4.04 seconds is shown as 4.0, one decimal place.
  auto compaction = compaction_heartbeat_data("conversation_compactor_1234abcd", 4.04);
  EXPECT_EQ(compaction["content"]["tool_name"], "Compact Conversation...");
  EXPECT_EQ(compaction["content"]["display_to_user"], "Compressing conversation context... (4.0s)");
}

asio::awaitable<std::vector<AgentMessage>> compaction_for(std::chrono::milliseconds work, bool stop_early) {
  auto group = vq_infra::async::TaskGroup::create("hb");
  auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
  auto user = queue->subscribe("user");
  queue->start();
  // True from the start, so the heartbeat must send nothing.
  auto stop = std::make_shared<std::atomic<bool>>(stop_early);
  co_await run_beside(work_for(work),
                      compaction_heartbeat("agent", "conversation_compactor_x", std::chrono::steady_clock::now(), stop, queue));
  queue->close();
  auto messages = take_waiting(user);
  co_await group->shutdown(100ms);
  co_return messages;
}

TEST(CompactionHeartbeat, FirstBeatAfterOneSecondAndNoneOnceStopped) {
  // 500 ms ends before the first beat at one second; 1300 ms allows exactly one beat.
  auto quick = testing::run_on_strand(compaction_for(500ms, false), 2);
  EXPECT_TRUE(quick.empty());
  auto slow = testing::run_on_strand(compaction_for(1300ms, false), 2);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].data["content"]["status"], "executing");
  auto stopped = testing::run_on_strand(compaction_for(1300ms, true), 2);
  EXPECT_TRUE(stopped.empty());
}

// Every task of the runtime belongs to a task group, so teardown can count it.
TEST(AgentRuntimeSources, StartNoDetachedTasks) {
  // Checks each file directly in the directory, not subfolders; any "detached" in the text,
  // comments included, fails.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VQ_SOURCE_DIR) / "src/core/agent_system")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("detached"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace vq_core::agent_system
