#pragma once
// The client's only link to the Claude Code program: the Transport interface
// and its one implementation, which runs the program as a child process and
// serves its standard streams with three tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <any>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "wrenlow/detail/channel.h"
#include "infra/process/child.h"
#include "wrenlow/errors.h"
#include "wrenlow/json.h"
#include "wrenlow/messages.h"
#include "wrenlow/options.h"

namespace wrenlow {

namespace asio = boost::asio;

namespace detail {
// Whether the child has exited; the stream readers race their reads with it.
struct ExitState : SignalCore {
  bool exited = false;
};
asio::awaitable<bool> wait_exited(std::shared_ptr<ExitState> exit);
}  // namespace detail

struct ControlResponseNotice {
  std::string request_id;
  bool success = false;
};

// The transport-level interrupt request.
struct ControlRequest {
  std::string request_id;  // kind Interrupt
};

// Fans each published message out to every subscriber. Unlike a ring that
// drops the oldest, publishing waits for room in each subscriber's queue, so
// no subscriber silently loses a message (the final result above all).
class MessageBroadcast {
 public:
  explicit MessageBroadcast(std::size_t capacity) : capacity_(capacity) {}
  // Every message published from now on; the stream ends once every
  // publisher handle is gone and the queue is read.
  detail::Receiver<Message> subscribe();
  asio::awaitable<void> publish(const Message& message);
  // Ends every subscription (after its queued messages).
  void close();

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::vector<detail::Sender<Message>> subscribers_;
};

// A handle that keeps the broadcast open; the last one closes it.
class MessagePublisher {
 public:
  explicit MessagePublisher(std::shared_ptr<MessageBroadcast> b);
  MessagePublisher(const MessagePublisher& other);
  MessagePublisher& operator=(const MessagePublisher&) = delete;
  ~MessagePublisher();
  MessageBroadcast& operator*() const { return *broadcast_; }
  MessageBroadcast* operator->() const { return broadcast_.get(); }

 private:
  std::shared_ptr<MessageBroadcast> broadcast_;
  std::shared_ptr<std::atomic<int>> count_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::any as_any() = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> connect() = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> send_message(const InputMessage& message) = 0;
  // Every message published from now on; an empty, ended stream when never connected.
  virtual detail::Receiver<Message> receive_messages() = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> send_control_request(const ControlRequest& request) = 0;
  virtual asio::awaitable<std::optional<ControlResponseNotice>> receive_control_response() = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> send_sdk_control_request(const Json& request) = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> send_sdk_control_response(const Json& response) = 0;
  virtual std::optional<detail::Receiver<Json>> take_sdk_control_receiver() = 0;
  virtual bool is_connected() const = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> disconnect() = 0;
  virtual asio::awaitable<std::expected<void, SdkError>> end_input() = 0;
};

namespace transport::subprocess {

enum class TransportState { Disconnected, Connecting, Connected, Disconnecting };

class SubprocessTransport : public Transport {
 public:
  SubprocessTransport(ClaudeCodeOptions options, std::filesystem::path cli_path, asio::any_io_executor ex);
  ~SubprocessTransport() override;

  std::any as_any() override { return this; }
  asio::awaitable<std::expected<void, SdkError>> connect() override;
  asio::awaitable<std::expected<void, SdkError>> send_message(const InputMessage& message) override;
  detail::Receiver<Message> receive_messages() override;
  asio::awaitable<std::expected<void, SdkError>> send_control_request(const ControlRequest& request) override;
  asio::awaitable<std::optional<ControlResponseNotice>> receive_control_response() override;
  asio::awaitable<std::expected<void, SdkError>> send_sdk_control_request(const Json& request) override;
  asio::awaitable<std::expected<void, SdkError>> send_sdk_control_response(const Json& response) override;
  std::optional<detail::Receiver<Json>> take_sdk_control_receiver() override;
  bool is_connected() const override { return state_ == TransportState::Connected; }
  asio::awaitable<std::expected<void, SdkError>> disconnect() override;
  asio::awaitable<std::expected<void, SdkError>> end_input() override;

  TransportState state() const { return state_; }
  const std::filesystem::path& cli_path() const { return cli_path_; }
  // The control-response notices that a pending control request took: these
  // are not queued, since only the transport-level interrupt reads notices.
  std::shared_ptr<std::function<bool(const std::string&)>> notice_filter;

 private:
  asio::awaitable<void> check_version();
  asio::awaitable<std::expected<void, SdkError>> queue_line(std::string line);

  ClaudeCodeOptions options_;
  std::filesystem::path cli_path_;
  asio::any_io_executor ex_;
  std::shared_ptr<vq_infra::process::Child> child_;
  std::shared_ptr<detail::ExitState> child_exit_;
  std::optional<detail::Sender<std::string>> stdin_tx_;
  std::optional<MessagePublisher> message_tx_;
  std::optional<detail::Receiver<ControlResponseNotice>> control_response_rx_;
  std::optional<detail::Receiver<Json>> sdk_control_rx_;
  TransportState state_ = TransportState::Disconnected;
};

// Parses a `--version` answer ("2.1.3 (Claude Code)", "tool/v1.9.3").
struct CliVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
};
std::optional<CliVersion> parse_cli_version(std::string_view output);

// Line framing and routing of the child's output, exposed for tests.
// Splits `chunk` into complete lines (without "\n" and one "\r"), keeping the
// unfinished rest in `pending`.
std::vector<std::string> split_lines(std::string& pending, std::string_view chunk);
// The line with invalid UTF-8 sequences replaced by U+FFFD; nullopt when valid.
std::optional<std::string> repair_utf8(std::string_view line);

}  // namespace transport::subprocess
}  // namespace wrenlow
