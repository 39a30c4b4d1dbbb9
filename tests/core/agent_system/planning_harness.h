/*
 * Builds a planning agent system against a scripted model gateway, a real project directory and a
 * SQLite store, plus helpers to script replies and observe results. The Harness constructor
 * prepares the environment, writes a.txt and registers models m1 and m2 under a provider "gw" that
 * talks to the gateway. start first runs prepare, which builds tools, prompter, planner and a
 * conversation memory, then creates and starts an AutoSystem whose output callback appends to a
 * fresh Output. The conversation service is opened on the first prepare and kept, so successive
 * starts on kChat share one history, while each start replaces output. pause and eventually wait
 * on the calling coroutine's executor, and rows reads stored messages straight from the database.
 */
#pragma once
// A planning agent wired the way an agent request wires it: the coding tool
// set over a real temporary project, the coding prompter, the planner over
// the scripted gateway on 127.0.0.1, and a SQLite conversation store.
#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents/coding/prompter.h"
#include "agents/coding/tools.h"
#include "core/agent_system/planning_agent.h"
#include "core/conversation/service.h"
#include "core/llm/providers/proxy/proxy_provider.h"
#include "support/config_document.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

namespace vq_core::agent_system::testing {

namespace asio = boost::asio;

// One answer of the model in JSON mode, streamed.
inline vq_test::GatewayReply answer(const Json& decision, std::string_view model = "m1") {
  // The decision is serialized to JSON text and streamed as a single content delta tagged with
  // model.
  return vq_test::GatewayReply::sse({vq_test::content_delta(decision.dump(), model)});
}
inline vq_test::GatewayReply raw_answer(std::string_view text, std::string_view model = "m1") {
  // Sends the text unchanged, for replies the planner is meant to fail to parse.
  return vq_test::GatewayReply::sse({vq_test::content_delta(text, model)});
}
inline Json decision(std::string display, Json calls = Json::array()) {
  // Only display_to_user and tool_calls vary. Reasoning and confidence are fixed, and a decision
  // without calls gets an empty array.
  return Json{{"display_to_user", std::move(display)}, {"reasoning", "r"}, {"confidence", 0.9},
              {"tool_calls", std::move(calls)}};
}
inline Json call(std::string tool, Json parameters) {
  return Json{{"tool_name", std::move(tool)}, {"parameters", std::move(parameters)}};
}

// The "update_type" of a status update as the user received it; empty for other messages.
inline std::string update_type(const Json& v) {
  // Each level falls back to an empty object or an empty string. For
  // {"data":{"context_info":{"update_type":"heartbeat"}}} the result is "heartbeat"; for a message
  // without context_info it is "".
  const Json data = v.value("data", Json::object());
  if (!data.is_object()) return {};
  const Json context = data.value("context_info", Json::object());
  return context.is_object() ? context.value("update_type", "") : std::string();
}

// What reached the user, in order.
struct Output {
  // Guards values: the output callback appends to it while tests read it through taken and count.
  std::mutex mutex;
  std::vector<Json> values;
  // Awaited on each value as it is delivered (on the system's strand), for a
  // test that acts at a chosen point of the turn.
  std::function<asio::awaitable<void>(const Json&)> on_value;
  // Returns a copy, so callers can iterate without holding the lock.
  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return values;
  }
  // An empty update matches any message of the given type. count("status_update",
  // "end_conversation") counts only that update.
  std::size_t count(const std::string& type, const std::string& update = "") {
    std::size_t n = 0;
    for (const auto& v : taken())
      if (v.value("message_type", "") == type &&
          (update.empty() || update_type(v) == update))
        ++n;
    return n;
  }
};

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // Waits on a timer of the current coroutine's executor, so other work on that executor keeps
  // running during the pause.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until `done` holds, checking every 10 ms; false after `limit`.
inline asio::awaitable<bool> eventually(std::function<bool()> done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // done is checked before the deadline, so a condition that already holds returns true at once.
  // The last check can come up to one 10 ms step after the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause(std::chrono::milliseconds(10));
  }
  co_return true;
}

struct Row {
  std::string message_type, role, content;
};

class Harness {
 public:
  // Every start uses this chat id, which is how a later request finds the rows of an earlier one.
  static constexpr const char* kChat = "chat-1";

  Harness()
      : config_doc_("agent_delegator:\n  api_base_url: \"\"\n  api_key: \"\"\n") {
    // Clears these variables so values from the surrounding environment do not reach the code
    // under test.
    env_.unset("DEFAULT_LLM_MODEL").unset("TAVILY_API_KEY").unset("BAIDU_QIANFAN_API_KEY").unset("VELQUIN_LOCAL_MODE");
    env_.set("LLM_DEBUG_LEVEL", "OFF");
    std::filesystem::create_directories(project());
    // The tests read, edit and cat exactly this text.
    std::ofstream(project() / "a.txt") << "hello world\n";
    llm::config::LLMConfig config;
    // m1 is listed before m2; the fallback test depends on that order.
    for (const char* name : {"m1", "m2"}) {
      llm::config::LLMModelConfig model;
      model.model_name = name;
      config.providers["gw"].model_list.push_back(model);
    }
    llm_ = llm::LLMRegistry::empty(config);
    // The provider's base URL is the scripted gateway's. It is registered under "gw", the provider
    // name the model list uses.
    auto provider = std::make_shared<llm::providers::proxy::LiteLLMProxyProvider>("sk", gateway.base_url());
    provider->set_dump_dir(dir_.path() / "dumps");
    provider->set_prompt_dump(false);
    llm_->register_provider("gw", provider);
  }

