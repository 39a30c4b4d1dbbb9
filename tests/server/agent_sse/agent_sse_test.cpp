// The agent session API over HTTP, with a scripted planning agent: request,
// event stream, cancel, a second request on a live session, a client that
// leaves early, and bad input.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "core/agent_system/autosystem.h"
#include "infra/checkpoint/manager.h"
#include "infra/log/capture.h"
#include "core/llm/registry.h"
#include "infra/json/json.h"
#include "server/api/agent_sessions.h"
#include "server/api/agent_sse.h"
#include "server/api/agent_sse_output.h"
#include "server/api/agent_sse_stream.h"
#include "server/cancellation/manager.h"
#include "server/queue/queue_manager.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq_infra::json::Json;
namespace sse = vq_server::api::agent_sse;
namespace agent_system = vq_core::agent_system;

// The scripted agent: a turn of status, three chunks, a tool notice and the
// end; "hold" keeps it planning until it is cancelled.
asio::awaitable<void> hold(std::shared_ptr<std::atomic<bool>> cancelled) {
  // Waits 60s on a steady timer, longer than any test, so the planning task it backs is still
  // running whenever a test checks is_agent_running.
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  co_await t.async_wait(asio::use_awaitable);
  (void)cancelled;
}

// Reads the inbox until pop yields nothing. The text 'hold' starts the long planning task and
// produces no output. Any other text gets one status_update echoing the message type and
// context_info, then three streaming chunks and an end_conversation.
asio::awaitable<void> scripted_loop(agent_system::AgentEntity agent, agent_system::AsyncQueue inbox) {
  while (auto m = co_await inbox.pop()) {
    std::string text;
    // The text is read from data.content.text only when each level is an object; anything else
    // counts as empty text.
    if (m->data.is_object() && m->data.contains("content") && m->data["content"].is_object())
      text = m->data["content"].value("text", "");
    if (text == "hold") {
      agent.start_planning_task(hold(agent.state().is_cancelled));
      continue;
    }
    Json status = agent_system::status_context("planning");
    // The echo lets tests see the message type and the context the server filled in: chat_id,
    // session_id, message_id and req_start_ms.
    status["content"] = Json::object({{"echo", m->message_type}, {"context", m->data["context_info"]}});
    (void)agent.send_to("user", "status_update", std::move(status));
    for (const char* chunk : {"Hel", "lo", "!"})
      (void)agent.send_to("user", "streaming_message", Json::object({{"type", "content"}, {"chunk", chunk}}));
    (void)agent.send_to("user", "end_conversation", Json::object({{"content", Json::object()}}));
  }
}

// The factory returns a PlanningAgentSetup whose start marks the agent running, subscribes an
// inbox under the agent's name, spawns scripted_loop on the queue's task group and reports success
// at once.
sse::PlanningAgentFactory scripted_agent() {
  return [](sse::PlanningAgentInputs inputs) {
    agent_system::PlanningAgentSetup setup;
    setup.parts = std::move(inputs.parts);
    setup.start = [](agent_system::AgentEntity agent) -> asio::awaitable<std::expected<void, std::string>> {
      agent.state().is_running.store(true);
      auto inbox = agent.queue()->subscribe(agent.name());
      // The loop is spawned rather than awaited, so start returns while the loop keeps reading the
      // inbox subscribed just before.
      agent.queue()->tasks().spawn(agent.queue()->executor(), scripted_loop(agent, std::move(inbox)));
      co_return std::expected<void, std::string>{};
    };
    return setup;
  };
}

