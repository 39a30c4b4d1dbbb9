/*
 * Tests cancelling a ClaudeAgentEntity, the tool permission callback and the message envelope
 * builder. The cancel tests start an entity on a fresh task group and message queue with a 300 ms
 * result wait. They can attach a turn client whose interrupt reports the result at once, then
 * cancel and check the elapsed time, the running flag, leftover tasks and log lines. The
 * permission test runs three turns over one shared DeniedTools registry, so a refusal in one turn
 * shapes what later turns in the same scope may use. The envelope test fixes the field order, the
 * fixed values and the message id's shape.
 */
#include "core/agent_system/claude_agent_entity.h"
#include "core/agent_system/claude_message_adapter.h"
#include "core/agent_system/claude_permission.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/agent_system/runtime_support.h"
#include "infra/log/capture.h"
#include "support/run_async.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// A turn that answers an interrupt by delivering its result a moment later.
class InterruptibleTurn : public ClaudeTurnClient {
 public:
  // Holds its own copy of the entity handle so interrupt() can report on the entity under test;
  // the first test's sub-250 ms cancel shows the report reaches the entity that cancel() waits on.
  explicit InterruptibleTurn(ClaudeAgentEntity entity) : entity_(std::move(entity)) {}
  int interrupts = 0;
  asio::awaitable<std::expected<void, std::string>> interrupt() override {
    ++interrupts;
    // Reporting the result inside the interrupt lets cancel() stop waiting at once instead of
    // running out result_wait.
    entity_.notify_result_if_interrupted();
    co_return std::expected<void, std::string>{};
  }

 private:
  ClaudeAgentEntity entity_;
};

// Stands in for the entity's inbox handler: it only drains, and the loop ends when pop() yields
// nothing, which happens once the queue is closed.
asio::awaitable<void> wait_for_inbox(ClaudeAgentEntity, AsyncQueue inbox) {
  while (auto message = co_await inbox.pop()) {
  }
}

// The defaults would fail the checks (still running, 99 live tasks), so a field the run never sets
// cannot pass by accident.
struct CancelRun {
  std::chrono::steady_clock::duration elapsed{};
  bool running_after = true;
  std::size_t live_after = 99;
  CancellationResult result;
};

// Runs one cancel with or without an attached client and measures only the cancel() call itself.
asio::awaitable<CancelRun> cancel_claude(bool with_client) {
  auto group = vq_infra::async::TaskGroup::create("claude");
  auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
  queue->start();
  ClaudeAgentEntity entity(queue, Json::object(), wait_for_inbox);
  // Bounds how long cancel() waits for a result after interrupting; without a client the whole 300
  // ms passes, as the second test checks.
  entity.result_wait = 300ms;
  entity.start();
  entity.start();  // warns only
  if (with_client) co_await entity.set_client(std::make_shared<InterruptibleTurn>(entity));
  CancelRun run;
  const auto start = std::chrono::steady_clock::now();
  // The reason given here comes back in the CancellationResult.
  run.result = co_await entity.cancel("connection_closed");
  run.elapsed = std::chrono::steady_clock::now() - start;
  run.running_after = entity.is_running();
  // Closing the queue first ends wait_for_inbox's pop loop, so the 100 ms shutdown can finish and
  // live() then counts any task left behind.
  queue->close();
  co_await group->shutdown(100ms);
  run.live_after = group->live();
  co_return run;
}

TEST(ClaudeAgentCancel, AnInterruptedTurnThatDeliversItsResultEndsTheWaitAtOnce) {
  LogCapture capture;
  auto run = testing::run_on_strand(cancel_claude(true), 2);
  // 250 ms is under the 300 ms result_wait, so this passes only if the interrupt's report ended
  // the wait early.
  EXPECT_LT(run.elapsed, 250ms);
  EXPECT_FALSE(run.running_after);
  EXPECT_EQ(run.live_after, 0u);
  EXPECT_EQ(run.result.total_interrupted, 0u);
  EXPECT_EQ(run.result.reason, "connection_closed");
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "ResultMessage received after interrupt, session preserved"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "ClaudeAgentEntity stopped"), info.end());
  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "ClaudeAgentEntity already running"), warnings.end());
}