  std::filesystem::path project() const { return dir_.path() / "ws" / "project"; }
  std::string database() const { return (dir_.path() / "conversations.db").string(); }

  // Tools, prompter, planner and store, made once per agent request.
  asio::awaitable<void> prepare(std::string session_id) {
    auto request = std::make_shared<vq_agent_coding::tools::CodingToolRequest>();
    request->agent_id = "agent-1";
    request->human_user_id = "u1";
    request->workspace = project();
    request->session_id = session_id;
    auto registering = vq_agent_coding::tools::register_coding_tools(request);
    auto tools = co_await std::move(registering);
    tools_ = std::make_shared<tools::ToolRegistry>(tools.value());
    auto client = std::make_shared<planners::AgentClientConfig>();
    client->agent_id = "agent-1";
    client->agent_type = "coding_agent";
    auto prompter = std::make_shared<vq_agent_coding::prompter::CodingAgentPrompter>(
        project().string(), vq_agent_coding::prompter::CodingPrompterSettings{}, client, *tools_, llm_);
    llm::PromptLoggerSettings log;
    log.level = llm::PromptLogLevel::Off;
    log.log_dir = dir_.path() / "prompts";
    planner_ = std::make_shared<planners::LLMBasedPlanner>(llm_, prompter, std::make_shared<llm::PromptLogger>(log),
                                                           false, project().string());
    // Opened only on the first prepare and then reused, so a later start reads what an earlier one
    // wrote.
    if (!service_) {
      auto opening = conversation::ConversationService::create("sqlite://" + database());
      auto opened = co_await std::move(opening);
      service_ = opened.value();
    }
    // A fresh memory is made for each start over the shared service, identified below by the new
    // session id.
    memory_ = std::make_shared<conversation::ConversationMemory>(kChat, 50, service_);
    conversation::MemoryIdentity identity;
    identity.app_id = "app-1";
    identity.session_id = std::move(session_id);
    identity.mode = "agent";
    identity.agent_id = "agent-1";
    identity.human_user_id = "u1";
    memory_->set_identity(identity);
  }

  // A started agent system for one request.
  asio::awaitable<std::shared_ptr<AutoSystem>> start(std::string session_id,
                                                     std::function<void(AgentEntityConfig&)> adjust = {}) {
    co_await prepare(session_id);
    // Each start gets a fresh Output, so the values of an earlier system can no longer be reached
    // through h.output once start runs again.
    output = std::make_shared<Output>();
    AgentEntityParts parts;
    parts.config.chat_id = kChat;
    parts.config.agent_name = "Coder";
    if (adjust) adjust(parts.config);
    parts.memory = memory_;
    auto setup = make_planning_agent(std::move(parts), {planner_, tools_, llm_});
    // Captures the Output's shared_ptr, not the harness, so the callback writes to the Output of
    // its own start even after output is replaced.
    auto out = output;
    OutputCallback callback = [out](Json value) -> asio::awaitable<void> {
      {
        std::lock_guard lock(out->mutex);
        out->values.push_back(value);
      }
      // on_value runs after the lock is released, so a hook may call taken or count without
      // deadlocking on the mutex.
      if (out->on_value) co_await out->on_value(value);
    };
    auto ex = co_await asio::this_coro::executor;
    auto system = AutoSystem::create(ex, {"agent-1", "coding_agent", "TovrinAgent"}, std::move(callback), std::move(setup));
    auto started = co_await system->start();
    EXPECT_TRUE(started);
    co_return system;
  }

  static Json request(std::string text, Json context = Json::object()) {
    // For request("hi") this gives {"data":{"content":{"text":"hi"},"context_info":{}}}. context
    // carries fields such as session_id or agent_config.
    return Json{{"data", {{"content", {{"text", std::move(text)}}}, {"context_info", std::move(context)}}}};
  }

  // The chat's stored rows, oldest first.
  std::vector<Row> rows() const {
    // Opens a new connection on each call, so rows reflects commits made by any connection.
    // Ordering by sequence_number gives storage order.
    SQLite::Database db(database());
    SQLite::Statement q(db,
                        "SELECT message_type, role, content FROM conversation_messages WHERE chat_id = ? "
                        "ORDER BY sequence_number");
    q.bind(1, kChat);
    std::vector<Row> out;
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    return out;
  }

  const std::shared_ptr<conversation::ConversationMemory>& memory() const { return memory_; }

  vq_test::ScriptedGateway gateway;
  std::shared_ptr<Output> output;

 private:
  vq_test::TempDir dir_;
  vq_test::ScopedEnv env_;
  vq_test::ScopedConfigDocument config_doc_;
  std::shared_ptr<llm::LLMRegistry> llm_;
  std::shared_ptr<tools::ToolRegistry> tools_;
  std::shared_ptr<planners::LLMBasedPlanner> planner_;
  std::shared_ptr<conversation::ConversationService> service_;
  std::shared_ptr<conversation::ConversationMemory> memory_;
};

}  // namespace vq_core::agent_system::testing