// Each test's environment: a temporary projects folder with p1 in it, an io_context for agents run
// on its own thread, route state wired to the scripted agent, and a test server over the routes.
// Members are initialised in declaration order, so the state lambda can use base and agents, and
// server is built from state.
struct Fixture {
  vq_test::TempDir base;
  asio::io_context agents;
  asio::executor_work_guard<asio::io_context::executor_type> work{agents.get_executor()};
  // The work guard keeps run from returning while no work is queued, so the agents' loop is ready
  // before any request arrives.
  std::jthread runner{[this] { agents.run(); }};
  std::shared_ptr<sse::AgentRouteState> state = [this] {
    auto s = std::make_shared<sse::AgentRouteState>();
    // An empty LLM registry is enough because the scripted agent calls no model.
    s->llm_registry = vq_core::llm::LLMRegistry::empty(vq_core::llm::config::LLMConfig{});
    s->agent_executor = agents.get_executor();
    s->projects_base = base.path();
    s->planning_agent = scripted_agent();
    // Short disconnect grace and keepalive times keep the leave-early and cancel tests within a
    // few seconds.
    s->disconnect_grace = 200ms;
    s->keepalive = 300ms;
    return s;
  }();
  vq_test::TestServer server{sse::routes(state)};

  Fixture() { std::filesystem::create_directories(base.path() / "p1"); }
  // The session registry is process-wide, so every session is ended on the agents' loop, waiting
  // up to 10s, before the next test can run. Afterwards the loop is told to stop.
  ~Fixture() {
    auto ending = asio::co_spawn(agents, sse::SessionRegistry::global().end_all(), asio::use_future);
    ending.wait_for(10s);
    // Teardown of ended sessions runs on its own; it finishes before the loop stops.
    for (int i = 0; i < 250 && sse::SessionRegistry::global().background().live() > 0; ++i)
      std::this_thread::sleep_for(20ms);
    // Dropping the guard and stopping the context makes run return, so the runner jthread can join
    // when it is destroyed.
    work.reset();
    agents.stop();
  }

  // Builds a request body. A null agent_config defaults to one naming the p1 workspace, and the
  // text goes under data.content.text, where scripted_loop reads it.
  Json body(const std::string& session, const std::string& text, Json agent_config = Json()) const {
    if (agent_config.is_null()) agent_config = Json::object({{"workspace", (base.path() / "p1").string()}});
    return Json::object({{"session_id", session},
                         {"agent_type", "test_agent"},
                         {"chat_id", "c1"},
                         {"data", Json::object({{"content", Json::object({{"text", text}})},
                                                {"context_info", Json::object({{"agent_config", agent_config}})}})}});
  }
  // Posts JSON with the Content-Type header, which cancel requires (it answers 415 without it,
  // below).
  vq_test::HttpResult post(const std::string& path, const Json& b) const {
    return server.request("POST", path, {{"Content-Type", "application/json"}}, vq_infra::json::to_string(b));
  }
};

// Polls pred every 20ms until it holds or the limit passes, then tries once more so a change at
// the last moment still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Splits an SSE body into pairs of event name and data JSON. It expects each frame to be 'event:
// name' followed by a single data line: pos + 7 skips 'event: ', and nl + 7 skips the newline plus
// the six characters of 'data: '. Data that fails to parse becomes a null Json.
std::vector<std::pair<std::string, Json>> events(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  std::size_t pos = 0;
  while ((pos = body.find("event: ", pos)) != std::string::npos) {
    auto nl = body.find('\n', pos);
    std::string name = body.substr(pos + 7, nl - pos - 7);
    auto data_end = body.find('\n', nl + 1);
    auto parsed = vq_infra::json::parse(body.substr(nl + 7, data_end - nl - 7));
    out.emplace_back(name, parsed ? *parsed : Json());
    pos = data_end;
  }
  return out;
}

