#pragma once
// The client's control-protocol side: outbound control requests matched to
// their answers, and the control reader that answers the program's requests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wrenlow/control.h"
#include "wrenlow/detail/channel.h"
#include "wrenlow/errors.h"
#include "wrenlow/hooks.h"
#include "wrenlow/options.h"
#include "wrenlow/transport.h"

namespace wrenlow {

// The client's transport behind its asynchronous lock.
struct TransportHolder {
  detail::AsyncMutex mutex;
  std::unique_ptr<Transport> transport;
};

// Requests waiting for their answer, by request id.
class PendingRequests {
 public:
  detail::Receiver<Json> add(const std::string& id);
  // Hands the answer to the waiting request; false when nobody waits.
  bool deliver(const std::string& id, Json response);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  // Ends every wait: the program can no longer answer.
  void fail_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, detail::Sender<Json>> waiting_;
};

using SdkServers = std::map<std::string, std::shared_ptr<SdkServerObject>>;

class InternalQuery {
 public:
  InternalQuery(std::shared_ptr<TransportHolder> transport, const ClaudeCodeOptions& options);

  // Sends one request and waits for its answer's payload.
  asio::awaitable<std::expected<Json, SdkError>> send_control_request(SDKControlRequest request);
  // Gives every hook callback an id and builds the "hooks" announcement;
  // nullopt when the run has no hooks option.
  std::optional<Json> register_hooks();

  // The control reader: consumes the program's control lines until the
  // stdout reader ends.
  asio::awaitable<void> handle_control_messages(detail::Receiver<Json> control);

  std::shared_ptr<PendingRequests> pending() const { return pending_; }
  std::size_t hook_callback_count() const;
  bool has_hook_callback(const std::string& id) const;

  std::chrono::seconds request_timeout{60};

 private:
  asio::awaitable<void> answer(const Json& answer);
  asio::awaitable<void> route_response(const Json& value);
  asio::awaitable<void> handle_can_use_tool(const Json& request, const Json& id);
  asio::awaitable<void> handle_hook_callback(const Json& request, const Json& id);
  asio::awaitable<void> handle_mcp_message(const Json& request, const Json& id);

  std::shared_ptr<TransportHolder> transport_;
  std::shared_ptr<CanUseTool> can_use_tool_;
  std::optional<HookMap> hooks_;
  SdkServers servers_;
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();
  mutable std::mutex counters_mutex_;  // guards the two counters and the callback table
  std::uint64_t request_counter_ = 0;
  std::uint64_t hook_counter_ = 0;
  std::map<std::string, std::shared_ptr<HookCallback>> hook_callbacks_;
};

}  // namespace wrenlow
