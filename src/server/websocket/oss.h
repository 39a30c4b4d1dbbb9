#pragma once
// Bodies that travel beside the chat socket: large relayed answers go up to
// the product's object storage, request bodies come down from a URL the
// service names.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vq_server::websocket::oss {

inline constexpr std::string_view kTransferKeyPrefix = "VQbot/websocket-transfers/";

// An error with its cause: `message` reaches the service, `cause` the log.
struct TransferError {
  std::string message;
  std::string cause;
  std::string long_form() const { return cause.empty() ? message : message + ": " + cause; }
};

// The trace id as one segment of an object's path: every byte but the
// unreserved ones percent-encoded, so no "/", "?" or "#" the service sends
// can move the object to another folder or bucket or add a query; an id that
// would leave the segment empty, "." or "..", gets a "_" in front.
std::string transfer_segment(std::string_view trace_id);

// "VQbot/websocket-transfers/<trace id segment>/<uuid>.bin", as it goes into
// the object's URL.
std::string transfer_key(std::string_view trace_id);

// Stores `body` as application/octet-stream; its public URL.
boost::asio::awaitable<std::expected<std::string, TransferError>> upload_binary(std::string body,
                                                                               std::string trace_id);

// The body behind an http or https URL; any other scheme, or an answer
// outside 2xx, fails.
boost::asio::awaitable<std::expected<std::string, TransferError>> download_binary(std::string url);

}  // namespace vq_server::websocket::oss
