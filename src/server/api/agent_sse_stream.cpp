#include "server/api/agent_sse_stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include "core/agent_system/agent_message.h"
#include "infra/log/log.h"
#include "server/api/agent_sessions.h"
#include "server/api/agent_sse.h"
#include "server/api/agent_sse_routes.h"

namespace vq_server::api::agent_sse {

namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";
constexpr const char* kDoneData =
    R"({"message_type":"system_alert","data":{"content":{"event":"done","message":"Request completed"}}})";

// The stream's own last words when its queue cannot be read any more: the
// agent's output is lost to it, and the client must not wait for more.
std::string queue_error_data(const std::string& error) {
  Json data = Json::object();
  data["error"] = "Error reading from queue: " + error;
  data["display_to_user"] = "Error: the agent's output could not be read (" + error + ")";
  Json message = Json::object();
  message["message_type"] = "error";
  message["data"] = std::move(data);
  return vq_infra::json::to_string(message);
}

std::string metadata_text(const Json& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : "";
}

Json connected_alert(const std::string& connection_id, const Json& metadata) {
  Json a = Json::object();
  for (const char* key : {"org_id", "human_user_id", "session_id", "agent_id", "chat_id", "app_id"})
    a[key] = metadata_text(metadata, key);
  a["message_type"] = "system_alert";
  a["agent_type"] = metadata_text(metadata, "agent_type");
  a["message_id"] = "msg_sys_" + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
  a["timestamp"] = vq_core::agent_system::rfc3339_utc(vq_core::agent_system::utc_now());
  Json context = Json::object();
  context["alert_level"] = "info";
  context["connection_id"] = connection_id;
  Json content = Json::object();
  content["event"] = "connected";
  content["message"] = "SSE connected with ID: " + connection_id;
  content["action_required"] = false;
  Json data = Json::object();
  data["context_info"] = std::move(context);
  data["content"] = std::move(content);
  a["data"] = std::move(data);
  return a;
}

// What a stream shares with the watcher of its client's departure.
struct StreamWatch {
  asio::cancellation_signal stop;
  std::atomic<bool> departed{false};
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// `registration`: the request whose stream ended.
asio::awaitable<void> publish_closed(std::string connection_id, std::string registration) {
  auto published =
      co_await cancellation::CancellationManager::global().publish_connection_closed(connection_id, registration);
  if (published)
    VQ_INFO(kTarget, "Published connection_closed signal: {}", connection_id);
  else
    VQ_ERROR(kTarget, "Failed to publish connection_closed signal: {}", published.error());
  // A session of this instance that did not hear the signal (it was never
  // sent, or the session has no subscription) has its own client's
  // departure handled here instead.
  auto session = SessionRegistry::global().find(connection_id);
  if (!session || (!registration.empty() && session->registration() != registration)) co_return;
  if (!session->take_closed_unheard() && published) co_return;
  VQ_WARN(kTarget, "The connection_closed signal of {} was not heard: handling the close here", connection_id);
  auto ex = co_await asio::this_coro::executor;
  SessionRegistry::global().background().spawn(ex, [](std::shared_ptr<AgentSession> s) -> asio::awaitable<void> {
    co_await s->on_connection_closed();
  }(std::move(session)));
}

// A queue object this instance made only to read another instance's stream
// is dropped with the stream; the owning session removes the shared data.
asio::awaitable<void> drop_reader(std::string connection_id, std::shared_ptr<queue::ConnectionQueue> q) {
  if (SessionRegistry::global().find(connection_id)) co_return;
  if (!queue::QueueManager::global().settings().redis_mode()) co_return;
  co_await queue::QueueManager::global().forget(connection_id, q);
}

asio::awaitable<void> after_completion(std::string connection_id, std::string registration, std::string agent_id,
                                       std::shared_ptr<queue::ConnectionQueue> q) {
  co_await publish_closed(connection_id, std::move(registration));
  VQ_INFO(kTarget,
          "SSE stream cleanup done for {}, agent {} (agent cancellation and queue cleanup handled by "
          "on_connection_closed)",
          connection_id, agent_id);
  co_await drop_reader(connection_id, std::move(q));
}

// A client that left early may come back within the grace; when none of the
// connection's streams is open here by then, the connection counts as closed.
asio::awaitable<void> after_departure(std::string connection_id, std::string registration,
                                      std::chrono::milliseconds grace, std::shared_ptr<queue::ConnectionQueue> q) {
  co_await sleep_for(grace);
  if (SessionRegistry::global().streams(connection_id) > 0) co_return;
  // The client may have come back to another instance: the connection stays,
  // only this instance's reader goes.
  // Awaited on a line of its own: GCC 12 miscompiles a co_await compared in an
  // if condition, and the coroutine crashes when it resumes.
  const std::size_t open_anywhere = co_await SessionRegistry::global().streams_anywhere(connection_id);
  if (open_anywhere == 0) {
    VQ_INFO(kTarget, "SSE client of {} did not come back: closing the connection", connection_id);
    co_await publish_closed(connection_id, std::move(registration));
  }
  co_await drop_reader(connection_id, std::move(q));
}

// This stream, as the other instances sharing Redis see it: announced while
// it is open (renewed before its lease lapses), withdrawn when it ends, so a
// client that left one instance and came back to another keeps its agent.
class StreamPresence {
 public:
  // Nothing is held for a server without Redis: it knows its own streams.
  StreamPresence(const std::string& connection_id, std::chrono::milliseconds keepalive)
      : lease_(std::max<std::chrono::milliseconds>(std::chrono::seconds(60), 4 * keepalive)),
        shared_(queue::QueueManager::global().settings().redis_mode()) {
    if (!shared_) return;
    connection_id_ = connection_id;
    token_ = boost::uuids::to_string(boost::uuids::random_generator()());
  }

