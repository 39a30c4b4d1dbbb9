/*
 * Drives one CLI subprocess through a Transport, adding an InternalQuery control protocol when the
 * options ask for a tool-use callback, hooks, MCP servers or file checkpointing. connect starts
 * the transport, initializes the control protocol, marks the client connected, subscribes to
 * transport messages and spawns receive_loop_with. That loop hands each message to the current
 * consumer channel, or to a buffer when there is none. receive_messages installs a fresh channel
 * and replays the buffer into it, and MessageStream reads that channel and can stop after a
 * result. Transport calls are serialized by the holder's async mutex and control requests by
 * query_mutex_, while state and sessions use plain mutexes.
 */
#include "wrenlow/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "infra/log/log.h"
#include "wrenlow/command.h"

namespace wrenlow {
namespace {
constexpr const char* kTarget = "wrenlow::client";
constexpr std::size_t kConsumerCapacity = 100;
using namespace asio::experimental::awaitable_operators;

// When none of these is set, query_ stays null, and interrupt goes through the transport directly.
bool needs_control_protocol(const ClaudeCodeOptions& o) {
  return o.can_use_tool || o.hooks || !o.mcp_servers.empty() || o.enable_file_checkpointing;
}

// A failed CLI lookup is only logged; the transport is still built, with an empty path.
std::unique_ptr<Transport> make_transport(const ClaudeCodeOptions& options, const asio::any_io_executor& ex) {
  std::filesystem::path cli;
  if (auto found = transport::subprocess::find_claude_cli()) cli = *found;
  else VQ_ERROR(kTarget, "Failed to create transport: {}", found.error().display());
  return std::make_unique<transport::subprocess::SubprocessTransport>(options, cli, ex);
}
}  // namespace

asio::awaitable<std::optional<MessageResult>> MessageStream::next() {
  if (done_) co_return std::nullopt;
  auto item = co_await rx_.receive();
  // Only a successful ResultMessage ends a stream made with stop_after_result. That result is
  // still returned, and only later calls get nullopt; error items pass through.
  if (item && stop_after_result_ && item->has_value() && std::holds_alternative<ResultMessage>(**item)) done_ = true;
  co_return item;
}

ClaudeClient::ClaudeClient(ClaudeCodeOptions options, asio::any_io_executor ex)
    : ClaudeClient(options, ex, make_transport(options, ex)) {}

ClaudeClient::ClaudeClient(ClaudeCodeOptions options, asio::any_io_executor ex, std::unique_ptr<Transport> transport)
    : options_(std::move(options)), ex_(std::move(ex)) {
  shared_->transport = std::make_shared<TransportHolder>();
  shared_->transport->transport = std::move(transport);
  // The notice filter captures only the pending set, not the query itself.
  if (needs_control_protocol(options_)) {
    query_ = std::make_shared<InternalQuery>(shared_->transport, options_);
    // Answers that a pending request takes leave no notice behind.
    if (auto* sub = std::any_cast<transport::subprocess::SubprocessTransport*>(
            shared_->transport->transport->as_any()))
      sub->notice_filter = std::make_shared<std::function<bool(const std::string&)>>(
          [pending = query_->pending()](const std::string& id) { return pending->contains(id); });
  }
}

ClaudeClient::~ClaudeClient() {
  // A disconnected client spawns nothing. The task captures shared_ rather than this, so it can
  // run after the client is destroyed.
  if (state() != ClientState::Connected) return;
  // Stops the program in the background; the transport's release ends the
  // process group even when this task never runs.
  asio::co_spawn(
      ex_,
      [shared = shared_]() -> asio::awaitable<void> {
        auto guard = co_await shared->transport->mutex.lock();
        auto done = co_await shared->transport->transport->disconnect();
        if (!done) VQ_DEBUG(kTarget, "Error disconnecting in drop: {}", done.error().display());
      },
      asio::detached);
}

ClientState ClaudeClient::state() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

void ClaudeClient::set_state(ClientState s) {
  std::lock_guard lock(shared_->state_mutex);
  shared_->state = s;
}

bool ClaudeClient::is_connected() const { return state() == ClientState::Connected; }

std::optional<SessionInfo> ClaudeClient::session(const std::string& id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::start_control_protocol() {
  std::optional<detail::Receiver<Json>> control;
  {
    auto guard = co_await shared_->transport->mutex.lock();
    control = shared_->transport->transport->take_sdk_control_receiver();
  }
  // If the transport offers no control receiver, no handler task starts, but the initialize
  // request is still sent.
  if (control)
    asio::co_spawn(
        ex_,
        [query = query_, rx = std::move(*control)]() mutable -> asio::awaitable<void> {
          co_await query->handle_control_messages(std::move(rx));
        },
        asio::detached);
  SDKControlInitializeRequest init;
  // Hooks are registered before the initialize request because their callback ids travel inside
  // it.
  init.hooks = query_->register_hooks();
  SDKControlRequest request = std::move(init);
  auto answered = co_await query_->send_control_request(std::move(request));
  if (!answered) co_return std::unexpected(answered.error());
  VQ_DEBUG("wrenlow::internal_query", "Initialization request sent with hook callback IDs");
  VQ_INFO("wrenlow::internal_query", "Initialized SDK control protocol");
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::connect(std::optional<std::string> prompt) {
  // A client that is already connected returns success at once and does not send the prompt.
  if (state() == ClientState::Connected) co_return std::expected<void, SdkError>{};
  {
    auto guard = co_await shared_->transport->mutex.lock();
    auto connected = co_await shared_->transport->transport->connect();
    if (!connected) co_return connected;
  }
  if (query_) {
    auto guard = co_await query_mutex_.lock();
    auto started = co_await start_control_protocol();
    if (!started) {
      // A connect that fails leaves no process behind.
      auto tguard = co_await shared_->transport->mutex.lock();
      co_await shared_->transport->transport->disconnect();
      co_return started;
    }
  }
  // State turns Connected only after the transport and any control protocol are up, so the
  // send_prompt call below passes its state check.
  set_state(ClientState::Connected);
  VQ_INFO(kTarget, "Connected to Claude CLI");
  // Subscribe before the prompt goes out, so no message of the turn is missed.
  detail::Receiver<Message> subscription;
  {
    auto guard = co_await shared_->transport->mutex.lock();
    subscription = shared_->transport->transport->receive_messages();
  }
  // The receive task captures delivery_ and not the client, so it runs apart from the client
  // object and ends when the subscription yields no more messages.
  asio::co_spawn(
      ex_,
      [shared = delivery_, sub = std::move(subscription)]() mutable -> asio::awaitable<void> {
        co_await receive_loop_with(std::move(shared), std::move(sub));
      },
      asio::detached);
  // A failed prompt send is returned as an error, but the client stays Connected.
  if (prompt) co_return co_await send_prompt(*prompt);
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::send_prompt(const std::string& prompt) {
  if (state() != ClientState::Connected) co_return std::unexpected(SdkError::invalid_state("Not connected"));
  // Every prompt uses the single session "default". Its entry is created on first use, and
  // message_count is bumped before the send, so a failed send still counts.
  const std::string session_id = "default";
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      VQ_DEBUG(kTarget, "Creating new session: {}", session_id);
      it = sessions_.emplace(session_id, SessionInfo{session_id, std::chrono::system_clock::now(), 0}).first;
    }
    it->second.message_count += 1;
  }
  {
    auto guard = co_await shared_->transport->mutex.lock();
    auto turn = InputMessage::user_turn(prompt, session_id);
    auto sent = co_await shared_->transport->transport->send_message(turn);
    if (!sent) co_return sent;
  }
  VQ_DEBUG(kTarget, "Sent request to Claude");
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<void> ClaudeClient::receive_loop_with(std::shared_ptr<Delivery> shared, detail::Receiver<Message> sub) {
  // Each result updates the token totals and triggers a budget check before delivery. A system
  // init message is also put in the buffer even when a consumer receives it, so the next
  // receive_messages call replays it.
  while (auto message = co_await sub.receive()) {
    if (const auto* result = std::get_if<ResultMessage>(&*message)) {
      shared->tokens.record_result(result->usage, result->total_cost_usd);
      shared->tokens.check_budget();
    }
    if (const auto* system = std::get_if<SystemMessage>(&*message); system && system->subtype == "init") {
      std::lock_guard lock(shared->buffer_mutex);
      shared->message_buffer.push_back(*message);
    }
    auto guard = co_await shared->sender_mutex.lock();
    MessageResult copy(*message);
    // A message falls back to the buffer when no channel is installed or the send fails. The
    // sender lock is held meanwhile, so receive_messages cannot swap channels in the middle of a
    // delivery.
    if (shared->message_sender && co_await shared->message_sender->send(std::move(copy))) continue;
    std::lock_guard lock(shared->buffer_mutex);
    shared->message_buffer.push_back(std::move(*message));
  }
  VQ_DEBUG(kTarget, "Message receiver task ended");
}

asio::awaitable<MessageStream> ClaudeClient::receive_messages() {
  // The buffer is swapped out under its lock and replayed by a separate task, so this call never
  // waits on a full channel of 100 items.
  auto [tx, rx] = detail::make_channel<MessageResult>(kConsumerCapacity);
  std::vector<Message> taken;
  {
    std::lock_guard lock(delivery_->buffer_mutex);
    taken.swap(delivery_->message_buffer);
  }
  asio::co_spawn(
      ex_,
      [drain = tx, taken = std::move(taken)]() mutable -> asio::awaitable<void> {
        for (auto& m : taken) {
          MessageResult item(std::move(m));
          if (!co_await drain.send(std::move(item))) break;
        }
      },
      asio::detached);
  {
    auto guard = co_await delivery_->sender_mutex.lock();
    // Replacing the sender means earlier streams no longer get live messages from the receive
    // loop.
    delivery_->message_sender = std::move(tx);
  }
  co_return MessageStream(std::move(rx));
}

asio::awaitable<MessageStream> ClaudeClient::receive_response() {
  auto stream = co_await receive_messages();
  // Uses the same kind of fresh channel, but with stop_after_result set, so the stream ends after
  // the turn's result.
  co_return MessageStream(std::move(stream), true);
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::interrupt() {
  if (state() != ClientState::Connected) co_return std::unexpected(SdkError::invalid_state("Not connected"));
  if (!query_) co_return co_await transport_interrupt();
  auto guard = co_await query_mutex_.lock();
  // Named, not a braced temporary: GCC 12 destroys a braced temporary in a
  // co_await expression twice.
  SDKControlRequest request = SDKControlInterruptRequest();
  auto answered = co_await query_->send_control_request(std::move(request));
  if (!answered) co_return std::unexpected(answered.error());
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::transport_interrupt() {
  std::string id;
  {
    std::lock_guard lock(interrupt_mutex_);
    // Ids run interrupt_1, interrupt_2 and so on, counted per client under their own mutex.
    id = "interrupt_" + std::to_string(++interrupt_counter_);
  }
  // The transport lock is held for the whole exchange, including the wait of up to five seconds,
  // so other transport calls queue behind it.
  auto guard = co_await shared_->transport->mutex.lock();
  ControlRequest request;
  request.request_id = id;
  auto sent = co_await shared_->transport->transport->send_control_request(request);
  if (!sent) co_return sent;
  VQ_INFO(kTarget, "Sent interrupt request: {}", id);
  asio::steady_timer timer(ex_, std::chrono::seconds(5));
  auto notice = shared_->transport->transport->receive_control_response();
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Races the next control response against the 5 s timer; the loser is cancelled, and index 1
  // means the timer finished first.
  auto either = std::move(notice) || std::move(expired);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 1) co_return std::unexpected(SdkError::timeout(5));
  auto acknowledged = std::get<0>(std::move(outcome));
  if (!acknowledged) co_return std::unexpected(SdkError::control_request_error("No interrupt acknowledgment received"));
  // The response must carry this call's id and report success. A response to any other request
  // counts as a failure instead of being skipped.
  if (acknowledged->request_id != id || !acknowledged->success)
    co_return std::unexpected(SdkError::control_request_error("Interrupt not acknowledged successfully"));
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::rewind_files(std::string user_message_id) {
  if (state() != ClientState::Connected)
    co_return std::unexpected(SdkError::invalid_state("Not connected. Call connect() first."));
  // The checks run in order: connection, then the option, then the presence of the query handler.
  if (!options_.enable_file_checkpointing)
    co_return std::unexpected(SdkError::invalid_state(
        "File checkpointing is not enabled. Set ClaudeCodeOptions::builder().enable_file_checkpointing(true)."));
  if (!query_)
    co_return std::unexpected(SdkError::invalid_state(
        "Query handler not initialized. Enable control protocol features (can_use_tool, hooks, mcp_servers, or "
        "enable_file_checkpointing)."));
  auto guard = co_await query_mutex_.lock();
  SDKControlRewindFilesRequest request;
  request.user_message_id = std::move(user_message_id);
  SDKControlRequest wrapped = std::move(request);
  auto answered = co_await query_->send_control_request(std::move(wrapped));
  if (!answered) co_return std::unexpected(answered.error());
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> ClaudeClient::disconnect() {
  // If the transport's disconnect fails, the state stays Connected and the sessions are kept, so
  // the call can be tried again.
  if (state() == ClientState::Disconnected) co_return std::expected<void, SdkError>{};
  {
    auto guard = co_await shared_->transport->mutex.lock();
    auto done = co_await shared_->transport->transport->disconnect();
    if (!done) co_return done;
  }
  set_state(ClientState::Disconnected);
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.clear();
  }
  VQ_INFO(kTarget, "Disconnected from Claude CLI");
  co_return std::expected<void, SdkError>{};
}

}  // namespace wrenlow