TEST(ClaudeAgentCancel, WithoutAClientTheWholeWaitRunsOutBeforeTheStop) {
  LogCapture capture;
  auto run = testing::run_on_strand(cancel_claude(false), 2);
  // Without a client nothing reports a result, so the full 300 ms wait must pass before the entity
  // stops.
  EXPECT_GE(run.elapsed, 300ms);
  EXPECT_FALSE(run.running_after);
  EXPECT_EQ(run.live_after, 0u);
  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Timed out waiting for ResultMessage after interrupt - session for this turn may be lost"),
            warnings.end());
}

TEST(ClaudePermission, PlanModeRulesAndOneAllowanceInTheNextTurnPerScope) {
  DeniedTools registry;
  const PermissionScope chat{"org", "u1", "chat-1"};
  const PermissionScope other_user{"org", "u2", "chat-1"};
  {
    // A plan-only turn: entering plan mode is allowed, leaving it is refused with a fixed text.
    ClaudePermissionCallback turn1(chat, /*plan_only=*/true, registry);
    EXPECT_TRUE(turn1.can_use_tool("EnterPlanMode").allow);
    auto exit = turn1.can_use_tool("ExitPlanMode");
    EXPECT_FALSE(exit.allow);
    EXPECT_EQ(exit.message, "You are in plan-only mode. Do not exit plan mode or execute the plan.");
    // The first use of an ordinary tool is refused with kFirstUseRefusal, and the refusal is kept
    // in the registry for this scope.
    auto first = turn1.can_use_tool("Bash");
    EXPECT_FALSE(first.allow);
    EXPECT_EQ(first.message, std::string(kFirstUseRefusal));
    EXPECT_FALSE(turn1.can_use_tool("Bash").allow);         // recorded once
    // Names are matched by exact letter case, so "exitplanmode" gets no plan-mode rule and is
    // refused like any other tool.
    EXPECT_FALSE(turn1.can_use_tool("exitplanmode").allow);  // other letter case: an ordinary tool
  }
  {
    // The scope includes the user, so the same chat under another user has no allowance from
    // turn1's refusal.
    ClaudePermissionCallback stranger(other_user, false, registry);  // same chat id, other user
    EXPECT_FALSE(stranger.can_use_tool("Bash").allow);
  }
  ClaudePermissionCallback turn2(chat, false, registry);
  // Outside plan-only mode, ExitPlanMode is allowed.
  EXPECT_TRUE(turn2.can_use_tool("ExitPlanMode").allow);
  EXPECT_TRUE(turn2.can_use_tool("Bash").allow);
  // Within turn2, Bash is allowed once and then refused again.
  EXPECT_FALSE(turn2.can_use_tool("Bash").allow);  // one use per refusal
  ClaudePermissionCallback turn3(chat, false, registry);
  // A later turn in the same scope may use Bash once more.
  EXPECT_TRUE(turn3.can_use_tool("Bash").allow);
}

// Two envelopes from one identity must share every field but the message id and timestamp.
TEST(ClaudeEnvelope, CarriesTheSessionIdentityAndAFreshMessageId) {
  claude_message_adapter::SessionIdentity identity{"org", "user", "sess", "agent_1", "chat", std::nullopt};
  auto a = claude_message_adapter::build_envelope(identity, "thinking");
  auto b = claude_message_adapter::build_envelope(identity, "thinking");
  std::vector<std::string> keys;
  // Collects keys in iteration order, so the check below fixes the order of the fields as well as
  // their set.
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"org_id", "human_user_id", "session_id", "agent_id", "agent_type", "chat_id",
                                            "app_id", "message_type", "message_id", "timestamp", "data"}));
  // A missing app id (nullopt in the identity) is written as JSON null, not left out.
  EXPECT_TRUE(a["app_id"].is_null());
  EXPECT_EQ(a["agent_type"], "claude_agent");
  // The id is "msg_" plus eight lowercase hex digits, and two calls give different ids.
  EXPECT_TRUE(std::regex_match(a["message_id"].get<std::string>(), std::regex("msg_[0-9a-f]{8}")));
  EXPECT_NE(a["message_id"], b["message_id"]);
  EXPECT_EQ(a["data"].dump(), R"({"context_info":{},"content":{}})");
}

}  // namespace
}  // namespace vq_core::agent_system
