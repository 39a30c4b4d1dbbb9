#pragma once
// Domain records of the outside services the server talks to: the trigger
// API, the agent delegation service, the chat-socket service and the model
// request log. Each accessor computes its record once, on first use.
#include <cstdint>
#include <string>

namespace vq_core::config::domains {

namespace trigger_system {
struct TriggerSystemConfig {
  std::string api_base_url = "http://localhost:8091";
  bool api_base_url_set = false;  // whether the configuration gave one

  bool operator==(const TriggerSystemConfig&) const = default;
};
const TriggerSystemConfig& config();
TriggerSystemConfig load();
}  // namespace trigger_system

namespace agent_delegator {
struct AgentDelegatorConfig {
  std::string api_base_url;
  std::string api_key;

  bool operator==(const AgentDelegatorConfig&) const = default;
};
const AgentDelegatorConfig& config();
AgentDelegatorConfig load();
}  // namespace agent_delegator

namespace websocket {
struct WebSocketClientConfig {
  bool enabled = false;
  std::string server_url = "wss://ws.velquin.ai/agent-ws";
  std::string client_id_env_var = "VQBOT_DEVICE_ID";
  std::string version = "1.0.0";
  std::uint64_t heartbeat_interval_secs = 30;
  std::uint64_t max_reconnect_delay_secs = 300;
  bool ssl_verify = true;
  bool enable_application_ping = true;

  bool operator==(const WebSocketClientConfig&) const = default;
};
const WebSocketClientConfig& config();
WebSocketClientConfig load();
}  // namespace websocket

namespace llm_request_logging {
struct LlmRequestLoggingConfig {
  bool enabled = true;
  std::string backend = "sqlite";
  std::string sqlite_database_path = "~/.velquin/llm_logs.db";
  std::string mysql_host = "localhost";
  std::uint16_t mysql_port = 3306;
  std::string mysql_database = "llm_logs";
  std::string mysql_username;
  std::string mysql_password;
  std::uint32_t mysql_max_connections = 10;

  bool operator==(const LlmRequestLoggingConfig&) const = default;
};
const LlmRequestLoggingConfig& config();
LlmRequestLoggingConfig load();
}  // namespace llm_request_logging

}  // namespace vq_core::config::domains