// On the normal path the answer names the connection, the stream carries the connect alert, the
// agent's turn and a closing done, and the end of the stream tears the session down.
TEST(AgentSse, ARequestStreamsTheAgentsTurnAndTheEndReleasesTheConnection) {
  Fixture f;
  auto answer = f.post("/api/agent/sse/request", f.body("s1", "hi"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto json = *vq_infra::json::parse(answer.body);
  // The connection id is 'agent_sse_' followed by the request's session_id, here s1.
  EXPECT_EQ(json["connection_id"], "agent_sse_s1");
  EXPECT_EQ(json["sse_endpoint"], "/sse/stream/agent_sse_s1");
  EXPECT_TRUE(json["agent_id"].get<std::string>().starts_with("agent_"));

  // request reads until the server closes the stream, so the body holds the whole turn.
  auto stream = f.server.request("GET", "/sse/stream/agent_sse_s1");
  EXPECT_EQ(stream.status, 200u);
  EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.header("Cache-Control"), "no-cache");
  auto got = events(stream.body);
  std::vector<std::string> names;
  for (auto& [name, data] : got) names.push_back(name);
  // Seven frames: the server's connect alert, the agent's status, its three chunks and its end,
  // then the server's own done alert.
  EXPECT_EQ(names, (std::vector<std::string>{"system_alert", "status_update", "streaming_message", "streaming_message",
                                             "streaming_message", "end_conversation", "done"}));
  EXPECT_EQ(got[0].second["data"]["content"]["message"], "SSE connected with ID: agent_sse_s1");
  EXPECT_TRUE(got[0].second["message_id"].get<std::string>().starts_with("msg_sys_"));
  // The agent got the request's data with its context completed.
  const Json& context = got[1].second["data"]["content"]["context"];
  EXPECT_EQ(context["chat_id"], "c1");
  EXPECT_EQ(context["session_id"], "s1");
  EXPECT_TRUE(context["message_id"].get<std::string>().starts_with("msg_"));
  EXPECT_TRUE(context["req_start_ms"].is_number_integer());
  EXPECT_EQ(got[2].second["type"], "content");
  // Streaming chunks are passed on without a message_id, unlike the system alert.
  EXPECT_FALSE(got[2].second.contains("message_id"));
  EXPECT_TRUE(stream.body.ends_with(
      "event: done\ndata: "
      R"({"message_type":"system_alert","data":{"content":{"event":"done","message":"Request completed"}}})"
      "\n\n"));
  // The end of the stream closes the connection: session, queue and metadata go.
  EXPECT_TRUE(eventually([] { return sse::SessionRegistry::global().sessions() == 0; }));
  EXPECT_TRUE(eventually([] { return vq_server::queue::QueueManager::global().cached() == 0; }));
  // Once the session is torn down the connection id is unknown, so a fresh GET gets 404.
  EXPECT_EQ(f.server.request("GET", "/sse/stream/agent_sse_s1").status, 404u);
}

// Reads a stream's head and first bytes, then drops the connection.
std::string open_and_leave(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string got;
  // Reads at most 20 times and stops once the connect alert has arrived, so the function returns
  // soon after the stream starts.
  for (int i = 0; i < 20 && got.find("system_alert") == std::string::npos; ++i) {
    std::string chunk(4096, '\0');
    boost::system::error_code ec;
    chunk.resize(socket.read_some(asio::buffer(chunk), ec));
    // A read error or end of file stops reading early; whatever arrived is returned.
    if (ec) break;
    got += chunk;
  }
  // Closing the socket in the middle of the stream is the early departure the server must notice.
  socket.close();
  return got;
}

// A 'hold' agent keeps planning while its only client reads a little and leaves. Within the
// disconnect grace, the session, its tasks, its queue and its cancellation channel must all be
// released.
TEST(AgentSse, AClientThatLeavesEarlyReleasesTheAgentAndTheQueue) {
  Fixture f;
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s2", "hold")).status, 200u);
  auto session = sse::SessionRegistry::global().find("agent_sse_s2");
  ASSERT_TRUE(session);
  // Waits until the agent is running, so the teardown below has a running agent to stop.
  EXPECT_TRUE(eventually([&] { return session->system()->is_agent_running(); }));
  EXPECT_NE(open_and_leave(f.server.port(), "/sse/stream/agent_sse_s2").find("system_alert"), std::string::npos);
  EXPECT_TRUE(eventually([] { return sse::SessionRegistry::global().sessions() == 0; }));
  // The agent is stopped by the time the session has left the registry.
  EXPECT_FALSE(session->system()->is_agent_running());
  EXPECT_TRUE(eventually([&] { return session->system()->live_tasks() == 0; }));
  EXPECT_TRUE(eventually([] { return vq_server::queue::QueueManager::global().cached() == 0; }));
  EXPECT_TRUE(eventually([] { return vq_server::cancellation::local_channel_count() == 0; }));
}

// A second post on the same session replaces the registration: the first stream ends without a
// done frame, its agent stops, and a new session object takes the id. Cancel then stops the second
// agent.
TEST(AgentSse, ASecondRequestEndsTheFirstStreamAndCancelStopsTheAgent) {
  Fixture f;
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s3", "hold")).status, 200u);
  auto first = sse::SessionRegistry::global().find("agent_sse_s3");
  ASSERT_TRUE(first);
  EXPECT_TRUE(eventually([&] { return first->system()->is_agent_running(); }));
  // A stream reading the first request's queue ends when a new request takes over.
  std::promise<vq_test::HttpResult> first_stream;
  // The stream is read on its own thread because request blocks until the stream ends; the promise
  // hands the result back.
  std::jthread reader([&] { first_stream.set_value(f.server.request("GET", "/sse/stream/agent_sse_s3")); });
  // 300ms gives the reader time to attach before the second request takes over.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s3", "hold")).status, 200u);
  auto ended = first_stream.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto old = ended.get();
  EXPECT_EQ(old.status, 200u);
  // The replaced stream ends without a done frame.
  EXPECT_EQ(old.body.find("event: done"), std::string::npos);
  EXPECT_FALSE(first->system()->is_agent_running());
  EXPECT_TRUE(eventually([&] { return first->system()->live_tasks() == 0; }));
  auto second = sse::SessionRegistry::global().find("agent_sse_s3");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return second->system()->is_agent_running(); }));

  // Cancel is addressed by session_id and answers with the connection id, a fixed message and a
  // timestamp in +00:00 form.
  auto cancel = f.post("/api/agent/cancel", Json::object({{"session_id", "s3"}}));
  ASSERT_EQ(cancel.status, 200u) << cancel.body;
  auto c = *vq_infra::json::parse(cancel.body);
  EXPECT_EQ(c["status"], "cancel_sent");
  EXPECT_EQ(c["connection_id"], "agent_sse_s3");
  EXPECT_EQ(c["message"], "Cancel signal sent to all instances");
  EXPECT_TRUE(c["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(eventually([&] { return !second->system()->is_agent_running(); }));
  // A second cancel finds the subscription ended and still answers.
  EXPECT_EQ(f.post("/api/agent/cancel", Json::object({{"session_id", "s3"}, {"reason", "again"}})).status, 200u);
  // What the agent said while stopping is still streamed, then the connection is released.
  auto rest = f.server.request("GET", "/sse/stream/agent_sse_s3");
  EXPECT_NE(rest.body.find("event: done"), std::string::npos);
  EXPECT_TRUE(eventually([] { return sse::SessionRegistry::global().sessions() == 0; }));
}

// The close of a stream is published a while after the stream ended; a
// request that took the connection over in between keeps running through
// the earlier request's close and ends with its own.
TEST(AgentSse, ALateCloseOfTheReplacedRequestLeavesTheNewOneRunning) {
  Fixture f;
  auto& signals = vq_server::cancellation::CancellationManager::global();
  // Runs a coroutine on the agents' loop and blocks for its result, because the cancellation
  // manager's calls are awaitables.
  auto on_agents = [&](auto work) { return asio::co_spawn(f.agents, std::move(work), asio::use_future).get(); };
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s5", "hold")).status, 200u);
  auto first = sse::SessionRegistry::global().find("agent_sse_s5");
  ASSERT_TRUE(first);
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s5", "hi")).status, 200u);
  auto second = sse::SessionRegistry::global().find("agent_sse_s5");
  ASSERT_TRUE(second);
  // Each request gets a registration of its own, which is what lets a close be traced to the
  // request it belongs to.
  ASSERT_NE(second->registration(), first->registration());
  // The watch subscribes to closed signals for this connection before any is published, so it
  // receives both closes below, in order.
  auto watch = on_agents(signals.subscribe(vq_server::cancellation::SignalKind::ConnectionClosed, "agent_sse_s5"));
  ASSERT_TRUE(watch);

  // Publishes a close tagged with the first request's registration, which the second request must
  // ignore.
  ASSERT_TRUE(on_agents(signals.publish_connection_closed("agent_sse_s5", first->registration())));
  std::this_thread::sleep_for(300ms);
  // 300ms later the session is still the second one, so the stale close was ignored.
  EXPECT_EQ(sse::SessionRegistry::global().find("agent_sse_s5"), second);
  auto stream = f.server.request("GET", "/sse/stream/agent_sse_s5");
  EXPECT_NE(stream.body.find("event: done"), std::string::npos);
  // The stream's end published its own registration's close, which ended it.
  auto stale = on_agents((*watch)->wait());
  auto own = on_agents((*watch)->wait());
  ASSERT_TRUE(stale && own);
  EXPECT_EQ(own->at("registration"), second->registration());
  EXPECT_TRUE(eventually([] { return sse::SessionRegistry::global().sessions() == 0; }));
}

// Malformed JSON, missing or wrongly typed fields and duplicate keys get 422 from deserialisation.
// A body that parses but lacks context_info, agent_config or a workspace inside the projects
// folder gets 400, with the reason given after 'Failed to create AgentClientConfig'.
TEST(AgentSse, BadInputIsRefusedWithAClearAnswer) {
  Fixture f;
  struct Case {
    std::string body;
    unsigned status;
    std::string starts;
  };
  const std::string ws = (f.base.path() / "p1").string();
  auto with_ws = [&](const std::string& w) {
    return vq_infra::json::to_string(f.body("bad", "hi", Json::object({{"workspace", w}})));
  };
  // A link inside the projects folder that points to /etc, so a workspace path that looks inside
  // the folder resolves outside it.
  std::filesystem::create_symlink("/etc", f.base.path() / "escape");
  const std::vector<Case> cases = {
      {"{not json", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"chat_id":"c","data":{}})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"agent_type":"t","chat_id":"c","data":"x"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"agent_type":"t","agent_type":"u","chat_id":"c","data":{}})", 422, "Failed to deserialize"},
      {R"({"agent_type":"t","chat_id":"c","data":{}})", 400, "Failed to create AgentClientConfig: Missing 'context_info' field"},
      {R"({"agent_type":"t","chat_id":"c","data":{"context_info":{}}})", 400,
       "Failed to create AgentClientConfig: Missing or invalid 'agent_config' field"},
      {with_ws("/etc"), 400, "Failed to create AgentClientConfig: Workspace '/etc' is outside the projects folder"},
      {vq_infra::json::to_string(f.body("bad", "hi", Json::object())), 400,
       "Failed to create AgentClientConfig: The request's agent_config names no workspace"},
      {vq_infra::json::to_string(f.body("bad", "hi", Json::object({{"workspace", 7}}))), 400,
       "Failed to create AgentClientConfig: The request's agent_config names no workspace"},
      {with_ws(ws + "/../.."), 400, "Failed to create AgentClientConfig: Workspace"},
      {with_ws((f.base.path() / "escape").string()), 400, "Failed to create AgentClientConfig: Workspace"},
      {R"({"agent_type":"t","chat_id":"c","data":{"message_type":"tool_results","context_info":{"agent_config":{}}}})",
       400, "Unsupported message_type"},
      {R"({"agent_type":"t","chat_id":"c","restart_before_timestamp":true,"data":{}})", 422, "Failed to deserialize"},
  };
  for (const auto& c : cases) {
    // These posts carry no Content-Type header, and the request route still reads them; only
    // cancel below requires the header.
    auto r = f.server.request("POST", "/api/agent/sse/request", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.body << " -> " << r.body;
  }
  // A body above the route's limit is refused before it is parsed.
  auto huge = f.server.request("POST", "/api/agent/sse/request", {}, std::string(3 * 1024 * 1024, ' '));
  EXPECT_GE(huge.status, 400u);
  // An unknown connection id gets a plain-text answer.
  EXPECT_EQ(f.server.request("GET", "/sse/stream/agent_sse_x1").body, "Connection not found");
  auto no_session = f.post("/api/agent/cancel", Json::object({{"reason", "r"}}));
  // A cancel body without session_id fails deserialisation with 422.
  EXPECT_EQ(no_session.status, 422u);
  EXPECT_EQ(f.server.request("POST", "/api/agent/cancel", {}, R"({"session_id":"s"})").status, 415u);
  // The Claude engine is refused plainly while it is not installed.
  Json claude = f.body("cl", "hi");
  claude["agent_engine"] = "ClaudeAgent";
  auto refused = f.post("/api/agent/sse/request", claude);
  // The engine is refused with 501, and no session is left for the refused id.
  EXPECT_EQ(refused.status, 501u);
  EXPECT_EQ(sse::SessionRegistry::global().find("agent_sse_cl"), nullptr);
  // Refusals after the connection was registered (no agent configuration,
  // an engine that cannot start) take the registration back.
  auto& queues = vq_server::queue::QueueManager::global();
  // None of the refused requests above may leave a cached queue or a metadata entry behind.
  EXPECT_EQ(queues.cached(), 0u);
  // The reference dynamic_cast throws std::bad_cast if the global metadata store is not a
  // LocalMetadataStore.
  EXPECT_EQ(dynamic_cast<vq_server::queue::LocalMetadataStore&>(queues.metadata_store()).size(), 0u);
  // A relative workspace resolves under the projects folder.
  auto relative = f.post("/api/agent/sse/request", f.body("rel", "hi", Json::object({{"workspace", "p1"}})));
  EXPECT_EQ(relative.status, 200u) << relative.body;
}

