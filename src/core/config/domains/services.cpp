/*
 * Loads four service records from the process-wide settings document: the trigger API, the agent
 * delegator, the chat-socket client and the model request log. Each load starts from its struct's
 * defaults and overwrites only keys that are present and hold the right kind of value. Each
 * config() computes its record on first call and returns that same record afterwards.
 */
#include "core/config/domains/services.h"

#include "core/config/domains/read.h"

namespace vq_core::config::domains {

namespace trigger_system {
TriggerSystemConfig load() {
  TriggerSystemConfig config;
  const auto value = get_value("trigger_system.api_base_url");
  // The flag is true only when the key holds text. A missing key or a value of another kind leaves
  // the flag false and the localhost default in place, so callers can tell a configured URL from
  // the default.
  config.api_base_url_set = value && value->as_text();
  // Reusing the fetched value means the key is looked up only once.
  read_text(value ? &*value : nullptr, config.api_base_url);
  return config;
}
const TriggerSystemConfig& config() { return computed_once<load>(); }
}  // namespace trigger_system

namespace agent_delegator {
AgentDelegatorConfig load() {
  AgentDelegatorConfig config;
  read_text("agent_delegator.api_base_url", config.api_base_url);
  read_text("agent_delegator.api_key", config.api_key);
  return config;
}
const AgentDelegatorConfig& config() { return computed_once<load>(); }
}  // namespace agent_delegator

namespace websocket {
WebSocketClientConfig load() {
  WebSocketClientConfig config;
  read_bool("websocket.enabled", config.enabled);
  read_text("websocket.server_url", config.server_url);
  read_text("websocket.client_id_env_var", config.client_id_env_var);
  read_text("websocket.version", config.version);
  // A value that read_uint cannot take as an unsigned integer leaves the defaults of 30 and 300
  // seconds.
  read_uint("websocket.heartbeat_interval_secs", config.heartbeat_interval_secs);
  read_uint("websocket.max_reconnect_delay_secs", config.max_reconnect_delay_secs);
  read_bool("websocket.ssl_verify", config.ssl_verify);
  read_bool("websocket.enable_application_ping", config.enable_application_ping);
  return config;
}
const WebSocketClientConfig& config() { return computed_once<load>(); }
}  // namespace websocket

namespace llm_request_logging {
LlmRequestLoggingConfig load() {
  LlmRequestLoggingConfig config;
  read_bool("llm_request_logging.enabled", config.enabled);
  read_text("llm_request_logging.backend", config.backend);
  read_text("llm_request_logging.sqlite.database_path", config.sqlite_database_path);
  read_text("llm_request_logging.mysql.host", config.mysql_host);
  read_uint("llm_request_logging.mysql.port", config.mysql_port);
  read_text("llm_request_logging.mysql.database", config.mysql_database);
  read_text("llm_request_logging.mysql.username", config.mysql_username);
  read_text("llm_request_logging.mysql.password", config.mysql_password);
  // mysql.port is a 16-bit field and max_connections a 32-bit one, and read_uint casts into them.
  // Larger integers keep only their low bits, so a port of 65537 becomes 1.
  read_uint("llm_request_logging.mysql.max_connections", config.mysql_max_connections);
  return config;
}
const LlmRequestLoggingConfig& config() { return computed_once<load>(); }
}  // namespace llm_request_logging

}  // namespace vq_core::config::domains
