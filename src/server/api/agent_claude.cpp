// The Claude Code engine behind the agent request path: its agent (with the
// system prompt and the chat's session to resume), the rewind of a chat's
// later turns, and the record of every completed turn, all on the process's
// one Claude session store.
#include "core/agent_system/claude_agent_loop.h"
#include "core/claude_session_store/rewind_service.h"
#include "core/planners/prompter.h"
#include "infra/log/log.h"
#include "server/api/agent_engines.h"

namespace vq_server::api::agent_sse {
namespace {

namespace asio = boost::asio;
namespace store = vq_core::claude_session_store;
using Json = nlohmann::ordered_json;
constexpr const char* kTarget = "vq_server::api::agent_sse";

// Flattens the request config into the JSON the Claude loop is built with. A missing chat id
// becomes "", and app_id and preferred_llm_model are left out when unset. Every `additional`
// entry, including the system_prompt and resume that assemble adds, lands under "metadata".
Json loop_config(const vq_core::planners::AgentClientConfig& c) {
  Json config = Json::object();
  config["org_id"] = c.org_id;
  config["human_user_id"] = c.human_user_id;
  config["session_id"] = c.session_id;
  config["agent_id"] = c.agent_id;
  config["chat_id"] = c.chat_id.value_or("");
  if (c.app_id) config["app_id"] = *c.app_id;
  if (c.preferred_model) config["preferred_llm_model"] = *c.preferred_model;
  config["workspace"] = c.workspace.string();
  config["max_turns"] = c.max_turns;
  config["enable_thinking"] = c.enable_thinking;
  config["thinking_budget"] = c.thinking_budget;
  Json metadata = Json::object();
  for (const auto& [key, value] : c.additional) metadata[key] = value;
  config["metadata"] = std::move(metadata);
  return config;
}

// The checkpoint a turn's prompt got, kept until the turn's record is pushed.
asio::awaitable<void> keep_checkpoint(const vq_core::agent_system::claude_message_adapter::SessionIdentity& id,
                                      std::string uuid) {
  // Failures here are only logged and never reach the turn.
  auto sessions = co_await store::ClaudeSessionService::shared();
  if (!sessions) {
    VQ_WARN(kTarget, "Failed to keep Claude checkpoint for chat_id={}: {}", id.chat_id, sessions.error().display());
    co_return;
  }
  // Keyed by chat and client session, the same pair push_session_record reads back with
  // get_checkpoint.
  auto kept = co_await sessions->store()->set_checkpoint(id.chat_id, id.session_id, std::move(uuid));
  if (!kept) VQ_WARN(kTarget, "Failed to keep Claude checkpoint for chat_id={}: {}", id.chat_id, kept.error().display());
}

asio::awaitable<std::expected<vq_core::agent_system::ClaudeAgentSetup, std::string>> assemble(ClaudeAssembly& a) {
  // Copied because build_system_prompt takes the list by value; the assembly keeps its own.
  auto tools = a.tool_names;
  const std::string prompt = co_await a.prompter->build_system_prompt(std::move(tools), "default");
  // Must come before loop_config below, which copies `additional` into the loop's metadata.
  a.config.additional["system_prompt"] = prompt;
  if (a.config.chat_id) {
    const std::string chat = *a.config.chat_id;
    auto sessions = co_await store::ClaudeSessionService::shared();
    // Starts as an error only because the expected needs some value; both branches below replace
    // it.
    std::expected<std::optional<std::string>, store::StoreError> found = std::unexpected(store::StoreError{});
    if (sessions) {
      found = co_await sessions->get_session(chat);
    } else {
      found = std::unexpected(sessions.error());
    }
    // A failed lookup is logged, and the turn starts without "resume", as a chat with no session
    // does.
    if (!found) {
      VQ_WARN(kTarget, "Claude session lookup failed: {}", found.error().display());
    } else if (*found) {
      a.config.additional["resume"] = **found;
      VQ_INFO(kTarget, "Claude resume from chat_id: {}", chat);
    } else {
      VQ_INFO(kTarget, "Claude fresh conversation (no session chain): {}", chat);
    }
  }
  vq_core::agent_system::ClaudeAgentDeps deps;
  // Hands keep_checkpoint to the loop as its record_checkpoint hook.
  deps.record_checkpoint = keep_checkpoint;
  co_return vq_core::agent_system::ClaudeAgentSetup{loop_config(a.config),
                                                   vq_core::agent_system::make_claude_agent_loop(std::move(deps))};
}

asio::awaitable<ClaudeRollbackOutcome> rollback(ClaudeRollbackRequest request) {
  ClaudeRollbackOutcome outcome;
  auto sessions = co_await store::ClaudeSessionService::shared();
  // Errors that stop the rollback from running go to `error`; a rewind that runs but fails reports
  // through success and failure.
  if (!sessions) {
    outcome.error = sessions.error().message;
    co_return outcome;
  }
  // The rewinder is bound to this coroutine's executor.
  store::RewindService rewind(*sessions, store::claude_code_rewinder(co_await asio::this_coro::executor));
  auto rewound = co_await rewind.rewind_before_session(request.chat_id, request.target_session, request.workspace);
  if (!rewound) {
    outcome.error = rewound.error().message;
    co_return outcome;
  }
  outcome.success = rewound->success;
  outcome.failure = rewound->error;
  outcome.files_restored = rewound->files_restored;
  co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> push_session_record(ClaudeTurnRecord turn) {
  auto sessions = co_await store::ClaudeSessionService::shared();
  // A missing store fails the push outright, unlike keep_checkpoint, which only logs.
  if (!sessions) co_return std::unexpected(sessions.error().message);
  // The checkpoint the turn reported goes into its record, so a rewind of
  // the turn finds it there.
  auto checkpoint = co_await sessions->get_checkpoint(turn.chat_id, turn.client_session_id);
  // A failed checkpoint lookup is treated like no checkpoint, so the record is still pushed.
  store::SessionRecord record{std::move(turn.claude_session_id), turn.client_session_id,
                              checkpoint ? *checkpoint : std::nullopt, std::nullopt};
  auto pushed = co_await sessions->push_session_record(turn.chat_id, std::move(record), turn.org_id,
                                                       turn.human_user_id, turn.app_id);
  if (!pushed) co_return std::unexpected(pushed.error().message);
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Bundles the three coroutines in the shape register_claude_engine takes.
ClaudeEngine claude_code_engine() { return ClaudeEngine{assemble, rollback, push_session_record}; }

}  // namespace vq_server::api::agent_sse
