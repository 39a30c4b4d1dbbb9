#pragma once
// Shared pieces of the client's tests: running a coroutine to completion on a
// small thread pool, callbacks built from lambdas, and the environment in
// which the real Claude Code program runs offline.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wrenlow/client.h"
#include "wrenlow/scripted_api.h"
#include "test_paths.h"

namespace wrenlow_test {

using namespace wrenlow;

// Runs `body` on an io_context served by two threads and gives its result;
// a body that does not finish within `limit` fails the test.
template <class F>
auto run_async(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto future = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  auto status = future.wait_for(limit);
  auto stop = [&] {
    work.reset();
    // Let detached clean-up (disconnects, exit watchers) finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io.stop();
    for (auto& t : threads) t.join();
  };
  if (status != std::future_status::ready) {
    stop();
    ADD_FAILURE() << "timed out";
    throw std::runtime_error("timed out");
  }
  stop();
  return future.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class LambdaPermission : public CanUseTool {
 public:
  using Fn = std::function<PermissionResult(const std::string&, const Json&, const ToolPermissionContext&)>;
  explicit LambdaPermission(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<PermissionResult> can_use_tool(const std::string& name, const Json& input,
                                                 const ToolPermissionContext& ctx) override {
    co_return fn_(name, input, ctx);
  }

 private:
  Fn fn_;
};

class LambdaHook : public HookCallback {
 public:
  using Fn = std::function<std::expected<HookJSONOutput, SdkError>(const HookInput&, const std::optional<std::string>&)>;
  explicit LambdaHook(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<std::expected<HookJSONOutput, SdkError>> execute(const HookInput& input,
                                                                   const std::optional<std::string>& id,
                                                                   const HookContext&) override {
    co_return fn_(input, id);
  }

 private:
  Fn fn_;
};

class LambdaTool : public SdkMcpToolHandler {
 public:
  using Fn = std::function<std::expected<SdkMcpToolResult, SdkError>(const Json&)>;
  explicit LambdaTool(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<std::expected<SdkMcpToolResult, SdkError>> call(Json args) override { co_return fn_(args); }

 private:
  Fn fn_;
};

// The installed Claude Code program of the test tree, or empty.
inline std::filesystem::path installed_claude_bin_dir() {
  auto dir = std::filesystem::path(VQ_SOURCE_DIR) / "tests/node_modules/.bin";
  std::error_code ec;
  return std::filesystem::exists(dir / "claude", ec) ? dir : std::filesystem::path();
}

// Skips the test where Claude Code is not installed; the test command
// installs it, so in CI a missing program is a failure, never a quiet skip.
#define VQ_REQUIRE_CLAUDE_PROGRAM()                                                                   \
  do {                                                                                                \
    if (!::wrenlow_test::ClaudeEnv::available()) {                                                    \
      const char* ci = std::getenv("CI");                                                             \
      if (ci && std::string_view(ci) == "true") FAIL() << "Claude Code is not installed in tests/node_modules"; \
      GTEST_SKIP() << "Claude Code is not installed in tests/node_modules (run scripts/setup.sh)";    \
    }                                                                                                 \
  } while (false)

// A fresh home, temporary and working folder, the scripted API, and the
// program first on PATH.
class ClaudeEnv {
 public:
  ClaudeEnv() {
    auto bin = installed_claude_bin_dir();
    if (!bin.empty()) {
      const char* path = std::getenv("PATH");
      env_.set("PATH", bin.string() + ":" + (path ? path : ""));
    }
    std::filesystem::create_directories(root_.path() / "home");
    std::filesystem::create_directories(root_.path() / "tmp");
    std::filesystem::create_directories(root_.path() / "work");
  }
  static bool available() { return !installed_claude_bin_dir().empty(); }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path work() const { return root_.path() / "work"; }
  ScriptedApi& api() { return api_; }

  ClaudeCodeOptions options() const {
    ClaudeCodeOptions o;
    o.cwd = work();
    o.env = {{"ANTHROPIC_BASE_URL", api_.base_url()},
             {"ANTHROPIC_API_KEY", "test-key"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
             {"DISABLE_TELEMETRY", "1"},
             {"DISABLE_AUTOUPDATER", "1"},
             {"CLAUDE_CODE_MAX_RETRIES", "1"},
             {"HOME", home().string()},
             {"TMPDIR", (root_.path() / "tmp").string()},
             {"IS_SANDBOX", "1"},
             {"ENABLE_TOOL_SEARCH", "false"}};
    return o;
  }

 private:
  vq_test::ScopedEnv env_;
  vq_test::TempDir root_;
  ScriptedApi api_;
};

// Reads messages until the turn's result; gives all of them.
inline asio::awaitable<std::vector<Message>> collect_turn(ClaudeClient& client) {
  std::vector<Message> out;
  auto stream = co_await client.receive_response();
  while (auto item = co_await stream.next()) {
    if (!*item) ADD_FAILURE() << item->error().display();
    else out.push_back(**item);
  }
  co_return out;
}

template <class T>
std::vector<T> of_kind(const std::vector<Message>& messages) {
  std::vector<T> out;
  for (const auto& m : messages)
    if (const auto* x = std::get_if<T>(&m)) out.push_back(*x);
  return out;
}

inline std::string assistant_text(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& a : of_kind<AssistantMessage>(messages))
    for (const auto& b : a.content)
      if (const auto* t = std::get_if<TextContent>(&b)) out += t->text;
  return out;
}

}  // namespace wrenlow_test
