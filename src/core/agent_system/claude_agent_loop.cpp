/*
 * Runs the Claude agent's loop: it reads user_request messages from the entity's inbox, runs each
 * as one turn of a Claude Code client session, and translates the client's stream into agent
 * messages for the user. run_loop builds a per-entity context from the config. handle_user_request
 * resolves the model and options, connects the client and registers it with the entity for
 * cancellation. A Turn object tracks text, thinking and checkpoint state while it dispatches each
 * streamed message, and the turn's result becomes task and usage records.
 */
#include "core/agent_system/claude_agent_loop.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/config/encryption.h"
#include "core/utils/request_id.h"
#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "wrenlow/client.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
namespace adapter = claude_message_adapter;
using llm::config::LLMConfig;
constexpr const char* kTarget = "vq_core::agent_system::claude_agent_entity";
// Returned when no preferred model is given.
constexpr std::string_view kDefaultModel = "us.anthropic.claude-sonnet-4-5-20250929-v1:0";

// Exact, case-sensitive names, checked after the configured model list; a name found in neither
// passes through unchanged.
constexpr std::pair<std::string_view, std::string_view> kFixedModels[] = {
    {"claude-sonnet-4-6", "us.anthropic.claude-sonnet-4-6"},
    {"claude-opus-4-6", "us.anthropic.claude-opus-4-6-v1"},
    {"claude-haiku-4-5", "us.anthropic.claude-haiku-4-5-20251001-v1:0"},
    {"claude-sonnet-4-5", "us.anthropic.claude-sonnet-4-5-20250929-v1:0"},
    {"claude-opus-4-5", "us.anthropic.claude-opus-4-5-20251101-v1:0"},
    {"claude-opus-4-1", "us.anthropic.claude-opus-4-1-20250805-v1:0"},
    {"claude-sonnet-4", "us.anthropic.claude-sonnet-4-20250514-v1:0"},
    {"claude-opus-4", "us.anthropic.claude-opus-4-20250514-v1:0"},
    {"sonnet", "us.anthropic.claude-sonnet-4-5-20250929-v1:0"},
    {"opus", "us.anthropic.claude-opus-4-1-20250805-v1:0"},
    {"haiku", "us.anthropic.claude-haiku-4-5-20251001-v1:0"},
};

// Lowercases ASCII letters only; going through unsigned char keeps bytes above 127 valid input for
// tolower.
std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Empty when the value is not an object, the key is missing, or the value is not a string.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
std::optional<T> integer_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<T>();
}

// Missing or non-integer counts read as 0, and a negative signed count is clamped to 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t token_count(const Json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

