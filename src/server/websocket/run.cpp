#include "server/websocket/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>

#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"
#include "server/websocket/client.h"

namespace vq_server::websocket {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vq_server::websocket";
// Relayed requests may be long agent calls; the limit covers the whole answer.
constexpr auto kRelayTimeout = std::chrono::seconds(1200);
// The longest heartbeat interval kept: a larger one is of no use to a live
// link, and one of 10^10 seconds or more overflows the timer's nanoseconds.
constexpr std::uint64_t kLongestHeartbeatSecs = 24 * 60 * 60;

bool application_ping(bool configured) {
  const char* raw = vq_infra::process::env_setting("ENABLE_APPLICATION_PING");
  if (!raw || !vq_infra::text::is_valid_utf8(raw)) return configured;
  std::string value(vq_infra::text::trim_white_space(raw));
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value != "false";
}

}  // namespace

WsClientConfig client_config(const vq_core::config::domains::websocket::WebSocketClientConfig& settings) {
  WsClientConfig config;
  config.server_url = settings.server_url;
  config.client_id_env_var = settings.client_id_env_var;
  config.version = settings.version;
  // An interval of 0 would send pings back to back for as long as the link lives.
  config.heartbeat_interval = std::chrono::seconds(
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(settings.heartbeat_interval_secs, 1, kLongestHeartbeatSecs)));
  config.ssl_verify = settings.ssl_verify;
  config.enable_application_ping = application_ping(settings.enable_application_ping);
  return config;
}

asio::awaitable<void> run(std::uint16_t port) {
  const auto& settings = vq_core::config::domains::websocket::config();
  if (!settings.enabled) {
    VQ_INFO(kTarget, "WebSocket client disabled by config");
    co_return;
  }
  VQ_INFO(kTarget, "Starting WebSocket client: server={}", settings.server_url);
  auto config = std::make_shared<const WsClientConfig>(client_config(settings));
  auto client = vq_infra::http_client::HttpClient::create(
      vq_infra::http_client::Options{.total_timeout = kRelayTimeout, .use_proxy = false});
  if (!client) {
    VQ_ERROR(kTarget, "WebSocket client not started: relay HTTP client failed: {}", client.error().message);
    co_return;
  }
  auto handler = MessageHandler::for_port(port, std::move(*client));
  VQ_INFO(kTarget, "WebSocket client starting: server={}, local={}", settings.server_url, handler.local_base_url);
  VQ_INFO(kTarget, "Application-layer ping/pong: {}", config->enable_application_ping ? "ENABLED" : "DISABLED");
  WsClient ws_client(std::move(handler), std::move(config));
  co_await ws_client.run();
}

void start(const asio::any_io_executor& executor, std::uint16_t port) {
  asio::co_spawn(asio::make_strand(executor), run(port), asio::detached);
}

}  // namespace vq_server::websocket
