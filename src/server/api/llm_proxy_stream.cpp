/*
 * Opens a provider's chat stream and relays it to the HTTP client as server-sent events.
 * open_completion_stream opens the stream, fills a Relay with the ids, the model and the start
 * time, and returns a 200 response whose stream callback runs stream_completion. That coroutine
 * spawns pump, which moves items from the ChatStream into a one-slot channel. Meanwhile the relay
 * waits on either the next item or a 15-second timer, and it writes a ":" comment on silence, one
 * event per item, and "data: [DONE]" at the end. Leaving its loop for any reason cancels pump and
 * closes the channel.
 */
#include "server/api/llm_proxy_stream.h"

#include "infra/log/log.h"
#include "server/api/llm_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vq_server::api::llm_proxy {
namespace {

constexpr const char* kTarget = "vq_server::api::llm_proxy";
// The timer is re-armed on every loop pass, so a keep-alive goes out only after 15 seconds with no
// item, not every 15 seconds.
constexpr std::chrono::seconds kKeepAlive{15};
using vq_core::llm::ChatStreamChunk;
using vq_core::llm::StreamItem;
using vq_infra::json::Json;
using boost::asio::experimental::awaitable_operators::operator||;

// Items pass from the task that pulls the provider's stream to the relay
// one at a time; the end of the stream is an empty item.
using ItemChannel = boost::asio::experimental::channel<void(boost::system::error_code, std::optional<StreamItem>)>;

// Shared by the response's stream callback and stream_completion. response_id is drawn once per
// Relay, so every chunk of one answer carries the same id. created stays 0 until the provider's
// stream has opened.
struct Relay {
  std::string proxy_request_id;
  std::string model;
  std::string response_id = completion_id();
  std::uint64_t created = 0;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<vq_core::llm::ChatStream> source;
};

// One server-sent event: the "data: " prefix, then the JSON on one line, then a blank line that
// ends the event.
std::string event(const Json& data) { return "data: " + vq_infra::json::to_string(data) + "\n\n"; }

// A non-final chunk carries only its content delta with a null finish_reason. The final chunk
// carries the tool calls, the finish reason and the usage, and usage is null when the provider
// sent none. The chunk's own model name wins, and the requested model fills in when it has none.
Json chunk_json(const Relay& relay, const ChatStreamChunk& chunk) {
  Json choice = Json::object();
  choice["index"] = 0;
  Json j = Json::object();
  j["id"] = relay.response_id;
  j["object"] = "chat.completion.chunk";
  j["created"] = relay.created;
  j["model"] = chunk.model.value_or(relay.model);
  if (!chunk.is_final) {
    choice["delta"] = Json{{"content", chunk.content}};
    choice["finish_reason"] = nullptr;
    j["choices"] = Json::array({std::move(choice)});
    return j;
  }
  // The tool calls of the answer travel whole in the last delta.
  Json delta = Json::object();
  if (!chunk.tool_calls.empty()) delta["tool_calls"] = stream_tool_calls(chunk.tool_calls);
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finish_reason_of(chunk.finish_reason, !chunk.tool_calls.empty());
  j["choices"] = Json::array({std::move(choice)});
  j["usage"] = chunk.usage ? usage_json(*chunk.usage) : Json(nullptr);
  return j;
}

// A provider error becomes an error event inside the stream rather than ending the response, so
// the relay goes on to the next item.
std::string event_for(const Relay& relay, const StreamItem& item) {
  if (const auto* error = std::get_if<vq_core::llm::LLMError>(&item)) {
    VQ_WARN(kTarget, "LLM proxy stream error: {}", error->message());
    return event(server_error_body(error->message()));
  }
  const auto& chunk = std::get<ChatStreamChunk>(item);
  if (chunk.is_final && chunk.usage) {
    // Measured from relay.started, which is set before chat_stream is called, so the time includes
    // opening the stream.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - relay.started).count();
    VQ_INFO(kTarget,
            "[{}] LLM Proxy streaming completed | model={}, time={:.2f}s, prompt_tokens={}, completion_tokens={}, "
            "total_tokens={}",
            relay.proxy_request_id, relay.model, seconds, chunk.usage->prompt_tokens, chunk.usage->completion_tokens,
            chunk.usage->total_tokens);
  }
  return event(chunk_json(relay, chunk));
}

// Pulls the provider's stream into the channel until it ends or is cancelled.
asio::awaitable<void> pump(std::shared_ptr<vq_core::llm::ChatStream> source, std::shared_ptr<ItemChannel> channel) {
  for (;;) {
    // An empty item from the source is forwarded like any other item, so the relay sees the end
    // marker before pump returns.
    std::optional<StreamItem> item = co_await source->next();
    bool end = !item;
    auto sending = channel->async_send(boost::system::error_code{}, std::move(item),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(sending);
    // The send fails once the channel is closed, either by the relay's exit or by the client's
    // close. The loop ends then, or right after the end marker is sent.
    if (ec || end) co_return;
  }
}

asio::awaitable<void> stream_completion(std::shared_ptr<Relay> relay, http::StreamWriter& out) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Capacity 1 lets pump buffer one item ahead and then wait until the relay takes it.
  auto channel = std::make_shared<ItemChannel>(executor, 1);
  // The signal lives as long as the pump that holds its slot.
  auto stop_pump = std::make_shared<boost::asio::cancellation_signal>();
  // The bound slot is what stop_pump->emit reaches, cancelling pump's pending source->next or
  // async_send. The handler ignores any exception pump ends with.
  boost::asio::co_spawn(executor, pump(relay->source, channel),
                        boost::asio::bind_cancellation_slot(stop_pump->slot(), [stop_pump](std::exception_ptr) {}));
  // A client that leaves while the model is silent ends the relay at once.
  out.on_close([weak = std::weak_ptr<ItemChannel>(channel), executor] {
    boost::asio::post(executor, [weak] {
      if (auto live = weak.lock()) live->close();
    });
  });

  boost::asio::steady_timer quiet(executor);
  for (;;) {
    quiet.expires_after(kKeepAlive);
    // Named, not temporaries inside co_await: g++ 12 destroys those twice.
    auto received = channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto silent = quiet.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Completes with whichever finishes first and cancels the other. Index 1 means the timer won,
    // so nothing arrived for 15 seconds.
    auto either = std::move(received) || std::move(silent);
    auto next = co_await std::move(either);
    if (next.index() == 1) {
      // write returns false when the client can no longer be reached.
      if (!co_await out.write(":\n\n")) break;
      continue;
    }
    auto [ec, item] = std::get<0>(std::move(next));
    if (ec) break;  // the client left
    // The end marker from pump. "[DONE]" is written whatever the write returns, and the loop ends
    // either way.
    if (!item) {
      co_await out.write("data: [DONE]\n\n");
      break;
    }
    const std::string text = event_for(*relay, *item);
    if (!co_await out.write(text)) break;
  }
  // The order matters: the terminal cancellation stops a pump still waiting on the provider, and
  // the close fails any send it has pending.
  stop_pump->emit(boost::asio::cancellation_type::terminal);
  channel->close();
}

}  // namespace

