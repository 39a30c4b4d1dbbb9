/*
 * Builds the ProcessCommand that launches the CLI from ClaudeCodeOptions, and locates the CLI
 * executable. find_claude_cli searches PATH first, then a fixed list of absolute or home-relative
 * locations, and its error lists every path it tried. build_command always starts with the
 * stream-json input and output flags, then appends flags, environment entries and compacted JSON
 * for MCP servers, settings, agents and schema in a fixed order. It ends with the caller's extra
 * args and two identifying environment entries. redacted_args renders the arguments for the debug
 * log, with header and env maps and the values of secret-looking flags masked.
 */
#include "wrenlow/command.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/process/which.h"

namespace wrenlow {
namespace {

constexpr const char* kTarget = "wrenlow::transport::subprocess";
constexpr const char* kRedacted = "[REDACTED]";

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // fmt's debug specifier prints each item quoted and escaped.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + fmt::format("{:?}", items[i]);
  return out + "]";
}

std::optional<std::filesystem::path> home_dir() {
  // A non-empty HOME wins; otherwise the password database entry for the current user is used.
  if (const char* h = vq_infra::process::env_setting("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::string shortest_decimal(double value) {
  // to_chars in fixed format without a precision gives the shortest digits that round-trip and
  // never an exponent, so 1e-7 becomes 0.0000001. 400 bytes covers a double's longest fixed form.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", value);
}

const char* setting_source_name(SettingSource s) {
  switch (s) {
    case SettingSource::User: return "user";
    case SettingSource::Project: return "project";
    case SettingSource::Local: return "local";
  }
  return "";
}

void add_output_token_limit(const ClaudeCodeOptions& options, ProcessCommand& cmd) {
  constexpr const char* kVar = "CLAUDE_CODE_MAX_OUTPUT_TOKENS";
  if (options.max_output_tokens) {
    // An explicit option is clamped to the range 1..32000, so 0 becomes 1 and 50000 becomes 32000,
    // and it is always added to the environment.
    std::uint32_t value = std::clamp<std::uint32_t>(*options.max_output_tokens, 1, 32000);
    VQ_DEBUG(kTarget, "Setting max_output_tokens from option: {}", value);
    cmd.env.emplace_back(kVar, std::to_string(value));
    return;
  }
  // Without the option, an inherited whole number up to 32000 is left alone. An empty, negative,
  // out-of-range or partly numeric value such as 12abc adds 8192, and a larger number adds 32000.
  const char* inherited = vq_infra::process::env_setting(kVar);
  if (!inherited) return;
  std::string_view text = inherited;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  bool whole = !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
  if (!whole) {
    VQ_WARN(kTarget, "Invalid CLAUDE_CODE_MAX_OUTPUT_TOKENS value: {}, setting to 8192", text);
    cmd.env.emplace_back(kVar, "8192");
  } else if (value > 32000) {
    VQ_WARN(kTarget, "CLAUDE_CODE_MAX_OUTPUT_TOKENS={} exceeds maximum safe value of 32000, overriding to 32000",
            text);
    cmd.env.emplace_back(kVar, "32000");
  }
}

void add_system_prompt(const ClaudeCodeOptions& options, std::vector<std::string>& args) {
  // A structured config takes precedence: text sets --system-prompt, and a preset adds only
  // --append-system-prompt, and only when it has one. Without a structured config, --system-prompt
  // is always passed, empty when unset.
  if (options.system_prompt_config) {
    if (const auto* text = std::get_if<SystemPromptText>(&*options.system_prompt_config)) {
      args.insert(args.end(), {"--system-prompt", text->text});
    } else if (const auto& preset = std::get<SystemPromptPreset>(*options.system_prompt_config); preset.append) {
      args.insert(args.end(), {"--append-system-prompt", *preset.append});
    }
    return;
  }
  args.insert(args.end(), {"--system-prompt", options.system_prompt.value_or("")});
  if (options.append_system_prompt) args.insert(args.end(), {"--append-system-prompt", *options.append_system_prompt});
}

// An object read from a settings file, or an empty object with a warning.
Json settings_from_file(const std::string& path) {
  std::error_code ec;
  // Every failure below yields an empty object, so the sandbox member is still written.
  if (!std::filesystem::exists(path, ec)) {
    VQ_WARN(kTarget, "Settings file not found: {}", path);
    return Json::object();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Json::object();
  auto parsed = parse_json_text(text.str());
  if (!parsed) {
    VQ_WARN(kTarget, "Failed to parse settings file {}: {}", path, parsed.error());
    return Json::object();
  }
  if (!parsed->is_object()) {
    VQ_WARN(kTarget, "Settings file JSON must be an object: {}", path);
    return Json::object();
  }
  return std::move(*parsed);
}

std::optional<std::string> settings_value(const ClaudeCodeOptions& options) {
  // Without sandbox settings, the settings string passes through unchanged. With them, a trimmed
  // value in braces that parses to an object is used directly, anything else is read as a file
  // path, and the sandbox member is then set on the result.
  if (!options.sandbox) return options.settings;
  Json object = Json::object();
  if (options.settings) {
    std::string trimmed = *options.settings;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    // An all-whitespace value ends up empty: npos from the first search erases everything, and
    // npos + 1 wraps to 0 here.
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    bool braced = trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}';
    bool done = false;
    if (braced) {
      auto parsed = parse_json_text(trimmed);
      if (parsed && parsed->is_object()) {
        object = std::move(*parsed);
        done = true;
      } else {
        if (parsed) VQ_WARN(kTarget, "Settings JSON must be an object; ignoring provided JSON settings");
        VQ_WARN(kTarget, "Failed to parse settings as JSON, treating as file path: {}", trimmed);
      }
    }
    if (!done) object = settings_from_file(trimmed);
  }
  object["sandbox"] = options.sandbox->to_value();
  return compact(object);
}

std::optional<std::string> json_schema_value(const ClaudeCodeOptions& options) {
  if (!options.output_format) return std::nullopt;
  auto type = string_member(*options.output_format, "type");
  const Json* schema = member(*options.output_format, "schema");
  // A flag is produced only when type is json_schema and a schema member exists.
  if (type != "json_schema" || !schema) return std::nullopt;
  return compact(*schema);
}

// Replaces every value of the named object members, at any depth.
void redact_members(Json& value, std::initializer_list<std::string_view> keys) {
  // Only an object under a named key is masked, value by value, keeping its keys, and nothing
  // inside it is searched further. A named key holding anything else is searched instead.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool secret = false;
      for (auto k : keys) secret = secret || it.key() == k;
      if (secret && it.value().is_object()) {
        for (auto& [k, v] : it.value().items()) v = kRedacted;
      } else {
        redact_members(it.value(), keys);
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value) redact_members(e, keys);
  }
}

bool secret_like(std::string_view flag) {
  std::string lower(flag);
  // The test is a case-insensitive substring match, so --api-key, --AuthToken and
  // --max-thinking-tokens all match.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto word : {"key", "token", "secret", "password", "auth"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> ProcessCommand::env_value(const std::string& name) const {
  std::optional<std::string> out;
  // Returns the last entry with the name, so a later duplicate overrides an earlier one in this
  // lookup.
  for (const auto& [k, v] : env)
    if (k == name) out = v;
  return out;
}

std::string ProcessCommand::redacted_args() const {
  std::vector<std::string> shown = args;
  // Each flag is paired only with the argument after it, so a flag in last place has nothing to
  // mask. A --mcp-config or --settings value that is not JSON stays as it is. Other secret-looking
  // flags lose their value unless that value itself starts with a dash.
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    const std::string& flag = shown[i];
    if (flag == "--mcp-config" || flag == "--settings") {
      auto parsed = parse_json_text(shown[i + 1]);
      if (parsed) {
        redact_members(*parsed, {"headers", "env"});
        shown[i + 1] = compact(*parsed);
      }
    } else if (flag.starts_with("-") && secret_like(flag) && !shown[i + 1].starts_with("-")) {
      shown[i + 1] = kRedacted;
    }
  }
  return debug_list(shown);
}

namespace transport::subprocess {

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
  return vq_infra::process::which(name);
}

std::expected<std::filesystem::path, SdkError> find_claude_cli() {
  // claude is tried before claude-code, and the first PATH hit wins.
  for (const char* name : {"claude", "claude-code"}) {
    if (auto found = find_in_path(name)) {
      VQ_DEBUG(kTarget, "Found Claude CLI in PATH at: {}", found->string());
      return *found;
    }
  }
  auto home = home_dir();
  if (!home) return std::unexpected(SdkError::cli_not_found("Unable to determine home directory"));
  static const char* kCandidates[] = {
      ".npm-global/bin/claude", ".npm-global/bin/claude-code", "/usr/local/bin/claude",
      "/usr/local/bin/claude-code", ".local/bin/claude", ".local/bin/claude-code",
      "node_modules/.bin/claude", "node_modules/.bin/claude-code", ".yarn/bin/claude",
      ".yarn/bin/claude-code", "/opt/homebrew/bin/claude", "/opt/homebrew/bin/claude-code",
      ".claude/local/claude"};
  std::vector<std::string> searched;
  for (const char* c : kCandidates) {
    // Candidates are tried in list order; entries starting with / are absolute, and the rest sit
    // under the home directory, so .local/bin/claude becomes HOME/.local/bin/claude. The
    // error-code overload treats an unreadable path as absent.
    std::filesystem::path p = c[0] == '/' ? std::filesystem::path(c) : *home / c;
    searched.push_back(p.string());
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) {
      VQ_DEBUG(kTarget, "Found Claude CLI at: {}", p.string());
      return p;
    }
  }
  VQ_WARN(kTarget, "Claude CLI not found in any standard location");
  VQ_WARN(kTarget, "Searched paths: {}", debug_list(searched));
  const std::string example =
      "```cpp\nwrenlow::ClaudeCodeOptions options;\noptions.auto_download_cli = true;\n```";
  // The message depends on whether node or npm is on PATH; both variants list every searched path.
  if (!find_in_path("node") && !find_in_path("npm")) {
    VQ_ERROR(kTarget, "Node.js/npm not found - Claude CLI requires Node.js");
    return std::unexpected(SdkError::cli_not_found(
        "Node.js is not installed. Install from https://nodejs.org/\n\n"
        "Alternatively, enable auto_download_cli to automatically download the CLI:\n" +
        example + "\n\nSearched in:\n" + join(searched, "\n")));
  }
  return std::unexpected(SdkError::cli_not_found(
      "Claude CLI not found.\n\nOption 1 - Auto-download (recommended):\n" + example +
      "\n\nOption 2 - Manual installation:\nnpm install -g @anthropic-ai/claude-code\n\nSearched in:\n" +
      join(searched, "\n")));
}