// A client that never opens the stream: once the limit has passed the agent
// stops and its connection is released.
TEST(AgentSse, ASessionWhoseStreamIsNeverOpenedEndsAfterTheLimit) {
  Fixture f;
  // The limit is set on the shared state after the fixture built the server; the test expects the
  // next request to use the new value.
  f.state->unopened_stream_limit = 400ms;
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s4", "hold")).status, 200u);
  auto session = sse::SessionRegistry::global().find("agent_sse_s4");
  ASSERT_TRUE(session);
  // Nobody opens s4's stream, so the session ends on its own after 400ms.
  EXPECT_TRUE(eventually([] { return sse::SessionRegistry::global().sessions() == 0; }));
  EXPECT_FALSE(session->system()->is_agent_running());
  EXPECT_TRUE(eventually([] { return vq_server::queue::QueueManager::global().cached() == 0; }));
  EXPECT_TRUE(eventually([] { return vq_server::cancellation::local_channel_count() == 0; }));
  EXPECT_EQ(f.server.request("GET", "/sse/stream/agent_sse_s4").status, 404u);

  // A stream open at the limit keeps its session.
  f.state->unopened_stream_limit = 1500ms;
  ASSERT_EQ(f.post("/api/agent/sse/request", f.body("s5", "hold")).status, 200u);
  auto held = sse::SessionRegistry::global().find("agent_sse_s5");
  ASSERT_TRUE(held);
  std::promise<vq_test::HttpResult> streamed;
  std::jthread reader([&] { streamed.set_value(f.server.request("GET", "/sse/stream/agent_sse_s5")); });
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(sse::SessionRegistry::global().find("agent_sse_s5"), held);
  EXPECT_TRUE(held->system()->is_agent_running());
  // Cancel ends the held agent, so the blocked reader receives its done frame and the jthread can
  // join.
  ASSERT_EQ(f.post("/api/agent/cancel", Json::object({{"session_id", "s5"}})).status, 200u);
  auto ended = streamed.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_NE(ended.get().body.find("event: done"), std::string::npos);
}

