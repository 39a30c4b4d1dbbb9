// One Claude Code agent turn through the client library alone, the way the
// server's Claude agent runs it (partial messages, file checkpoints with the
// prompt replayed, tool prompts over the control protocol), with no server
// around it. bench/claude_turn.mjs runs it beside the same turn through the
// HTTP API and SSE.
// Usage: claude_turn_client WORKSPACE PROMPT TURNS; the program and the
// Messages API come from the environment (PATH, ANTHROPIC_BASE_URL, HOME...).
// Prints one JSON line per turn: {"total_ms":…,"first_text_epoch_ms":…}.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wrenlow/client.h"

namespace {

namespace asio = boost::asio;
using namespace wrenlow;

class AllowAll final : public CanUseTool {
 public:
  asio::awaitable<PermissionResult> can_use_tool(const std::string&, const Json&, const ToolPermissionContext&) override {
    co_return PermissionResultAllow{};
  }
};

ClaudeCodeOptions turn_options(const std::string& workspace) {
  ClaudeCodeOptions options;
  options.model = "us.anthropic.claude-sonnet-4-5-20250929-v1:0";
  options.cwd = workspace;
  options.max_turns = 20;
  options.include_partial_messages = true;
  options.enable_file_checkpointing = true;
  options.extra_args["replay-user-messages"] = std::nullopt;
  options.permission_prompt_tool_name = "stdio";
  options.can_use_tool = std::make_shared<AllowAll>();
  return options;
}

bool is_text_delta(const Message& message) {
  const auto* event = std::get_if<StreamEvent>(&message);
  if (!event || !event->event.is_object()) return false;
  const Json& e = event->event;
  return e.value("type", "") == "content_block_delta" && e.contains("delta") && e["delta"].is_object() &&
         e["delta"].value("type", "") == "text_delta";
}

struct TurnFigures {
  bool succeeded = false;
  double total_ms = 0;
  double first_text_epoch_ms = 0;
};

asio::awaitable<void> one_turn(ClaudeCodeOptions options, std::string prompt, TurnFigures& out) {
  const auto started = std::chrono::steady_clock::now();
  ClaudeClient client(std::move(options), co_await asio::this_coro::executor);
  std::optional<std::string> first = std::move(prompt);
  auto connected = co_await client.connect(std::move(first));
  if (connected) {
    auto stream = co_await client.receive_messages();
    for (;;) {
      auto item = co_await stream.next();
      if (!item || !*item) break;
      if (out.first_text_epoch_ms == 0 && is_text_delta(**item))
        out.first_text_epoch_ms =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      if (const auto* result = std::get_if<ResultMessage>(&**item)) {
        out.succeeded = !result->is_error;
        break;
      }
    }
  }
  co_await client.disconnect();
  out.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORKSPACE PROMPT TURNS\n", argv[0]);
    return 2;
  }
  const std::string workspace = argv[1], prompt = argv[2];
  const int turns = std::atoi(argv[3]);
  for (int i = 0; i < turns; ++i) {
    TurnFigures figures;
    asio::io_context io;
    asio::co_spawn(io, one_turn(turn_options(workspace), prompt, figures), asio::detached);
    io.run();
    if (!figures.succeeded) {
      std::fprintf(stderr, "turn %d did not succeed\n", i);
      return 1;
    }
    std::printf("{\"total_ms\":%.3f,\"first_text_epoch_ms\":%.3f}\n", figures.total_ms, figures.first_text_epoch_ms);
    std::fflush(stdout);
  }
  return 0;
}