std::string optional_debug(const std::optional<std::string>& value) { return vq_infra::text::debug_opt(value); }
template <class T>
std::string optional_number(const std::optional<T>& value) {
  // Renders Some(n) or None for the start log.
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// The permission rule of one turn, as the client asks it.
class TurnPermission final : public wrenlow::CanUseTool {
 public:
  // Each turn gets its own rule, built from the scope, the plan-only flag and the shared approvals
  // store.
  TurnPermission(PermissionScope scope, bool plan_only, DeniedTools& approvals)
      : rule_(std::move(scope), plan_only, approvals) {}
  asio::awaitable<wrenlow::PermissionResult> can_use_tool(const std::string& tool_name, const Json&,
                                                          const wrenlow::ToolPermissionContext&) override {
    auto decision = rule_.can_use_tool(tool_name);
    if (decision.allow) co_return wrenlow::PermissionResultAllow{};
    // A denial passes the rule's message back to the client.
    co_return wrenlow::PermissionResultDeny{std::move(decision.message), false};
  }

 private:
  ClaudePermissionCallback rule_;
};

// The running turn's client, for the canceller.
class RunningClient final : public ClaudeTurnClient {
 public:
  explicit RunningClient(std::shared_ptr<wrenlow::ClaudeClient> client) : client_(std::move(client)) {}
  // Returns the client's error as its display text, the form ClaudeTurnClient expects.
  asio::awaitable<std::expected<void, std::string>> interrupt() override {
    auto done = co_await client_->interrupt();
    if (!done) co_return std::unexpected(done.error().display());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<wrenlow::ClaudeClient> client_;
};

// Per-loop values shared by every turn: dependencies, the entity handle, settings parsed once from
// the config, the event source and the approval scope.
struct LoopContext {
  ClaudeAgentDeps deps;
  ClaudeAgentEntity entity;
  ClaudeTurnSettings settings;
  adapter::EventSource source;
  PermissionScope scope;
};

void put_message(const ClaudeAgentEntity& entity, const Json& event) {
  auto type = event.find("message_type");
  // Events without a string message_type are dropped silently; a missing data field becomes an
  // empty object.
  if (type == event.end() || !type->is_string()) return;
  auto data = event.find("data");
  auto message = AgentMessage::make(entity.name(), std::string(kUserName), type->get<std::string>(),
                                    data == event.end() ? Json::object() : *data, MessagePriority::Normal);
  // Send failures are logged and otherwise ignored, so one undeliverable event does not end the
  // turn.
  auto sent = entity.queue()->send(std::move(message));
  if (!sent) VQ_ERROR(kTarget, "ClaudeAgentEntity: failed to put message: {}", sent.error());
}

// One turn's state while its messages are dispatched.
class Turn {
 public:
  Turn(LoopContext& ctx, std::string resolved_model, std::chrono::system_clock::time_point started)
      : ctx_(ctx), resolved_model_(std::move(resolved_model)), started_(started) {
    // One message id for the whole turn, taken from a freshly built envelope: every streaming,
    // thinking and completion event of the turn carries it.
    message_id_ = adapter::build_envelope(ctx.source.identity, "streaming_message")["message_id"].get<std::string>();
  }

  // False once the turn's reading ends (a result was handled).
  bool dispatch(const wrenlow::Message& message) {
    // Read once per message, so a cancel that lands mid-dispatch takes effect from the next
    // message.
    const bool interrupted = ctx_.entity.state().is_interrupted.load();
    if (const auto* result = std::get_if<wrenlow::ResultMessage>(&message)) {
      // A result is handled even when interrupted, because it carries usage and ends the read
      // loop; every other message is dropped while interrupted.
      handle_result(*result, interrupted);
      return false;
    }
    if (interrupted) return true;
    std::visit([this](const auto& m) { on(m); }, message);
    return true;
  }

  void stream_error(const wrenlow::SdkError& error) {
    VQ_ERROR(kTarget, "ClaudeAgentEntity: stream error: {}", error.display());
    put(adapter::system_alert(ctx_.source, "Stream error: " + error.display()));
    // Marks the turn failed, so the end_conversation event reports failure.
    failed_ = true;
  }

  const std::string& text() const { return text_; }
  // The checkpoint captured since the last call, once.
  std::optional<std::string> take_checkpoint() { return std::exchange(new_checkpoint_, std::nullopt); }
  bool result_while_interrupted() const { return result_while_interrupted_; }
  // An error result or a stream error: the conversation ends as failed.
  bool failed() const { return failed_; }

 private:
  void put(const Json& event) { put_message(ctx_.entity, event); }
  void capture(const std::string& uuid) {
    // Set for system-message captures too, so a replayed prompt that arrives later no longer
    // captures.
    checkpoint_sent_ = true;
    new_checkpoint_ = uuid;
    put(adapter::checkpoint_captured(ctx_.source, uuid));
  }
  // Thinking chunks stream with the thinking flag set; the first text or tool block after them
  // emits one thinking_message to close the block, and nothing is sent if none was open.
  void close_thinking() {
    if (!thinking_open_) return;
    thinking_open_ = false;
    put(adapter::thinking_message(ctx_.source, message_id_));
  }
  void text_piece(const std::string& piece) {
    text_ += piece;
    put(adapter::streaming_message(ctx_.source, piece, message_id_, false));
  }
  void tool_started(const std::string& id, const std::string& name) {
    put(adapter::streaming_tool_message(ctx_.source, id, name));
  }

  void on(const wrenlow::UserMessage& message) {
    VQ_DEBUG(kTarget, "ClaudeAgentEntity: user message: {}", vq_infra::text::debug_str(message.content));
    // The replayed prompt names the file checkpoint Claude Code took for it:
    // the point a rewind of this turn goes back to.
    if (message.uuid && !checkpoint_sent_) capture(*message.uuid);
  }
  void on(const wrenlow::AssistantMessage& message) {
    // With partial messages on, stream events already delivered this content piece by piece; once
    // any stream event has been seen, whole assistant messages are skipped so text is not sent
    // twice.
    if (stream_events_seen_) return;
    for (const auto& block : message.content) {
      if (const auto* text = std::get_if<wrenlow::TextContent>(&block)) {
        close_thinking();
        text_piece(text->text);
      } else if (const auto* thinking = std::get_if<wrenlow::ThinkingContent>(&block)) {
        thinking_open_ = true;
        put(adapter::streaming_message(ctx_.source, thinking->thinking, message_id_, true));
      } else if (const auto* tool = std::get_if<wrenlow::ToolUseContent>(&block)) {
        close_thinking();
        tool_started(tool->id, tool->name);
        put(adapter::tool_status_update(ctx_.source, tool->name, tool->input));
      }
    }
  }
  void on(const wrenlow::SystemMessage& message) {
    VQ_DEBUG(kTarget, "ClaudeAgentEntity: system message subtype={}", message.subtype);
    // Any system message whose data carries a string uuid records a checkpoint, each time one
    // appears.
    if (auto uuid = text_at(message.data, "uuid")) capture(*uuid);
  }
  void on(const wrenlow::StreamEvent& message) {
    stream_events_seen_ = true;
    const Json& event = message.event;
    const std::string type = text_at(event, "type").value_or("");
    // A missing delta or content_block becomes a null Json, for which text_at returns empty, so
    // unmatched events fall through every branch.
    const Json delta = event.is_object() && event.contains("delta") ? event["delta"] : Json();
    const Json block = event.is_object() && event.contains("content_block") ? event["content_block"] : Json();
    if (type == "content_block_delta" && text_at(delta, "type") == "text_delta") {
      close_thinking();
      if (auto piece = text_at(delta, "text")) text_piece(*piece);
    } else if (type == "content_block_delta" && text_at(delta, "type") == "thinking_delta") {
      thinking_open_ = true;
      if (auto piece = text_at(delta, "thinking")) put(adapter::streaming_message(ctx_.source, *piece, message_id_, true));
    } else if (type == "content_block_start" && text_at(block, "type") == "tool_use") {
      close_thinking();
      auto id = text_at(block, "id");
      auto name = text_at(block, "name");
      // A tool start is announced only when both id and name are strings.
      if (id && name) tool_started(*id, *name);
    } else if (type == "content_block_stop" && text_at(block, "type") == "tool_use") {
      auto name = text_at(block, "name");
      // The tool's input is reported when its block stops; a stop event without an input sends
      // nothing.
      if (name && block.contains("input")) put(adapter::tool_status_update(ctx_.source, *name, block["input"]));
    }
  }
  // Results never reach this overload because dispatch handles them first; it exists so the visit
  // covers every alternative.
  void on(const wrenlow::ResultMessage&) {}

  void handle_result(const wrenlow::ResultMessage& result, bool interrupted) {
    VQ_INFO(kTarget, "[ClaudeCodeEngine] Raw usage from SDK: {}",
            result.usage ? "Some(" + vq_infra::json::to_string(*result.usage) + ")" : std::string("None"));
    const Json usage = result.usage && result.usage->is_object() ? *result.usage : Json::object();
    adapter::TaskFigures figures;
    const std::uint64_t input = token_count(usage, "input_tokens");
    figures.output_tokens = token_count(usage, "output_tokens");
    figures.cached_tokens = token_count(usage, "cache_read_input_tokens");
    figures.cache_creation_tokens = token_count(usage, "cache_creation_input_tokens");
    // The reported input includes cache reads: input 100 and cache_read 900 give input_tokens
    // 1000.
    figures.input_tokens = input + figures.cached_tokens;
    VQ_INFO(kTarget, "[ClaudeCodeEngine] Extracted tokens from SDK: input={}, output={}, cache_read={}, cache_creation={}",
            input, figures.output_tokens, figures.cached_tokens, figures.cache_creation_tokens);
    std::string request_id = utils::generate_request_id();
    VQ_INFO(kTarget, "[ClaudeCodeEngine] generated id for usage: request_id={}", request_id);
    Json usage_info = build_usage_info(result, resolved_model_, ctx_.settings.preferred_llm_model, started_,
                                       std::move(request_id));
    // Task figures are sent only when the result names a session, and a missing cost counts as 0.
    if (!result.session_id.empty()) {
      figures.total_cost_usd = result.total_cost_usd.value_or(0.0);
      figures.num_turns = result.num_turns;
      figures.duration_ms = result.duration_ms;
      figures.duration_api_ms = result.duration_api_ms;
      figures.session_id = result.session_id;
      put(adapter::task_completed(ctx_.source, figures));
    }
    if (!result.is_error) {
      // On success the completion carries the whole accumulated text.
      put(adapter::streaming_complete(ctx_.source, text_, message_id_, std::nullopt, std::move(usage_info)));
    } else {
      // An error result without text is reported as "Claude CLI error", and that text replaces the
      // turn's output in the completion.
      const std::string error = result.result.value_or("Claude CLI error");
      VQ_ERROR(kTarget, "ClaudeAgentEntity: Claude CLI error: {}", error);
      // A turn the user cancelled still ends as completed.
      failed_ = !interrupted;
      put(adapter::system_alert(ctx_.source, error));
      put(adapter::streaming_complete(ctx_.source, error, message_id_, std::nullopt, usage_info));
    }
    // Recorded so the loop raises the canceller's signal only after the closing events are out.
    result_while_interrupted_ = interrupted;
  }

  LoopContext& ctx_;
  std::string resolved_model_;
  std::chrono::system_clock::time_point started_;
  std::string message_id_;
  std::string text_;
  bool thinking_open_ = false;
  bool stream_events_seen_ = false;
  bool result_while_interrupted_ = false;
  bool checkpoint_sent_ = false;
  std::optional<std::string> new_checkpoint_;
  bool failed_ = false;
};

wrenlow::ClaudeCodeOptions turn_options(const LoopContext& ctx, const std::string& model,
                                        const std::map<std::string, std::string>& env) {
  const ClaudeTurnSettings& s = ctx.settings;
  // Starts from the injected base options; the per-turn settings override model, workspace, turn
  // limit and thinking.
  wrenlow::ClaudeCodeOptions options = ctx.deps.base_options;
  options.model = model;
  if (s.workspace) options.cwd = *s.workspace;
  options.max_turns = s.max_turns;
  // The thinking budget applies only when enable_thinking is explicitly true.
  if (s.enable_thinking.value_or(false)) options.max_thinking_tokens = s.thinking_budget;
  // Partial messages arrive as stream events, which Turn's StreamEvent path handles.
  options.include_partial_messages = true;
  // Claude Code checkpoints the files each prompt changes and replays the
  // prompt with its id, which is what a later rewind of the turn needs.
  options.enable_file_checkpointing = true;
  // A flag with no value; the replayed prompts carry the uuid that Turn::on(UserMessage) captures.
  options.extra_args["replay-user-messages"] = std::nullopt;
  if (s.resume) {
    options.resume = *s.resume;
    // Resuming always forks the named session.
    options.fork_session = true;
    VQ_INFO(kTarget, "ClaudeAgentEntity: resuming session {} with fork", *s.resume);
  }
  if (s.system_prompt) options.system_prompt = *s.system_prompt;
  // Model-specific variables override base entries of the same name.
  for (const auto& [name, value] : env) options.env[name] = value;
  // Tool permission prompts come back to the callback over the control protocol.
  options.permission_prompt_tool_name = "stdio";
  options.can_use_tool = std::make_shared<TurnPermission>(ctx.scope, s.plan_only, *ctx.deps.approvals);
  return options;
}

std::expected<LLMConfig, std::string> default_llm_config() {
  auto loaded = config::encryption::load_default_models_config();
  // A failed load is returned with its causes joined into one message.
  if (!loaded) return std::unexpected(loaded.error().with_causes());
  return std::move(loaded->config);
}

asio::awaitable<std::expected<void, std::string>> handle_user_request(LoopContext& ctx, std::string text) {
  auto load = ctx.deps.load_llm_config;
  // Config loading runs through the blocking helper, off the loop's executor. A failure is only
  // logged, and the turn goes on with a default-constructed config.
  auto loaded = co_await vq_infra::blocking(std::move(load));
  LLMConfig llm;
  if (loaded) {
    llm = std::move(*loaded);
  } else {
    VQ_WARN(kTarget, "Failed to load LLM config for Claude credentials: {}", loaded.error());
  }
  const auto& preferred = ctx.settings.preferred_llm_model;
  const std::string model = resolve_claude_model(preferred, llm);
  VQ_INFO(kTarget, "Claude model selection: preferred='{}' -> resolved='{}'", preferred.value_or("None"), model);
  const auto env = claude_env_for_model(preferred, llm);
  if (!env.empty())
    VQ_INFO(kTarget, "CA engine: injecting {} env vars for model '{}'", env.size(), preferred.value_or("default"));
  auto options = turn_options(ctx, model, env);
  VQ_INFO(kTarget,
          "Starting Claude CLI: model={}, workspace={}, max_turns={}, thinking_tokens={}, has_system_prompt={}, "
          "resume={}",
          optional_debug(options.model), options.cwd ? options.cwd->string() : "<none>",
          optional_number(options.max_turns), optional_number(options.max_thinking_tokens),
          options.system_prompt.has_value(), optional_debug(options.resume));
  const auto started = std::chrono::system_clock::now();
  auto executor = co_await asio::this_coro::executor;
  auto client = std::make_shared<wrenlow::ClaudeClient>(std::move(options), executor);
  std::optional<std::string> prompt = std::move(text);
  auto connected = co_await client->connect(std::move(prompt));
  // A failed connect ends the turn without any turn events; run_loop then sends an alert and a
  // failed end_conversation.
  if (!connected) co_return std::unexpected(connected.error().display());
  auto stream = co_await client->receive_messages();
  // Registered only after the stream is open, so cancel's interrupt goes to a connected client.
  co_await ctx.entity.set_client(std::make_shared<RunningClient>(client));
  // A cancel that came while the program started found no client to
  // interrupt; it is honoured now.
  if (ctx.entity.state().is_interrupted.load()) {
    auto interrupted = co_await client->interrupt();
    if (!interrupted) VQ_WARN(kTarget, "Error interrupting Claude SDK client: {}", interrupted.error().display());
  }
  Turn turn(ctx, model, started);
  for (;;) {
    auto item = co_await stream.next();
    // An empty item means the stream ended without a result; the closing events below are still
    // sent.
    if (!item) break;
    if (!*item) {
      turn.stream_error(item->error());
      break;
    }
    const bool more = turn.dispatch(**item);
    if (auto checkpoint = turn.take_checkpoint(); checkpoint && ctx.deps.record_checkpoint) {
      auto keep = ctx.deps.record_checkpoint(ctx.settings.identity, std::move(*checkpoint));
      // The checkpoint is recorded before the next message is read, so records keep the stream's
      // order.
      co_await std::move(keep);
    }
    if (!more) break;
  }
  // Unregistered before disconnecting, so a concurrent cancel does not interrupt a client that is
  // going away.
  co_await ctx.entity.set_client(nullptr);
  co_await client->disconnect();
  // Both closing events go out on every way out of the read loop: the full text, then
  // end_conversation with the turn's failed flag.
  put_message(ctx.entity, adapter::conversation_message(ctx.source, turn.text()));
  put_message(ctx.entity, adapter::end_conversation(ctx.source, turn.failed()));
  // Raised only after the turn's last event: the canceller stops the entity
  // once it hears this, and the closing events must be out by then.
  if (turn.result_while_interrupted()) ctx.entity.notify_result_if_interrupted();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_loop(ClaudeAgentDeps deps, ClaudeAgentEntity entity, AsyncQueue inbox) {
  auto settings = ClaudeTurnSettings::from_config(entity.config());
  // A request without a chat has a scope of its own: it never takes over
  // another request's tool approvals.
  std::string chat_scope = settings.identity.chat_id.empty() ? "no-chat:" + new_uuid() : settings.identity.chat_id;
  // Every event is labelled as coming from "Agent" with the request's identity; scope and settings
  // stay fixed for the life of the loop.
  LoopContext ctx{std::move(deps), entity, settings, adapter::EventSource{settings.identity, "Agent"},
                  PermissionScope{settings.identity.org_id, settings.identity.human_user_id, std::move(chat_scope)}};
  VQ_INFO(kTarget, "ClaudeAgentEntity event loop started");
  for (;;) {
    // Checked before each pop: stop sets this flag, and it also closes the inbox to wake a pop
    // that is already waiting.
    if (entity.state().stop_requested.load()) break;
    auto message = co_await inbox.pop();
    if (!message) {
      VQ_INFO(kTarget, "ClaudeAgentEntity: queue closed");
      break;
    }
    VQ_DEBUG(kTarget, "ClaudeAgentEntity received: type={} from={}", message->message_type, message->source);
    // Only user_request messages start turns; anything else is logged and dropped.
    if (message->message_type != "user_request") continue;
    std::string text;
    // The prompt is data.content.text; a missing or non-string text leaves it empty, and the
    // message is skipped below.
    if (message->data.is_object() && message->data.contains("content"))
      text = text_at(message->data["content"], "text").value_or("");
    VQ_INFO(kTarget, "ClaudeAgentEntity processing user_request: text_preview={}...",
            utils::truncate_at_char_boundary(text, 50));
    if (text.empty()) {
      VQ_WARN(kTarget, "ClaudeAgentEntity: empty user text in user_request");
      continue;
    }
    // Turns run one after another: the next message is not read until this turn's stream ends.
    auto done = co_await handle_user_request(ctx, std::move(text));
    if (!done) {
      VQ_ERROR(kTarget, "ClaudeAgentEntity: request error: {}", done.error());
      put_message(entity, adapter::system_alert(ctx.source, "Request error: " + done.error()));
      put_message(entity, adapter::end_conversation(ctx.source, true));
    }
  }
  // A request without a chat used a scope no other request can share, so its approvals are passed
  // to take when the loop ends.
  if (settings.identity.chat_id.empty()) ctx.deps.approvals->take(ctx.scope);
  VQ_INFO(kTarget, "ClaudeAgentEntity event loop exited");
}

}  // namespace

ClaudeTurnSettings ClaudeTurnSettings::from_config(const Json& config) {
  ClaudeTurnSettings s;
  s.identity.org_id = text_at(config, "org_id").value_or("");
  s.identity.human_user_id = text_at(config, "human_user_id").value_or("");
  s.identity.session_id = text_at(config, "session_id").value_or("");
  s.identity.agent_id = text_at(config, "agent_id").value_or("");
  s.identity.chat_id = text_at(config, "chat_id").value_or("");
  s.identity.app_id = text_at(config, "app_id");
  s.preferred_llm_model = text_at(config, "preferred_llm_model");
  if (auto workspace = text_at(config, "workspace")) s.workspace = *workspace;
  // Defaults are 20 turns and a 10000-token thinking budget when the keys are absent or not
  // integers.
  s.max_turns = integer_at<std::int32_t>(config, "max_turns").value_or(20);
  if (config.is_object() && config.contains("enable_thinking") && config["enable_thinking"].is_boolean())
    s.enable_thinking = config["enable_thinking"].get<bool>();
  s.thinking_budget = integer_at<std::int32_t>(config, "thinking_budget").value_or(10000);
  const Json metadata = config.is_object() && config.contains("metadata") ? config["metadata"] : Json::object();
  s.resume = text_at(metadata, "resume");
  s.system_prompt = text_at(metadata, "system_prompt");
  // Plan-only holds only when metadata.execution_mode is exactly "plan".
  s.plan_only = text_at(metadata, "execution_mode") == "plan";
  return s;
}

ClaudeAgentLoop make_claude_agent_loop(ClaudeAgentDeps deps) {
  // Defaults are filled once here, so every loop the returned function starts shares them.
  if (!deps.load_llm_config) deps.load_llm_config = default_llm_config;
  if (deps.approvals == nullptr) deps.approvals = &DeniedTools::global();
  return [deps = std::move(deps)](ClaudeAgentEntity entity, AsyncQueue inbox) {
    // Each run gets its own copy of deps, since the lambda's captured copy is const.
    return run_loop(deps, std::move(entity), std::move(inbox));
  };
}

std::string resolve_claude_model(const std::optional<std::string>& preferred, const LLMConfig& config) {
  // Resolution order: the configured model list by case-insensitive name; then text that already
  // looks like a full id ("anthropic." inside, or an "arn:" prefix), returned trimmed; then the
  // fixed table by exact name; else the text as given. Example: "opus", absent from the configured
  // list, resolves through the table, while " arn:x " is returned as "arn:x".
  if (!preferred) return std::string(kDefaultModel);
  const std::string trimmed = utils::trim_whitespace(*preferred);
  if (!trimmed.empty()) {
    const std::string wanted = ascii_lower(trimmed);
    if (config.claude_engine)
      for (const auto& entry : config.claude_engine->model_list)
        if (ascii_lower(entry.model_name) == wanted) return entry.model_id;
    if (wanted.find("anthropic.") != std::string::npos || wanted.starts_with("arn:")) return trimmed;
  }
  // Matched against the untrimmed text and case-sensitively, unlike the configured list.
  for (const auto& [name, id] : kFixedModels)
    if (*preferred == name) return std::string(id);
  return *preferred;
}

std::map<std::string, std::string> claude_env_for_model(const std::optional<std::string>& preferred,
                                                        const LLMConfig& config) {
  // No variables are returned without a preferred model, or when it is only whitespace.
  if (!preferred) return {};
  const std::string trimmed = utils::trim_whitespace(*preferred);
  if (trimmed.empty()) return {};
  return config.claude_env_for_model(trimmed);
}

Json build_usage_info(const wrenlow::ResultMessage& result, const std::string& resolved_model,
                      const std::optional<std::string>& preferred, std::chrono::system_clock::time_point started,
                      std::string request_id) {
  const Json usage = result.usage && result.usage->is_object() ? *result.usage : Json::object();
  const std::uint64_t input = token_count(usage, "input_tokens");
  const std::uint64_t output = token_count(usage, "output_tokens");
  const std::uint64_t cache_read = token_count(usage, "cache_read_input_tokens");
  const std::uint64_t cache_creation = token_count(usage, "cache_creation_input_tokens");
  double seconds = 0.0;
  // Prefers the API time from the result, so 2500 ms gives 2.5. Without it, the wall time since
  // the turn started is used, floored at 0.
  if (result.duration_api_ms > 0) {
    seconds = static_cast<double>(result.duration_api_ms) / 1000.0;
  } else {
    const auto elapsed = std::chrono::system_clock::now() - started;
    seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
  }
  Json info = Json::object();
  info["request_id"] = std::move(request_id);
  info["model_used"] = resolved_model;
  // Non-finite values become null.
  info["response_time"] = std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
  // Example: input 100, cache_read 900 and output 50 give prompt_tokens 1000 and total_tokens
  // 1050; cache creation counts in neither.
  info["prompt_tokens"] = input + cache_read;
  info["completion_tokens"] = output;
  info["total_tokens"] = input + cache_read + output;
  const double cost = result.total_cost_usd.value_or(0.0);
  info["cost"] = std::isfinite(cost) ? Json(cost) : Json(nullptr);
  // The caller's preferred name, or "claude" when none was given, alongside the resolved id in
  // model_used.
  info["model_name"] = preferred.value_or("claude");
  info["cached_tokens"] = cache_read;
  info["cache_creation_tokens"] = cache_creation;
  // A fixed figure written into every record.
  info["max_input_tokens"] = 160000;
  return info;
}

}  // namespace vq_core::agent_system