// A restore that could not put the files back says so, and keeps the history
// that matches the files as they are.
// The built-in restore answers with its result's six keys, in order; only a
// Claude Code rewind, which names no files, adds whether any went back.
TEST(AgentSse, ABuiltInRestoreAnswersWithItsResultsKeysAlone) {
  Fixture f;
  const auto ws = f.base.path() / "p1";
  vq_test::ScopedEnv env;
  env.set("HOME", f.base.path().string());  // the history cut opens the conversation store beneath it
  {
    asio::io_context io;
    // Records in the checkpoint store that session 'old' created a.txt. A private io_context runs
    // this to the end before any request is made.
    auto recorded = asio::co_spawn(io, [](std::filesystem::path ws) -> asio::awaitable<bool> {
      auto m = co_await vq_infra::checkpoint::CheckpointManager::create("user_demo", ws, ".coding-agent/checkpoints");
      if (!m) co_return false;
      auto id = co_await (*m)->record_create("old", "a.txt", "made by the agent");
      co_return id.has_value();
    }(ws), asio::use_future);
    io.run();
    ASSERT_TRUE(recorded.get());
  }
  // The file is then written as the agent left it, so the restore has something to delete.
  std::ofstream(ws / "a.txt") << "made by the agent";
  struct Case {
    bool skip;
    std::string result;
  } cases[] = {
      {false, R"({"skipped":false,"success":true,"operations_reverted":1,"restored_files":[],)"
              R"("deleted_files":["a.txt"],"error":null})"},
      {true, R"({"skipped":true,"success":false,"operations_reverted":0,"restored_files":[],)"
             R"("deleted_files":[],"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    // Different session ids, r1 and r2, keep the two requests from replacing each other.
    Json b = f.body(c.skip ? "r2" : "r1", "hi");
    // direct_tool_execution with restart_before_session 'old' asks the server to undo what that
    // session recorded.
    b["message_type"] = "direct_tool_execution";
    b["restart_before_session"] = "old";
    b["skip_checkpoint_restore"] = c.skip;
    auto answer = f.post("/api/agent/sse/request", b);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // Compared as text, so the key order matters as well as the values. Undoing the one create
    // deletes a.txt, while skipping reports skipped with zero operations.
    EXPECT_EQ(vq_infra::json::to_string((*vq_infra::json::parse(answer.body))["restore_result"]), c.result);
  }
  // Only the first case undid anything, and its deletion is still in place after the skipped case.
  EXPECT_FALSE(std::filesystem::exists(ws / "a.txt"));
}

TEST(AgentSse, AFailedRestoreIsReportedAndTheHistoryIsKept) {
  Fixture f;
  const auto ws = f.base.path() / "p1";
  // Captures log output so the warning about keeping the history can be found.
  vq_infra::log::LogCapture capture;
  {
    asio::io_context io;
    auto recorded = asio::co_spawn(io, [](std::filesystem::path ws) -> asio::awaitable<bool> {
      auto m = co_await vq_infra::checkpoint::CheckpointManager::create("user_demo", ws, ".coding-agent/checkpoints");
      if (!m) co_return false;
      auto id = co_await (*m)->record_create("old", "sub/a.txt", "made by the agent");
      co_return id.has_value();
    }(ws), asio::use_future);
    io.run();
    ASSERT_TRUE(recorded.get());
  }
  // The folder the agent wrote into now leads outside the workspace.
  vq_test::TempDir outside;
  // sub is now a link out of the workspace, so restoring sub/a.txt must not go through it.
  std::filesystem::create_symlink(outside.path(), ws / "sub");
  Json b = f.body("r1", "hi");
  b["message_type"] = "direct_tool_execution";
  b["restart_before_session"] = "old";
  auto answer = f.post("/api/agent/sse/request", b);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto json = *vq_infra::json::parse(answer.body);
  // The request itself still gets 200; the failure is reported inside the answer.
  EXPECT_EQ(json["restore_completed"], false);
  EXPECT_EQ(json["restore_result"]["success"], false);
  EXPECT_TRUE(json["restore_result"]["error"].is_string());
  EXPECT_TRUE(json["message"].get<std::string>().starts_with("Checkpoint restore failed: ")) << json["message"];
  auto warnings = capture.messages(vq_infra::log::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "[Conversation] Keeping the history of chat_id=c1: the file restore failed"),
            warnings.end());
  // Without a workspace there is nothing to restore files in.
  Json no_ws = f.body("r2", "hi", Json::object());
  // A timestamp restore with no workspace is refused with 400 and a plain-text reason.
  no_ws["restart_before_timestamp"] = 12.5;
  auto refused = f.post("/api/agent/sse/request", no_ws);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Workspace is required for checkpoint restore operation");
}

