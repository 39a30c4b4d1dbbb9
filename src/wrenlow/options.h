/*
 * Option types nest inside ClaudeCodeOptions, and several are variants that hold exactly one
 * choice: a system prompt as text or preset, tools as a list or preset, and an MCP server as one
 * of four transports. The record types with to_value, together with mcp_server_to_value, build the
 * JSON written for them. The permission callback, stderr callback and debug sink are held through
 * shared_ptr, so copies of the options share one object each. capacity() is the one derived value,
 * taken from channel_capacity.
 */
#pragma once
// ClaudeCodeOptions: the one record that describes a Claude Code run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "wrenlow/hooks.h"
#include "wrenlow/json.h"
#include "wrenlow/permissions.h"
#include "wrenlow/sdk_mcp.h"

namespace wrenlow {

enum class SettingSource { User, Project, Local };
enum class SdkBeta { Context1m20250807 };

struct SystemPromptText {
  std::string text;
};
struct SystemPromptPreset {
  std::string kind;
  std::string preset;
  std::optional<std::string> append;
};
using SystemPromptConfig = std::variant<SystemPromptText, SystemPromptPreset>;

struct ToolsList {
  std::vector<std::string> names;
};
struct ToolsPreset {
  std::string kind;
  std::string preset;
};
using ToolsConfig = std::variant<ToolsList, ToolsPreset>;

// Written as type "stdio"; args and env appear only when set.
struct McpStdioServer {
  std::string command;
  std::optional<std::vector<std::string>> args;
  // std::map keeps the names unique and iterates them sorted, which fixes their written order.
  std::optional<std::map<std::string, std::string>> env;
};
struct McpSseServer {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
};
struct McpHttpServer {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
};
struct McpSdkServer {
  std::string name;
  std::shared_ptr<SdkServerObject> instance;  // not written
};
using McpServerConfig = std::variant<McpStdioServer, McpSseServer, McpHttpServer, McpSdkServer>;
Json mcp_server_to_value(const McpServerConfig& server);

struct AgentDefinition {
  std::string description;
  std::string prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
  Json to_value() const;
};

struct SandboxNetworkConfig {
  std::optional<std::vector<std::string>> allow_unix_sockets;
  std::optional<bool> allow_all_unix_sockets;
  std::optional<bool> allow_local_binding;
  // uint16 limits both proxy ports to 0 through 65535.
  std::optional<std::uint16_t> http_proxy_port;
  std::optional<std::uint16_t> socks_proxy_port;
};
struct SandboxIgnoreViolations {
  std::optional<std::vector<std::string>> file;
  std::optional<std::vector<std::string>> network;
};
struct SandboxSettings {
  std::optional<bool> enabled;
  std::optional<bool> auto_allow_bash_if_sandboxed;
  std::optional<std::vector<std::string>> excluded_commands;
  std::optional<bool> allow_unsandboxed_commands;
  std::optional<SandboxNetworkConfig> network;
  std::optional<SandboxIgnoreViolations> ignore_violations;
  std::optional<bool> enable_weaker_nested_sandbox;
  Json to_value() const;
};

// A text sink shared with other writers; lines are written under its lock.
struct TextSink {
  std::mutex mutex;
  // Null until a stream is set.
  std::ostream* stream = nullptr;
};

using StderrCallback = std::function<void(const std::string&)>;

struct ClaudeCodeOptions {
  // Unset means the default of 100 that capacity() gives.
  std::optional<std::size_t> channel_capacity;
  std::optional<double> max_budget_usd;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::vector<std::filesystem::path> add_dirs;
  std::vector<SdkBeta> betas;
  std::vector<std::string> plugins;
  std::optional<std::string> system_prompt;
  std::optional<std::string> append_system_prompt;
  std::optional<std::string> model;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> resume;
  std::optional<std::string> permission_prompt_tool_name;
  std::optional<std::string> settings;
  std::optional<std::vector<SettingSource>> setting_sources;
  std::optional<std::string> fallback_model;
  std::optional<std::string> user;
  std::optional<SystemPromptConfig> system_prompt_config;
  std::optional<ToolsConfig> tools;
  std::optional<SandboxSettings> sandbox;
  std::optional<Json> output_format;
  std::optional<std::int32_t> max_turns;
  std::optional<std::int32_t> max_thinking_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  // Keyed by server name, so each name appears at most once.
  std::map<std::string, McpServerConfig> mcp_servers;
  // Each name maps to an optional value; names are unique.
  std::map<std::string, std::optional<std::string>> extra_args;
  std::map<std::string, std::string> env;
  std::shared_ptr<TextSink> debug_stderr;
  std::shared_ptr<CanUseTool> can_use_tool;
  std::optional<HookMap> hooks;
  std::optional<std::map<std::string, AgentDefinition>> agents;
  std::shared_ptr<StderrCallback> stderr_callback;
  bool continue_conversation = false;
  bool include_partial_messages = false;
  bool fork_session = false;
  bool enable_file_checkpointing = false;
  // Default unless the run chooses another mode.
  PermissionMode permission_mode = PermissionMode::Default;

  // value_or keeps an explicit 0 as 0; only an unset capacity gives 100.
  std::size_t capacity() const { return channel_capacity.value_or(100); }
};

}  // namespace wrenlow
