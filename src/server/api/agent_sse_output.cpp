/*
 * Turns each agent message into the form the client receives and puts it in the connection's
 * queue, then runs two follow-up steps chosen by the message's type. make_output_callback packs
 * the connection id, the shared configuration and the queue into one immutable OutputState, and
 * every call of the returned callback runs deliver on it. deliver drops messages without
 * message_type or data, enriches the rest with enrich_output and queues them as compact JSON. Only
 * after that put does it pass the message to record_claude_turn and, for end_conversation, to
 * checkpoint_on_end.
 */
#include "server/api/agent_sse_output.h"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/agent_system/agent_message.h"
#include "infra/checkpoint/manager.h"
#include "infra/log/log.h"
#include "server/api/agent_engines.h"

namespace vq_server::api::agent_sse {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";
// The restore path passes this same literal text to CheckpointManager::create, so checkpoints
// saved here and the ones a later restore looks for share one folder name.
constexpr const char* kCheckpointFolder = ".coding-agent/checkpoints";

// Built once per request and held const behind a shared_ptr, so every delivery reads the same ids,
// configuration and queue for as long as any copy of the callback lives.
struct OutputState {
  std::string connection_id;
  // Shared with the agent's assembly, not a copy: a held session keeps one.
  std::shared_ptr<const vq_core::planners::AgentClientConfig> shared_config;
  std::shared_ptr<queue::ConnectionQueue> queue;
  const vq_core::planners::AgentClientConfig& config() const { return *shared_config; }
};

// A random UUID loses its four dashes, leaving 32 hex digits; with the prefix the id is 36
// characters, e.g. msg_3f2a… . Each non-streaming message gets a fresh one.
std::string message_id() {
  std::string hex = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(hex, '-');
  return "msg_" + hex;
}

// The JSON value in the debug form of the log line (Null, Bool(true), ...).
std::string debug_form(const Json& v) {
  // Nested values recurse, e.g. {"a":[1,null]} prints as Object {"a": Array [Number(1), Null]};
  // every type without its own case, such as the number types, falls to Number(...) with its JSON
  // text.
  switch (v.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::string: return "String(" + v.dump() + ")";
    case Json::value_t::array: {
      std::string s = "Array [";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + debug_form(v[i]);
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "Object {";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        s += (first ? "" : ", ") + Json(k).dump() + ": " + debug_form(item);
        first = false;
      }
      return s + "}";
    }
    default: return "Number(" + v.dump() + ")";
  }
}

bool is_type(const Json& message, const char* type) {
  auto it = message.find("message_type");
  return it != message.end() && it->is_string() && it->get<std::string>() == type;
}

// Records a finished Claude turn only when the engine is ClaudeAgent and the message is a
// system_alert whose data.content has event "task_completed" and a string session_id. Any other
// shape returns without doing anything, and a failed push is only logged, never reported to the
// client.
asio::awaitable<void> record_claude_turn(const OutputState& s, const Json& message) {
  if (s.config().agent_engine != "ClaudeAgent" || !is_type(message, "system_alert")) co_return;
  const Json& data = message["data"];
  if (!data.is_object() || !data.contains("content")) co_return;
  const Json& content = data["content"];
  // value() yields null when "event" is missing, so a missing event and any other event text both
  // end here.
  if (!content.is_object() || content.value("event", Json()) != Json("task_completed")) co_return;
  auto session = content.find("session_id");
  if (session == content.end() || !session->is_string()) co_return;
  const auto& engine = claude_engine();
  // An engine without a push function records nothing.
  if (!engine.push_session_record) co_return;
  // A request without a chat id is recorded with an empty chat id.
  ClaudeTurnRecord record{s.config().chat_id.value_or(""), session->get<std::string>(), s.config().session_id,
                          s.config().org_id,           s.config().human_user_id,     s.config().app_id};
  auto pushed = co_await engine.push_session_record(std::move(record));
  if (pushed)
    VQ_DEBUG(kTarget, "Saved Claude session record for chat_id={}", s.config().chat_id.value_or(""));
  else
    VQ_WARN(kTarget, "Failed to save Claude session record: {}", pushed.error());
}