asio::awaitable<http::Response> open_completion_stream(std::shared_ptr<vq_core::llm::LLMProvider> provider,
                                                       vq_core::llm::ChatRequest request, std::string model,
                                                       bool has_token) {
  auto relay = std::make_shared<Relay>();
  // Used only to tie this request's log lines together.
  relay->proxy_request_id = uuid_hex();
  relay->model = model;
  // The token itself never reaches the log.
  VQ_INFO(kTarget, "[{}] LLM Proxy streaming | model={}, api_key={}", relay->proxy_request_id, model,
          has_token ? "Some(<redacted>)" : "None");
  relay->started = std::chrono::steady_clock::now();
  auto opened = co_await provider->chat_stream(std::move(request), std::move(model));
  if (!opened) {
    VQ_ERROR(kTarget, "LLM proxy stream init failed: {}", opened.error().with_causes());
    // The stream never opened, so the client gets an ordinary 500 JSON answer instead of an event
    // stream.
    co_return http::Response::json(500, vq_infra::json::to_string(server_error_body(opened.error().message)));
  }
  relay->source = std::make_shared<vq_core::llm::ChatStream>(std::move(*opened));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock before the epoch gives a negative count, which is clamped to 0 rather than wrapped by
  // the unsigned cast.
  relay->created = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  http::Response response;
  response.status = 200;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  // Capturing provider keeps the provider alive for as long as the stream callback exists,
  // alongside the ChatStream it produced.
  response.stream = [relay, provider](http::StreamWriter& out) { return stream_completion(relay, out); };
  co_return response;
}

}  // namespace vq_server::api::llm_proxy
