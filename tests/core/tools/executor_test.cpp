/*
 * Exercises ToolRegistry, ToolExecutor, truncate_middle and ExecutionTask through small fake
 * tools. FakeTool lets each test replace its name, enablement, validation and body, and it counts
 * runs so refusals can be shown never to reach execute. The synchronous tests drive execute with
 * call id "call-1" through run_async. They read back registry order, stats, stored results,
 * operation flags and shortened output. The later tests spawn tasks on an io_context, some with
 * several loop threads, to check abort and waiting across threads.
 */
#include "core/tools/executor.h"

#include "support/run_async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

using namespace vq_core::tools;
namespace asio = boost::asio;

namespace {

// A tool whose behaviour each test sets.
class FakeTool : public Tool {
 public:
  std::string tool_name = "t";
  bool enabled = true;
  // The default accepts anything, so the "q" required by parameters() is enforced only where a
  // test replaces this.
  std::function<bool(const Json&)> validator = [](const Json&) { return true; };
  std::function<ToolOutcome(const Json&)> body = [](const Json&) {
    // The body returns its own call id, "own-id", which differs from the id the tests pass in.
    return ToolResult::make_success("own-id", Json{{"ok", true}});
  };
  // Mutable because execute is const. It counts how often the executor actually ran the body.
  mutable int runs = 0;

  std::string name() const override { return tool_name; }
  std::string description() const override { return "desc of " + tool_name; }
  Json parameters() const override {
    return Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  }
  bool validate(const Json& p) const override { return validator(p); }
  bool is_enabled() const override { return enabled; }
  asio::awaitable<ToolOutcome> execute(Json p, CancelFlag) const override {
    ++runs;
    co_return body(p);
  }
};

std::shared_ptr<FakeTool> fake(const std::string& name) {
  auto t = std::make_shared<FakeTool>();
  t->tool_name = name;
  return t;
}

ToolResult run(const ToolExecutor& ex, const std::string& tool, Json params = Json::object()) {
  // Every call uses the id "call-1", so stored results are looked up under that id.
  return vq_test::run_async(ex.execute("call-1", tool, std::move(params)));
}

}  // namespace

TEST(ToolRegistry, ReplaceKeepsPositionAndStats) {
  ToolRegistry reg;
  auto a = fake("a"), b = fake("b"), a2 = fake("a");
  reg.register_tool(a);
  reg.register_tool(b);
  auto r = ToolResult::make_success("", 1);
  r.execution_time = 2.0;
  reg.update_stats("a", r);
  // Registering "a" again must keep it in first place and keep its one recorded use.
  reg.register_tool(a2);
  EXPECT_EQ(reg.list_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reg.get("a"), a2);
  EXPECT_EQ(reg.get("A"), nullptr);
  EXPECT_EQ(reg.stats("a")->usage_count, 1u);
  auto bad = ToolResult::make_error("", "x");
  bad.execution_time = 4.0;
  // A 2.0 s success and a 4.0 s failure give a success_rate of 1/2 and an average time of (2 + 4)
  // / 2 = 3.0, so failed runs count toward the average.
  reg.update_stats("a", bad);
  EXPECT_DOUBLE_EQ(reg.stats("a")->success_rate, 0.5);
  EXPECT_DOUBLE_EQ(reg.stats("a")->average_execution_time, 3.0);
  // No stats are created for an unregistered name.
  reg.update_stats("nope", bad);
  EXPECT_FALSE(reg.stats("nope"));
}