ProcessCommand build_command(const ClaudeCodeOptions& o, const std::filesystem::path& cli_path) {
  ProcessCommand cmd;
  cmd.program = cli_path;
  auto& a = cmd.args;
  // These five arguments always open the list, whatever the options.
  a = {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};
  if (o.include_partial_messages) a.push_back("--include-partial-messages");
  if (o.debug_stderr) a.push_back("--debug-to-stderr");
  add_output_token_limit(o, cmd);
  add_system_prompt(o, a);
  if (!o.allowed_tools.empty()) a.insert(a.end(), {"--allowedTools", join(o.allowed_tools, ",")});
  if (!o.disallowed_tools.empty()) a.insert(a.end(), {"--disallowedTools", join(o.disallowed_tools, ",")});
  a.insert(a.end(), {"--permission-mode", std::string(to_string(o.permission_mode))});
  if (o.model) a.insert(a.end(), {"--model", *o.model});
  if (o.permission_prompt_tool_name) a.insert(a.end(), {"--permission-prompt-tool", *o.permission_prompt_tool_name});
  if (o.max_turns) a.insert(a.end(), {"--max-turns", std::to_string(*o.max_turns)});
  // A missing or zero thinking budget omits the flag.
  if (o.max_thinking_tokens && *o.max_thinking_tokens > 0)
    a.insert(a.end(), {"--max-thinking-tokens", std::to_string(*o.max_thinking_tokens)});
  cmd.cwd = o.cwd;
  // Caller env entries come after any output-token entry, so env_value returns the caller's value
  // when both set that variable.
  for (const auto& [k, v] : o.env) cmd.env.emplace_back(k, v);
  if (!o.mcp_servers.empty()) {
    Json servers = Json::object();
    for (const auto& [name, server] : o.mcp_servers) servers[name] = mcp_server_to_value(server);
    a.insert(a.end(), {"--mcp-config", compact(Json::object({{"mcpServers", std::move(servers)}}))});
  }
  if (o.continue_conversation) a.push_back("--continue");
  if (o.resume) a.insert(a.end(), {"--resume", *o.resume});
  if (auto settings = settings_value(o)) a.insert(a.end(), {"--settings", *settings});
  for (const auto& dir : o.add_dirs) a.insert(a.end(), {"--add-dir", dir.string()});
  if (o.fork_session) a.push_back("--fork-session");
  // Any tools variant other than a ToolsList passes "default".
  if (o.tools) {
    if (const auto* list = std::get_if<ToolsList>(&*o.tools)) a.insert(a.end(), {"--tools", join(list->names, ",")});
    else a.insert(a.end(), {"--tools", "default"});
  }
  if (!o.betas.empty()) {
    std::vector<std::string> names(o.betas.size(), "context-1m-2025-08-07");
    a.insert(a.end(), {"--betas", join(names, ",")});
  }
  if (o.max_budget_usd) a.insert(a.end(), {"--max-budget-usd", shortest_decimal(*o.max_budget_usd)});
  if (o.fallback_model) a.insert(a.end(), {"--fallback-model", *o.fallback_model});
  if (o.enable_file_checkpointing) cmd.env.emplace_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true");
  if (auto schema = json_schema_value(o)) a.insert(a.end(), {"--json-schema", *schema});
  for (const auto& dir : o.plugins) a.insert(a.end(), {"--plugin-dir", dir});
  if (o.agents && !o.agents->empty()) {
    Json agents = Json::object();
    for (const auto& [name, def] : *o.agents) agents[name] = def.to_value();
    a.insert(a.end(), {"--agents", compact(agents)});
  }
  std::vector<std::string> sources;
  if (o.setting_sources)
    for (auto s : *o.setting_sources) sources.emplace_back(setting_source_name(s));
  // --setting-sources is always passed; with no sources set, its value is an empty string.
  a.insert(a.end(), {"--setting-sources", join(sources, ",")});
  for (const auto& [flag, value] : o.extra_args) {
    // A flag without a leading dash gets "--", so debug becomes --debug, and a nullopt value adds
    // the flag alone.
    a.push_back(flag.starts_with("-") ? flag : "--" + flag);
    if (value) a.push_back(*value);
  }
  // These two entries are appended after the caller's env, so env_value returns them even if the
  // caller set the same names.
  cmd.env.emplace_back("CLAUDE_CODE_ENTRYPOINT", kEntrypoint);
  cmd.env.emplace_back("CLAUDE_AGENT_SDK_VERSION", kSdkVersion);
  VQ_DEBUG(kTarget, "Executing Claude CLI command: {} {}", cmd.program.string(), cmd.redacted_args());
  return cmd;
}

}  // namespace transport::subprocess
}  // namespace wrenlow
