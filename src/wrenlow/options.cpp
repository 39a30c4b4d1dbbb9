/*
 * Turns option records into the JSON objects written for the program: MCP server configurations,
 * agent definitions and sandbox settings. Optional fields are written only when set, and keys
 * appear in the order they are assigned because Json keeps insertion order.
 */
#include "wrenlow/options.h"

namespace wrenlow {

Json mcp_server_to_value(const McpServerConfig& server) {
  Json out = Json::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        // Stdio servers write their command and, when set, args and env; the env map's keys come
        // out sorted, as std::map iterates.
        if constexpr (std::is_same_v<T, McpStdioServer>) {
          out["type"] = "stdio";
          out["command"] = s.command;
          if (s.args) out["args"] = *s.args;
          if (s.env) out["env"] = Json(*s.env);
        } else if constexpr (std::is_same_v<T, McpSdkServer>) {
          // An SDK server writes only its name; its instance stays in the process.
          out["type"] = "sdk";
          out["name"] = s.name;
        } else {
          // The SSE and HTTP alternatives share the url and headers shape and differ only in the
          // written type.
          out["type"] = std::is_same_v<T, McpSseServer> ? "sse" : "http";
          out["url"] = s.url;
          if (s.headers) out["headers"] = Json(*s.headers);
        }
      },
      server);
  return out;
}

Json AgentDefinition::to_value() const {
  Json out = Json::object();
  out["description"] = description;
  out["prompt"] = prompt;
  if (tools) out["tools"] = *tools;
  if (model) out["model"] = *model;
  return out;
}

Json SandboxSettings::to_value() const {
  Json out = Json::object();
  if (enabled) out["enabled"] = *enabled;
  if (auto_allow_bash_if_sandboxed) out["autoAllowBashIfSandboxed"] = *auto_allow_bash_if_sandboxed;
  if (excluded_commands) out["excludedCommands"] = *excluded_commands;
  if (allow_unsandboxed_commands) out["allowUnsandboxedCommands"] = *allow_unsandboxed_commands;
  // A set network record is always written, even as {} when none of its fields are set;
  // ignoreViolations below works the same way.
  if (network) {
    Json n = Json::object();
    if (network->allow_unix_sockets) n["allowUnixSockets"] = *network->allow_unix_sockets;
    if (network->allow_all_unix_sockets) n["allowAllUnixSockets"] = *network->allow_all_unix_sockets;
    if (network->allow_local_binding) n["allowLocalBinding"] = *network->allow_local_binding;
    if (network->http_proxy_port) n["httpProxyPort"] = *network->http_proxy_port;
    if (network->socks_proxy_port) n["socksProxyPort"] = *network->socks_proxy_port;
    out["network"] = std::move(n);
  }
  if (ignore_violations) {
    Json v = Json::object();
    if (ignore_violations->file) v["file"] = *ignore_violations->file;
    if (ignore_violations->network) v["network"] = *ignore_violations->network;
    out["ignoreViolations"] = std::move(v);
  }
  if (enable_weaker_nested_sandbox) out["enableWeakerNestedSandbox"] = *enable_weaker_nested_sandbox;
  return out;
}

}  // namespace wrenlow