  asio::awaitable<void> announce() {
    if (!shared_) co_return;
    announced_ = std::chrono::steady_clock::now();
    co_await queue::QueueManager::global().metadata_store().stream_opened(connection_id_, token_, lease_);
  }
  // Between messages: renews the lease once a third of it has passed.
  asio::awaitable<void> renew() {
    if (shared_ && std::chrono::steady_clock::now() - announced_ > lease_ / 3) co_await announce();
  }
  asio::awaitable<void> withdraw() {
    if (!shared_) co_return;
    shared_ = false;
    co_await queue::QueueManager::global().metadata_store().stream_closed(connection_id_, token_);
  }

 private:
  std::string connection_id_;
  std::string token_;
  std::chrono::milliseconds lease_;
  bool shared_;
  std::chrono::steady_clock::time_point announced_;
};

// What writing one message of the queue left.
struct Forwarded {
  bool alive = true;   // the client is still there
  bool ended = false;  // it was the end of the conversation, and "done" followed
};

// Writes one message of the queue as its event. In a coroutine of its own:
// the stream's frame, held while it waits for the next message, keeps no
// room for the parsed message and its frame text.
asio::awaitable<Forwarded> forward_message(http::StreamWriter& writer, std::string text, const std::string& chat_id,
                                           std::size_t& messages, std::optional<std::string>& last_type) {
  auto parsed = vq_infra::json::parse(text);
  if (!parsed) {
    VQ_ERROR(kTarget, "[chat_id={}] Failed to parse message JSON: {}", chat_id, parsed.error().message);
    co_return Forwarded{};
  }
  const Json& message = *parsed;
  const Json* type = message.is_object() && message.contains("message_type") ? &message["message_type"] : nullptr;
  const std::string event = type && type->is_string() ? type->get<std::string>() : "message";
  ++messages;
  last_type = event;
  if (event == "streaming_message" || event == "thinking_message") {
    const Json* data = message.contains("data") ? &message["data"] : nullptr;
    std::size_t chunk = 0;
    if (data && data->is_object() && data->contains("chunk") && (*data)["chunk"].is_string())
      chunk = (*data)["chunk"].get_ref<const std::string&>().size();
    VQ_DEBUG(kTarget, "[SSE] Streaming/thinking message: type={}, chunk_len={}", event, chunk);
  } else {
    VQ_INFO(kTarget, "[SSE] Received agent message:\n{}",
            vq_infra::json::to_string_pretty(encode_binary_fields(message)));
  }
  Forwarded forwarded;
  forwarded.alive = co_await writer.write(sse_frame(event, text));
  if (forwarded.alive && event == "end_conversation") {
    forwarded.alive = co_await writer.write(sse_frame("done", kDoneData));
    forwarded.ended = true;
  }
  co_return forwarded;
}

struct StreamRun {
  std::string connection_id;
  Json metadata;
  std::shared_ptr<queue::ConnectionQueue> queue;
  std::chrono::milliseconds keepalive;
  std::chrono::milliseconds grace;
};

asio::awaitable<void> event_stream(StreamRun run, http::StreamWriter& writer) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<StreamWatch>();
  writer.on_close([watch, ex] {
    watch->departed = true;
    asio::post(ex, [watch] { watch->stop.emit(asio::cancellation_type::terminal); });
  });
  auto& registry = SessionRegistry::global();
  registry.stream_opened(run.connection_id);
  struct Closed {
    SessionRegistry& r;
    const std::string& id;
    ~Closed() { r.stream_closed(id); }
  } closed{registry, run.connection_id};
  const std::string chat_id = metadata_text(run.metadata, "chat_id");
  bool alive = false;
  {
    // Scoped: the stream may stay open for hours, its first frame need not.
    const auto frame =
        sse_frame("system_alert", vq_infra::json::to_string(connected_alert(run.connection_id, run.metadata)));
    alive = co_await writer.write(frame);
  }
  // Announced once the client has its first frame: the Redis round trip
  // need not delay it, and the grace of a departure elsewhere is seconds.
  StreamPresence presence(run.connection_id, run.keepalive);
  co_await presence.announce();
  // The rest of the stream needs three ids of the metadata, not the whole object.
  const std::string agent_id = metadata_text(run.metadata, "agent_id");
  const std::string registration = metadata_text(run.metadata, queue::kRegistrationMember);
  run.metadata = Json();
  const auto started = std::chrono::steady_clock::now();
  std::size_t messages = 0, idle_reads = 0;
  std::optional<std::string> last_type;
  std::string reason;
  const double read_secs = std::chrono::duration<double>(run.keepalive).count();
  while (alive && !watch->departed) {
    queue::QueueRead read;
    try {
      read = co_await asio::co_spawn(ex, run.queue->get(read_secs),
                                     asio::bind_cancellation_slot(watch->stop.slot(), asio::use_awaitable));
    } catch (const std::exception& e) {
      // A read cut short by the client's departure (a wait for a lock gives
      // up by throwing); anything else ends the stream as a failed read.
      read = queue::QueueRead::failed(e.what());
    }
    if (watch->departed) break;
    co_await presence.renew();
    using Status = queue::QueueRead::Status;
    if (read.status == Status::Empty) {
      // Every second idle period is a whole read of twice the period: the
      // stream's own keepalive comment; in between the response's bare one.
      alive = co_await writer.write(++idle_reads % 2 == 0 ? ": keepalive\n\n" : ":\n\n");
      continue;
    }
    if (read.status == Status::Closed) {
      reason = "closed";
      break;
    }
    if (read.status == Status::Failed) {
      VQ_ERROR(kTarget, "[chat_id={}] Error reading from queue: {}", chat_id, read.text);
      reason = "queue_error";
      // The client hears why, and that nothing more comes.
      const bool told = co_await writer.write(sse_frame("error", queue_error_data(read.text)));
      if (told) co_await writer.write(sse_frame("done", kDoneData));
      break;
    }
    idle_reads = 0;
    auto forwarding = forward_message(writer, std::move(read.text), chat_id, messages, last_type);
    const auto forwarded = co_await std::move(forwarding);
    alive = forwarded.alive;
    if (forwarded.ended) {
      reason = "completed";
      break;
    }
  }
  co_await presence.withdraw();
  if (reason.empty()) {
    // The client left before the end: the agent and the queue are released
    // unless it comes back in time.
    VQ_INFO(kTarget, "[chat_id={}] SSE client disconnected: connection={}, messages={}", chat_id, run.connection_id,
            messages);
    registry.background().spawn(ex, after_departure(run.connection_id, registration, run.grace, run.queue));
    co_return;
  }
  const double alive_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  VQ_INFO(kTarget, "[chat_id={}] SSE stream ended: connection={}, reason={}, alive={:.1f}s, messages={}, last_type={}",
          chat_id, run.connection_id, reason, alive_secs, messages,
          last_type ? "Some(\"" + *last_type + "\")" : std::string("None"));
  // A queue closed under the stream belongs to a session that has ended (or
  // was replaced): its owner already cleaned up.
  if (reason != "closed" && !run.queue->is_closed())
    registry.background().spawn(
        ex, after_completion(run.connection_id, registration, agent_id, run.queue));
}

}  // namespace