// Saves a checkpoint of the session's file changes in three steps: create the manager, initialize
// it, create the checkpoint. Each step that fails stops the rest, and a failed initialize stops
// them without a log line.
asio::awaitable<void> checkpoint_on_end(const OutputState& s) {
  const std::string chat = s.config().chat_id.value_or("");
  const auto& c = s.config();
  VQ_INFO(kTarget,
          "[Checkpoint] Detected end_conversation, creating checkpoint: workspace={}, chat_id={}, session_id={}, "
          "human_user_id={}",
          Json(s.config().workspace.string()).dump(), chat, c.session_id, c.human_user_id);
  auto manager =
      co_await vq_infra::checkpoint::CheckpointManager::create(c.human_user_id, s.config().workspace, kCheckpointFolder);
  if (!manager) {
    VQ_WARN(kTarget, "[Checkpoint] Failed to create checkpoint manager: {}", manager.error().message);
    co_return;
  }
  auto m = *manager;
  auto initialized = co_await m->initialize();
  if (!initialized) co_return;
  auto outcome = co_await m->create_checkpoint(c.session_id, "Auto-saved on session end");
  if (!outcome) {
    VQ_WARN(kTarget,
            "[Checkpoint] Failed to auto-create checkpoint: chat_id={}, session_id={}, human_user_id={}, error={}",
            chat, c.session_id, c.human_user_id, outcome.error().message);
    co_return;
  }
  // An empty outcome means there were no pending operations to save, which is not an error.
  if (const auto& cp = *outcome)
    VQ_INFO(kTarget,
            "[Checkpoint] Auto-created checkpoint: chat_id={}, session_id={}, checkpoint_id={}, operations={}, "
            "files_affected={}, total_size={} bytes, human_user_id={}",
            chat, c.session_id, cp->id, cp->operation_count, cp->files_affected, cp->total_size, c.human_user_id);
  else
    VQ_DEBUG(kTarget,
             "[Checkpoint] No checkpoint created (no pending operations): chat_id={}, session_id={}, "
             "human_user_id={} (this is normal if session had no file changes)",
             chat, c.session_id, c.human_user_id);
}

// The state is taken by shared_ptr value so it stays alive across every suspension in this
// coroutine.
asio::awaitable<void> deliver(std::shared_ptr<const OutputState> s, Json message) {
  const Json* type = message.is_object() && message.contains("message_type") ? &message["message_type"] : nullptr;
  // Worked out before validation so the log lines below can name a type; it is "unknown" when the
  // key is missing or not a string.
  const std::string type_text = type && type->is_string() ? type->get<std::string>() : "unknown";
  if (!message.is_object() || !message.contains("message_type") || !message.contains("data")) {
    VQ_ERROR(kTarget, "Invalid message format: {}", debug_form(message));
    co_return;
  }
  Json enriched = enrich_output(s->config(), message);
  const bool streaming = type_text == "streaming_message";
  // put reports false when the queue was closed or removed; the follow-up steps below still run in
  // that case.
  const bool stored = co_await s->queue->put(vq_infra::json::to_string(enriched));
  if (stored && !streaming) {
    VQ_DEBUG(kTarget, "Sending to queue: connection_id={}, message_type={}", s->connection_id, type_text);
    VQ_DEBUG(kTarget, "Message content being sent to client:\n{}", vq_infra::json::to_string_pretty(enriched));
  } else if (stored) {
    VQ_DEBUG(kTarget, "[OutputCallback] Sending streaming message:\n{}", vq_infra::json::to_string_pretty(enriched));
  } else if (!streaming) {
    VQ_DEBUG(kTarget, "Failed to send message to queue {} (queue closed/removed), message_type={}", s->connection_id,
             type_text);
  }
  co_await record_claude_turn(*s, message);
  if (is_type(message, "end_conversation")) co_await checkpoint_on_end(*s);
}

}  // namespace

// Builds a new object rather than editing the message: ids come from the configuration, and the
// timestamp is taken at enrichment. For
// {"message_type":"streaming_message","data":{"type":"text"}} the result gains source "agent" and
// type "text" but no message_id; any other type gets a fresh message_id. A field_type key is
// copied whatever its JSON type.
Json enrich_output(const vq_core::planners::AgentClientConfig& c, const Json& message) {
  Json e = Json::object();
  e["org_id"] = c.org_id;
  e["human_user_id"] = c.human_user_id;
  e["session_id"] = c.session_id;
  e["agent_id"] = c.agent_id;
  e["agent_type"] = c.agent_type;
  e["chat_id"] = vq_infra::json::or_null(c.chat_id);
  e["app_id"] = vq_infra::json::or_null(c.app_id);
  e["timestamp"] = vq_core::agent_system::rfc3339_utc(vq_core::agent_system::utc_now());
  e["message_type"] = message["message_type"];
  e["data"] = message["data"];
  const Json& type = message["message_type"];
  if (type.is_string() && type.get<std::string>() == "streaming_message") {
    e["source"] = "agent";
    const Json& data = message["data"];
    if (data.is_object())
      if (auto it = data.find("type"); it != data.end() && it->is_string()) e["type"] = *it;
  } else {
    e["message_id"] = message_id();
  }
  if (auto it = message.find("field_type"); it != message.end()) e["field_type"] = *it;
  return e;
}

vq_core::agent_system::OutputCallback make_output_callback(
    std::string connection_id, std::shared_ptr<const vq_core::planners::AgentClientConfig> config,
    std::shared_ptr<queue::ConnectionQueue> queue) {
  auto state =
      std::make_shared<const OutputState>(OutputState{std::move(connection_id), std::move(config), std::move(queue)});
  // Copies of the callback share one OutputState, and each call moves its message into its own
  // deliver coroutine.
  return [state](Json message) { return deliver(state, std::move(message)); };
}

}  // namespace vq_server::api::agent_sse