TEST(ToolRegistry, DefinitionsFollowTableOrderAndSkipDisabled) {
  ToolRegistry reg;
  auto c = fake("c");
  c->enabled = false;
  reg.register_tool(fake("a"));
  reg.register_tool(fake("b"));
  reg.register_tool(c);
  auto names = [](const std::vector<ToolDefinition>& d) {
    std::vector<std::string> n;
    for (auto& x : d) n.push_back(x.name);
    return n;
  };
  EXPECT_EQ(names(reg.get_definitions()), (std::vector<std::string>{"a", "b"}));
  // The filter chooses tools, but the output keeps registration order: a, b.
  EXPECT_EQ(names(reg.get_definitions({"b", "a"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(reg.get_definitions({"zz"}).empty());
  // The guide ignores is_enabled and follows the caller's order.
  auto guide = build_tools_section(reg, {"c", "zz", "a"});
  EXPECT_LT(guide.find("- c: desc of c"), guide.find("- a: desc of a"));
  // Names that match no tool give the same text as an empty guide.
  EXPECT_EQ(build_tools_section(reg, {"zz"}), format_tool_usage_guide({}));
}

TEST(ToolExecutor, RefusalsAreStoredAndNeverRunTheTool) {
  ToolRegistry reg;
  auto off = fake("off");
  off->enabled = false;
  auto picky = fake("picky");
  picky->validator = [](const Json& p) { return p.contains("q"); };
  reg.register_tool(off);
  reg.register_tool(picky);
  ToolExecutor ex(reg);

  auto missing = run(ex, "x");
  EXPECT_EQ(*missing.error, "Tool 'x' not found in registry");
  EXPECT_EQ(*missing.display_to_user, "[x] Tool not found");
  EXPECT_EQ(missing.execution_time, 0.0);
  EXPECT_EQ(ex.stored_result("call-1")->error, missing.error);

  auto disabled = run(ex, "off");
  EXPECT_EQ(*disabled.error, "Tool off is disabled");
  EXPECT_EQ(*disabled.display_to_user, "[off] Tool is disabled");

  // The validator rejects params without q, so the error comes from usage_error for those params
  // and execute is never called.
  auto refused = run(ex, "picky", Json{{"z", 1}});
  EXPECT_EQ(*refused.error, picky->usage_error(Json{{"z", 1}}));
  EXPECT_EQ(*refused.display_to_user, "[picky] " + *refused.error);
  EXPECT_EQ(picky->runs, 0);

  // With the flag already set, even valid params give the cancelled-before-start result, and the
  // body still does not run.
  ex.cancel_flag()->store(true);
  auto cancelled = run(ex, "picky", Json{{"q", 1}});
  EXPECT_EQ(*cancelled.error, "Execution cancelled before start");
  EXPECT_EQ(cancelled.metadata, (Json{{"cancelled", true}}));
  EXPECT_EQ(picky->runs, 0);
  EXPECT_EQ(ex.get_operation_summary().at("fs_write"), false);
}

TEST(ToolExecutor, ToolErrorsBecomeFailedResultsWithCutDisplay) {
  ToolRegistry reg;
  auto t = fake("t");
  t->body = [](const Json&) { return std::unexpected(ToolError{"boom"}); };
  reg.register_tool(t);
  auto w = fake("write_file");
  std::string long_msg(80, 'x');  // "Execution failed: " makes it 98 bytes
  w->body = [&](const Json&) { return std::unexpected(ToolError{long_msg}); };
  reg.register_tool(w);
  ToolExecutor ex(reg);

  auto r = run(ex, "t");
  EXPECT_EQ(*r.error, "Execution failed: boom");
  EXPECT_EQ(*r.display_to_user, "[t] Execution failed: boom");
  // A ToolError leaves the tool's usage_count at zero, unlike a returned error record below.
  EXPECT_EQ(reg.stats("t")->usage_count, 0u);

  auto l = run(ex, "write_file");
  const std::string msg = "Execution failed: " + long_msg;
  // The 98-byte message is cut to its first 77 bytes plus "...", which makes 80 bytes after the
  // tool prefix.
  EXPECT_EQ(*l.display_to_user, "[write_file] " + msg.substr(0, 77) + "...");
  // A failing execute records no flag.
  EXPECT_FALSE(ex.get_operation_summary().at("fs_write"));
}

TEST(ToolExecutor, ReturnedRecordsGetIdTimeStatsAndFlags) {
  ToolRegistry reg;
  auto w = fake("write_file");
  w->body = [](const Json&) {
    auto r = ToolResult::make_error("tool-id", "nope");
    // The tool claims id "tool-id" and 99 s. The executor replaces both with the call id it was
    // given and its own measured time.
    r.execution_time = 99;
    return r;
  };
  reg.register_tool(w);
  ToolExecutor ex(reg);
  auto r = run(ex, "write_file");
  EXPECT_EQ(r.call_id, "call-1");
  EXPECT_LT(r.execution_time, 99);
  // A returned error record still counts as a use, and write_file sets fs_write even though the
  // record failed.
  EXPECT_EQ(reg.stats("write_file")->usage_count, 1u);
  auto flags = ex.get_operation_summary();
  EXPECT_TRUE(flags.at("fs_write"));
  EXPECT_FALSE(flags.at("cmd_exec"));
  EXPECT_EQ(flags.size(), 5u);
}

TEST(ToolExecutor, OnlyTerminalOutputIsShortened) {
  struct Case {
    std::string tool;
    Json result;
    std::function<void(const ToolResult&)> check;
  };
  const std::string big(1500, 'a');
  // Only run_terminal_cmd's stdout is cut. The 5000-byte array still comes back as an array,
  // although its dump is over 3000 bytes, unlike the object case below.
  const Case cases[] = {
      {"run_terminal_cmd", Json{{"stdout", big}, {"exit_code", 0}},
       [](const ToolResult& r) {
         const auto& s = (*r.result)["stdout"].get_ref<const std::string&>();
         // 1500 bytes of stdout become 485 + a 30-byte marker + 485 = 1000 bytes.
         EXPECT_EQ(s, std::string(485, 'a') + "... [TRUNCATED: 500 chars] ..." + std::string(485, 'a'));
       }},
      {"other", Json{{"stdout", big}},
       [&](const ToolResult& r) { EXPECT_EQ((*r.result)["stdout"], big); }},
      {"run_terminal_cmd", Json::array({std::string(5000, 'c')}),
       [](const ToolResult& r) { EXPECT_TRUE(r.result->is_array()); }},
  };
  for (const auto& c : cases) {
    ToolRegistry reg;
    auto t = fake(c.tool);
    t->body = [&](const Json&) { return ToolResult::make_success("", c.result); };
    reg.register_tool(t);
    c.check(run(ToolExecutor(reg), c.tool));
  }
  // {"out":"<text>"} is 10 bytes plus the text: 3000 bytes stay, 3001 become a cut JSON text.
  for (std::size_t len : {2990u, 2991u}) {
    ToolRegistry reg;
    auto t = fake("run_terminal_cmd");
    Json data = Json{{"out", std::string(len, 'z')}};
    t->body = [&](const Json&) { return ToolResult::make_success("", data); };
    reg.register_tool(t);
    auto r = run(ToolExecutor(reg), "run_terminal_cmd");
    if (len == 2990) {
      EXPECT_EQ(*r.result, data);
    } else {
      ASSERT_TRUE(r.result->is_string());
      EXPECT_LE(r.result->get<std::string>().size(), 3000u);
      EXPECT_TRUE(r.result->get<std::string>().starts_with("{\"out\":\"zzz"));
    }
  }
}

TEST(TruncateMiddle, Cases) {
  // The limit is an upper bound: here the result is one byte short of it.
  EXPECT_EQ(truncate_middle(std::string(2000, 'a'), 1000).size(), 999u);
  // A 20-byte limit is shorter than the 28-byte marker itself, so the result is just the marker
  // with the total length.
  EXPECT_EQ(truncate_middle(std::string(100, 'a'), 20), "[TRUNCATED: 100 chars total]");
  EXPECT_EQ(truncate_middle("short", 20), "short");
  // Multi-byte text is never split.
  std::string cjk;
  // 500 three-byte characters make 1500 bytes, which must be cut to fit 1000.
  for (int i = 0; i < 500; ++i) cjk += "\u4e2d";
  auto cut = truncate_middle(cjk, 1000);
  EXPECT_LE(cut.size(), 1000u);
  EXPECT_EQ(cut.find("\u4e2d... [TRUNCATED"), cut.find("... [TRUNCATED") - 3);
  EXPECT_TRUE(cut.ends_with("\u4e2d"));
  // Once the 30-byte marker is taken away, the kept bytes divide by 3, so only whole characters
  // remain.
  EXPECT_EQ((cut.size() - std::string("... [TRUNCATED: 500 chars] ...").size()) % 3, 0u);
}

TEST(ToolExecutor, SpawnedTaskReportsItsResult) {
  ToolRegistry reg;
  reg.register_tool(fake("t"));
  ToolExecutor ex(reg);
  asio::io_context io;
  auto task = ex.spawn(io.get_executor(), "c9", "t", Json::object());
  // The task counts as active as soon as it is spawned, before the io_context runs it.
  EXPECT_EQ(ex.active_executions().size(), 1u);
  io.run();
  EXPECT_TRUE(task->is_finished());
  EXPECT_EQ(task->result()->call_id, "c9");
  // Finishing does not remove the task from the active set; remove_active does.
  ex.remove_active("c9");
  EXPECT_TRUE(ex.active_executions().empty());
}

namespace {

// A tool that waits until its task is cancelled.
class WaitingTool : public FakeTool {
 public:
  asio::awaitable<ToolOutcome> execute(Json, CancelFlag) const override {
    // The one-hour timer does not end during a test, so a task that settles here was aborted.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return ToolResult::make_success("own-id", Json{{"waited", true}});
  }
};

}  // namespace

TEST(ToolExecutor, TasksAbortedFromOtherThreadsEndWithoutAResult) {
  asio::io_context io;  // outlives the tasks, which run on strands of it
  ToolRegistry reg;
  reg.register_tool(std::make_shared<WaitingTool>());
  ToolExecutor ex(reg);
  auto guard = asio::make_work_guard(io);
  std::vector<std::jthread> loop;
  for (int i = 0; i < 4; ++i) loop.emplace_back([&] { io.run(); });

  constexpr int kTasks = 64;
  std::vector<std::shared_ptr<ExecutionTask>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(ex.spawn(io.get_executor(), "c" + std::to_string(i), "t", Json::object()));
  {
    // Aborts race the tasks' start on the loop threads, from threads of their own.
    std::vector<std::jthread> aborters;
    // Each aborter thread takes every fourth task starting at a, so each task is aborted exactly
    // once. The jthreads join at the closing brace.
    for (int a = 0; a < 4; ++a)
      aborters.emplace_back([&, a] {
        for (int i = a; i < kTasks; i += 4) tasks[i]->abort();
      });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s, so a task that never settles fails the checks below and does
  // not hang the test.
  while (std::ranges::any_of(tasks, [](auto& t) { return !t->is_finished(); }) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& t : tasks) {
    EXPECT_TRUE(t->is_finished());
    // An aborted task ends with no result, whether the abort came before or after it started.
    EXPECT_FALSE(t->result());
  }
  // Dropping the guard and stopping io lets the loop threads return, so their jthreads can join on
  // destruction.
  guard.reset();
  io.stop();
}

namespace {

enum class Settle { Finish, DropFromThread, CancelWaiter };

// Waits for a spawned task on the strand it runs on, as a batch does, and
// tells how the wait ended.
std::string wait_outcome(Settle how) {
  asio::io_context io;
  ToolRegistry reg;
  auto quick = fake("quick");
  reg.register_tool(quick);
  reg.register_tool(std::make_shared<WaitingTool>());
  ToolExecutor ex(reg);
  auto guard = asio::make_work_guard(io);
  std::vector<std::jthread> loop;
  // Two loop threads run the io_context while this thread waits on the future below.
  for (int i = 0; i < 2; ++i) loop.emplace_back([&] { io.run(); });
  asio::cancellation_signal cancel;
  std::jthread dropper;
  std::promise<std::string> outcome;
  auto strand = asio::make_strand(io);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // Finish uses the quick fake, which returns at once. The other two cases use WaitingTool,
        // which is still waiting when the call is dropped or the waiter is cancelled.
        auto task = ex.spawn(co_await asio::this_coro::executor, "c1", how == Settle::Finish ? "quick" : "t",
                             Json::object());
        if (how == Settle::DropFromThread) dropper = std::jthread([&] { ex.remove_active("c1"); });
        // The coroutine holds the strand at this point, so the posted emit runs only after the
        // coroutine suspends in wait_settled. The terminal cancellation then reaches that wait.
        if (how == Settle::CancelWaiter) asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
        std::string seen;
        try {
          co_await task->wait_settled();
          // Waking with the task unfinished means it was dropped from the active set, not
          // completed.
          seen = task->is_finished() ? "finished" : "dropped";
        } catch (const boost::system::system_error& e) {
          seen = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
        }
        // Aborting the still-waiting tool ends its hour-long wait, so the loop threads can run out
        // of work.
        if (!task->is_finished()) task->abort();
        outcome.set_value(seen);
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  auto future = outcome.get_future();
  // A wait that never ends reports "hung" after 10 s and does not block forever.
  std::string seen = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : "hung";
  guard.reset();
  return seen;
}

}  // namespace

// The batch waiting for its call is resumed when the call ends, when the
// cancel path lets go of the call from another thread while it still runs,
// and when the batch itself is cancelled.
TEST(ExecutionTask, WaitEndsWhenTheTaskSettlesOrTheWaiterIsCancelled) {
  EXPECT_EQ(wait_outcome(Settle::Finish), "finished");
  EXPECT_EQ(wait_outcome(Settle::DropFromThread), "dropped");
  EXPECT_EQ(wait_outcome(Settle::CancelWaiter), "cancelled");
}