std::string sse_frame(std::string_view event, std::string_view data) {
  std::string frame = "event: ";
  for (char c : event)
    if (c != '\r' && c != '\n') frame += c;
  frame += '\n';
  std::size_t begin = 0;
  for (;;) {
    std::size_t nl = data.find('\n', begin);
    frame += "data: ";
    frame.append(data.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin));
    frame += '\n';
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  frame += '\n';
  return frame;
}

Json encode_binary_fields(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(encode_binary_fields(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    if (key == "bytes_b64" && item.is_string()) {
      const auto& text = item.get_ref<const std::string&>();
      std::size_t cut = std::min<std::size_t>(text.size(), 40);
      while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      out[key] = text.substr(0, cut) + "...[" + std::to_string(text.size()) + " chars]";
    } else {
      out[key] = encode_binary_fields(item);
    }
  }
  return out;
}

asio::awaitable<http::Response> sse_stream(std::shared_ptr<AgentRouteState> state, std::string connection_id) {
  VQ_INFO(kTarget, "SSE stream request for connection: {}", connection_id);
  auto& manager = queue::QueueManager::global();
  auto q = co_await manager.get_queue(connection_id);
  if (!q) {
    const std::string text = fmt::format("Failed to get queue: {}", q.error());
    VQ_ERROR(kTarget, "{}", text);
    co_return http::Response::text(500, text);
  }
  if (!*q) {
    VQ_WARN(kTarget, "Connection not found: {}", connection_id);
    co_return http::Response::text(404, "Connection not found");
  }
  auto metadata = co_await manager.get_metadata(connection_id);
  if (!metadata) {
    VQ_ERROR(kTarget, "Failed to get metadata: {}", metadata.error());
    co_return http::Response::text(500, fmt::format("Failed to get metadata: {}", metadata.error()));
  }
  if (!*metadata) {
    VQ_WARN(kTarget, "Connection metadata not found: {}", connection_id);
    co_return http::Response::text(404, "Connection metadata not found");
  }
  // The registration the metadata names now, not one this instance read before.
  *q = co_await manager.reader_of(connection_id, std::move(*q), queue::registration_of(**metadata));
  http::Response r;
  r.status = 200;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.stream = [run = StreamRun{connection_id, std::move(**metadata), std::move(*q), state->keepalive,
                              state->disconnect_grace}](http::StreamWriter& writer) mutable {
    return event_stream(std::move(run), writer);
  };
  co_return r;
}

}  // namespace vq_server::api::agent_sse
