#pragma once
// ClaudeClient: drives one Claude Code run — connect with a prompt, stream
// the program's messages, interrupt a turn, rewind files, disconnect.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "wrenlow/detail/channel.h"
#include "wrenlow/errors.h"
#include "wrenlow/internal_query.h"
#include "wrenlow/messages.h"
#include "wrenlow/options.h"
#include "wrenlow/token_tracker.h"
#include "wrenlow/transport.h"

namespace wrenlow {

enum class ClientState { Disconnected, Connected };

struct SessionInfo {
  std::string id;
  std::chrono::system_clock::time_point created_at;
  std::uint64_t message_count = 0;
};

using MessageResult = std::expected<Message, SdkError>;

// The consumer's stream of messages.
class MessageStream {
 public:
  explicit MessageStream(detail::Receiver<MessageResult> rx, bool stop_after_result = false)
      : rx_(std::move(rx)), stop_after_result_(stop_after_result) {}
  MessageStream(MessageStream&& other, bool stop_after_result)
      : rx_(std::move(other.rx_)), stop_after_result_(stop_after_result) {}
  MessageStream(MessageStream&&) = default;
  // The next item; nullopt when the stream has ended.
  asio::awaitable<std::optional<MessageResult>> next();

 private:
  detail::Receiver<MessageResult> rx_;
  bool stop_after_result_;
  bool done_ = false;
};

class ClaudeClient {
 public:
  ClaudeClient(ClaudeCodeOptions options, asio::any_io_executor ex);
  // With a transport of the caller's (tests).
  ClaudeClient(ClaudeCodeOptions options, asio::any_io_executor ex, std::unique_ptr<Transport> transport);
  ~ClaudeClient();
  ClaudeClient(const ClaudeClient&) = delete;
  ClaudeClient& operator=(const ClaudeClient&) = delete;

  asio::awaitable<std::expected<void, SdkError>> connect(std::optional<std::string> prompt);
  asio::awaitable<MessageStream> receive_messages();
  asio::awaitable<MessageStream> receive_response();
  asio::awaitable<std::expected<void, SdkError>> interrupt();
  asio::awaitable<std::expected<void, SdkError>> rewind_files(std::string user_message_id);
  asio::awaitable<std::expected<void, SdkError>> disconnect();

  bool is_connected() const;
  TokenUsage& token_usage() { return delivery_->tokens; }
  std::optional<SessionInfo> session(const std::string& id) const;
  // The control-protocol side, when the options ask for it.
  InternalQuery* query() { return query_.get(); }
  Transport& transport() { return *shared_->transport->transport; }

 private:
  // What the background tasks share with the client.
  struct Shared {
    std::shared_ptr<TransportHolder> transport;
    std::mutex state_mutex;
    ClientState state = ClientState::Disconnected;
  };
  // What the message receiver task uses. It holds no reference to the
  // transport, whose release is what ends the task.
  struct Delivery {
    detail::AsyncMutex sender_mutex;
    std::optional<detail::Sender<MessageResult>> message_sender;  // guarded by sender_mutex
    std::mutex buffer_mutex;
    std::vector<Message> message_buffer;
    TokenUsage tokens;
  };

  static asio::awaitable<void> receive_loop_with(std::shared_ptr<Delivery> shared, detail::Receiver<Message> sub);
  asio::awaitable<std::expected<void, SdkError>> send_prompt(const std::string& prompt);
  asio::awaitable<std::expected<void, SdkError>> start_control_protocol();
  asio::awaitable<std::expected<void, SdkError>> transport_interrupt();
  ClientState state() const;
  void set_state(ClientState s);

  ClaudeCodeOptions options_;
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  std::shared_ptr<InternalQuery> query_;
  detail::AsyncMutex query_mutex_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, SessionInfo> sessions_;
  std::mutex interrupt_mutex_;
  std::uint64_t interrupt_counter_ = 0;
};

}  // namespace wrenlow