// sse_frame drops CR and LF from the event name, so a name cannot add a field of its own, and it
// splits multi-line data into one data line each. encode_binary_fields replaces a bytes_b64 string
// at any depth with its text followed by a length note, here 'abcd...[4 chars]', and leaves nulls
// alone.
TEST(AgentSseFraming, EventNamesCannotCarryLineBreaksAndDataLinesAreSplit) {
  EXPECT_EQ(sse::sse_frame("status_update", R"({"a":1})"), "event: status_update\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(sse::sse_frame("x\r\nevent: forged", "a\nb"), "event: xevent: forged\ndata: a\ndata: b\n\n");
  Json v = Json::object({{"bytes_b64", "abcd"}, {"nested", Json::array({Json::object({{"bytes_b64", nullptr}})})}});
  EXPECT_EQ(vq_infra::json::to_string(sse::encode_binary_fields(v)),
            R"({"bytes_b64":"abcd...[4 chars]","nested":[{"bytes_b64":null}]})");
}

// enrich_output wraps an agent message in the session's identity fields in a fixed order: app_id
// is null and a 36-character message_id comes last. A streaming message instead gets source
// 'agent' after data and keeps its field_type.
TEST(AgentSseOutput, EnrichedMessagesKeepTheirMemberOrder) {
  vq_core::planners::AgentClientConfig c;
  c.agent_id = "a";
  c.agent_type = "t";
  c.session_id = "s";
  c.chat_id = "c1";
  auto e = sse::enrich_output(c, Json::object({{"message_type", "status_update"}, {"data", Json::object({{"x", 1}})}}));
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"org_id", "human_user_id", "session_id", "agent_id", "agent_type",
                                            "chat_id", "app_id", "timestamp", "message_type", "data", "message_id"}));
  EXPECT_TRUE(e["app_id"].is_null());
  EXPECT_EQ(e["message_id"].get<std::string>().size(), 36u);
  auto s = sse::enrich_output(c, Json::object({{"message_type", "streaming_message"},
                                               {"data", Json::object({{"chunk", "Hi"}})},
                                               {"field_type", nullptr}}));
  // The comparison starts at the data member, so the timestamp and ids generated before it do not
  // matter.
  EXPECT_EQ(vq_infra::json::to_string(s).substr(vq_infra::json::to_string(s).find("\"data\"")),
            R"("data":{"chunk":"Hi"},"source":"agent","field_type":null})");
}

}  // namespace
