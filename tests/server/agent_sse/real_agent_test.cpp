// An agent request through the server's own planning agent and coding
// prompter, with the model on a scripted gateway and the agent profile
// templates on an HTTPS file server, both on 127.0.0.1: what the request's
// agent settings change in the turn the client reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "agents/coding/profile_downloads.h"
#include "core/llm/providers/proxy/proxy_provider.h"
#include "core/llm/registry.h"
#include "infra/json/json.h"
#include "server/api/agent_sessions.h"
#include "server/api/agent_sse.h"
#include "support/config_document.h"
#include "support/https_file_server.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq_infra::json::Json;
namespace sse = vq_server::api::agent_sse;
namespace fs = std::filesystem;

constexpr const char* kTemplates = "/velquin/prompts/coding_agent/";

// A streamed answer: a text, then one tool call when `tool` is given.
vq_test::GatewayReply answer(const std::string& text, const Json& tool = Json()) {
  std::vector<std::string> payloads = {vq_test::content_delta(text, "m1")};
  if (!tool.is_null()) {
    Json call = {{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", tool}};
    Json choice = {{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}, {"finish_reason", "tool_calls"}};
    Json chunk = {{"choices", Json::array({choice})}};
    payloads.push_back(chunk.dump());
  }
  return vq_test::GatewayReply::sse(payloads);
}

struct RealAgent {
  vq_test::TempDir dir;
  vq_test::ScopedEnv env;
  vq_test::ScopedConfigDocument config_doc{"agent_delegator:\n  api_base_url: \"\"\n  api_key: \"\"\n"};
  vq_test::ScopedCwd cwd{dir.path()};  // the prompt log's folder lands here
  vq_test::ScriptedGateway gateway;
  vq_test::HttpsFileServer templates{{{std::string(kTemplates) + "SOUL.md", {200, "Soul from the template store", ""}}}};
  asio::io_context agents;
  asio::executor_work_guard<asio::io_context::executor_type> work{agents.get_executor()};
  std::jthread runner{[this] { agents.run(); }};
  std::shared_ptr<sse::AgentRouteState> state;
  std::optional<vq_test::TestServer> server;

  RealAgent() {
    env.unset("DEFAULT_LLM_MODEL").unset("VELQUIN_LOCAL_MODE").unset("PROMPT_RECORDS_DIR").unset("OBJECT_STORAGE_CDN_URL");
    env.set("LLM_DEBUG_LEVEL", "OFF")
        .set("OBJECT_STORAGE_PUBLIC_URL", templates.base_url())
        .set("SSL_CERT_FILE", templates.ca_file());
    fs::create_directories(project());
    std::ofstream(project() / "a.txt") << "hello\n";
    vq_core::llm::config::LLMConfig config;
    vq_core::llm::config::LLMModelConfig model;
    model.model_name = "m1";
    config.providers["gw"].model_list.push_back(model);
    auto llm = vq_core::llm::LLMRegistry::empty(config);
    auto provider = std::make_shared<vq_core::llm::providers::proxy::LiteLLMProxyProvider>("sk", gateway.base_url());
    provider->set_dump_dir(dir.path() / "dumps");
    provider->set_prompt_dump(false);
    llm->register_provider("gw", provider);
    state = std::make_shared<sse::AgentRouteState>();
    state->llm_registry = llm;
    state->agent_executor = agents.get_executor();
    state->projects_base = dir.path() / "projects";
    state->planning_agent = sse::builtin_planning_agent();
    state->disconnect_grace = 200ms;
    // The turn waits for the profile download as long as it takes here: this
    // test is about the file reaching the prompt, not about the bounded wait.
    vq_agent_coding::prompter::ProfileDownloadSettings downloads;
    downloads.ca_file = templates.ca_file();
    downloads.wait = 30s;
    state->profile_downloads = vq_agent_coding::prompter::ProfileDownloads::create(downloads).value();
    server.emplace(sse::routes(state));
  }
  ~RealAgent() {
    auto ending = asio::co_spawn(agents, sse::SessionRegistry::global().end_all(), asio::use_future);
    ending.wait_for(10s);
    for (int i = 0; i < 250 && sse::SessionRegistry::global().background().live() > 0; ++i)
      std::this_thread::sleep_for(20ms);
    state->profile_downloads->stop();
    work.reset();
    agents.stop();
  }

  fs::path project() const { return dir.path() / "projects" / "p1"; }
};

std::vector<Json> frames(const std::string& body) {
  std::vector<Json> out;
  for (std::size_t pos = 0; (pos = body.find("\ndata: ", pos)) != std::string::npos;) {
    pos += 7;
    auto end = body.find('\n', pos);
    if (auto parsed = vq_infra::json::parse(body.substr(pos, end - pos))) out.push_back(std::move(*parsed));
  }
  return out;
}

std::string update_type(const Json& frame) {
  const Json data = frame.value("data", Json::object());
  const Json context = data.is_object() ? data.value("context_info", Json::object()) : Json::object();
  return context.is_object() ? context.value("update_type", "") : "";
}

TEST(RealAgentRequest, TheAgentSettingsOfTheRequestShapeTheTurn) {
  RealAgent f;
  // The first plan starts a command that runs a while; every later plan
  // answers in words. The post-execution review is asked for as soon as the
  // command starts, so its plan comes before the command's results.
  std::atomic<int> calls{0};
  f.gateway.respond_with([&](const vq_test::RecordedRequest&) -> std::optional<vq_test::GatewayReply> {
    if (calls.fetch_add(1) == 0)
      return answer("Running it.", {{"name", "run_terminal_cmd"},
                                    {"arguments", R"({"command":"sleep 3","is_service_start":false})"}});
    return answer("All done.");
  });
  Json agent_config = {{"workspace", f.project().string()},
                       {"name", "Builder"},
                       {"preferred_llm_model", "m1"},
                       {"status_update_for_debug_plan", true},
                       {"additionalParams", {{"enable_post_execution", true}}}};
  Json request = {{"session_id", "real1"},
                  {"agent_type", "coding_agent"},
                  {"chat_id", "c1"},
                  {"human_user_id", "u1"},
                  {"data", {{"content", {{"text", "run it"}}}, {"context_info", {{"agent_config", agent_config}}}}}};
  auto started = f.server->request("POST", "/api/agent/sse/request", {{"Content-Type", "application/json"}},
                                   vq_infra::json::to_string(request));
  ASSERT_EQ(started.status, 200u) << started.body;
  auto stream = f.server->request("GET", "/sse/stream/agent_sse_real1");
  ASSERT_NE(stream.body.find("event: done"), std::string::npos) << stream.body;

  std::vector<std::string> senders, updates;
  for (const Json& frame : frames(stream.body)) {
    if (frame.value("message_type", "") == "conversation")
      senders.push_back(frame["data"]["content"].value("sender", ""));
    if (auto type = update_type(frame); type.starts_with("planning_")) updates.push_back(type);
  }
  // Every answer is shown as from the configured name.
  ASSERT_GE(senders.size(), 2u) << stream.body;
  for (const auto& sender : senders) EXPECT_EQ(sender, "Builder");
  // Each plan is framed by its two debug updates.
  ASSERT_GE(updates.size(), 4u) << stream.body;
  for (std::size_t i = 0; i < updates.size(); ++i)
    EXPECT_EQ(updates[i], i % 2 == 0 ? "planning_started" : "planning_complete") << i;

  // The second plan was the post-execution review the settings asked for.
  auto requests = f.gateway.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Based on the context, do post-tool-execution work."), std::string::npos);

  // The missing profile file came from the template store into the project
  // and into the system prompt.
  std::ifstream soul(f.project() / ".velquin/.agent/SOUL.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(soul), {}), "Soul from the template store");
  auto first = vq_infra::json::parse(requests[0].body);
  ASSERT_TRUE(first);
  EXPECT_NE((*first)["messages"][0]["content"].get<std::string>().find("Soul from the template store"),
            std::string::npos);
}

}  // namespace
