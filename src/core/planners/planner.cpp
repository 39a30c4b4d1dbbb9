/*
 * Plans one step of an agent: it chooses a prompter and lets prepare_call derive a strategy from
 * past tool results and build the prompt, model choice, tool definitions and request metadata. The
 * model is then called through stream_call, which opens the call with open_call. When a callback
 * is given, stream_call reads the stream chunk by chunk, checks the caller's cancellation slot and
 * the shared CancelSignal around each read, passes filtered text on, and ends with finish_stream.
 * A truncated tool call sends plan_steps through call_fallbacks. decision_from_answer then builds
 * the decision, intercepting deliver_result and attaching usage. Errors travel as PlanError
 * values, not exceptions.
 */
#include "core/planners/planner.h"

#include "core/llm/chat_message_json.h"
#include "core/llm/cost_estimator.h"
#include "core/utils/request_id.h"
#include "core/planners/native.h"
#include "core/streaming/display_extractor.h"
#include "core/tools/result.h"
#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/debug_form.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <set>

namespace vq_core::planners {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
constexpr const char* kTarget = "vq_core::planners::planner";

// Lowercase substrings matched against the lowercased error text and its causes; any hit marks the
// model unavailable, so the planner reports MODEL_UNAVAILABLE instead of entering a parse retry.
constexpr std::array<std::string_view, 18> kUnavailablePhrases = {
    "no healthy deployment", "model not found", "does not exist", "invalid model", "notfounderror",
    "authentication error", "authentication failed", "authenticationerror", "permission denied", "access denied",
    "unauthorized", "forbidden", "all models failed", "all fallback models exhausted", "no deployments available",
    "invalid_api_key", "invalid api key", "model_not_active"};
// Class-name forms without spaces, checked the same way as the phrases.
constexpr std::array<std::string_view, 3> kUnavailableMarkers = {"notfounderror", "authenticationerror",
                                                                 "permissiondenied"};

// Byte-wise lowering through unsigned char, enough for the ASCII phrases and model names it is
// compared with.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stream message timestamps carry an explicit offset: a text ending in "Z" gets "+00:00" in its
// place.
std::string now_text() {
  std::string text = tools::format_timestamp_rfc3339(std::chrono::system_clock::now());
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Null when the metadata is absent, is not an object or lacks the key; otherwise the pointer
// refers into object.
const Json* member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const std::optional<Json>& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only values held as unsigned integers count; signed, floating or missing values give 0.
std::uint64_t count_member(const std::optional<Json>& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// The non-empty string at agent_config.preferred_llm_model; anything else gives nullopt.
std::optional<std::string> preferred_model(const std::optional<Json>& metadata) {
  const Json* config = member(metadata, "agent_config");
  if (!config || !config->is_object()) return std::nullopt;
  auto model = config->find("preferred_llm_model");
  if (model == config->end() || !model->is_string() || model->get_ref<const std::string&>().empty()) return std::nullopt;
  return model->get<std::string>();
}

// Keeps the provider's message and cause chain so with_causes can show both later.
PlanError model_error(const llm::ProviderError& error) {
  return PlanError{.kind = PlanError::Kind::Model, .message = error.message, .causes = error.causes};
}

PlanError plain_error(PlanError::Kind kind, std::string message) {
  return PlanError{.kind = kind, .message = std::move(message)};
}

// The provider form of the prompting context's messages, system prompt first.
std::vector<llm::ChatMessage> build_messages(const PromptingContext& context) {
  // The system prompt always comes first, even when the context holds no messages. Entries that
  // are not objects are skipped, and a missing or non-string role counts as user, as does any
  // unknown role.
  std::vector<llm::ChatMessage> out;
  out.reserve(context.messages.size() + 1);
  out.push_back(llm::ChatMessage::system(context.system_text()));
  for (const auto& m : context.messages) {
    if (!m.is_object()) continue;
    auto role_it = m.find("role");
    std::string role = role_it != m.end() && role_it->is_string() ? role_it->get<std::string>() : "user";
    std::optional<llm::MessageContent> content;
    bool content_is_text = false;
    // Missing or null content leaves the message without content. An array is read as content
    // parts and, failing that, kept as its JSON text; other non-string values become their JSON
    // text too.
    if (auto c = m.find("content"); c != m.end() && !c->is_null()) {
      if (c->is_array()) {
        auto parts = llm::read_content_parts(*c);
        if (parts) content = llm::MessageContent{std::move(*parts)};
        else content = llm::MessageContent{vq_infra::json::to_string(*c)};
      } else if (c->is_string()) {
        content = llm::MessageContent{c->get<std::string>()};
        content_is_text = true;
      } else {
        content = llm::MessageContent{vq_infra::json::to_string(*c)};
      }
    }
    // Tool and system messages take plain text only, so array or other content becomes an empty
    // string for them.
    auto text_or_empty = [&] {
      return content_is_text ? std::get<std::string>(*content) : std::string();
    };
    llm::ChatMessage message;
    if (role == "assistant") {
      message.role = "assistant";
      message.content = std::move(content);
      // Stored tool calls are converted, and invalid entries are skipped by
      // native_tool_calls_to_tool_calls.
      if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array())
        message.tool_calls = native_tool_calls_to_tool_calls(*calls);
    } else if (role == "tool") {
      message.role = "tool";
      message.content = llm::MessageContent{text_or_empty()};
      // A missing or non-string name or tool_call_id becomes an empty string.
      message.name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
      message.tool_call_id =
          m.contains("tool_call_id") && m["tool_call_id"].is_string() ? m["tool_call_id"].get<std::string>() : "";
    } else if (role == "system") {
      message = llm::ChatMessage::system(text_or_empty());
    } else {
      message.role = "user";
      message.content = std::move(content);
    }
    out.push_back(std::move(message));
  }
  return out;
}

// Marks the newest assistant or tool message before the last one as a cache
// point for models that support prompt caching.
void mark_cache_point(std::vector<llm::ChatMessage>& messages, std::string_view model) {
  // Only model names containing "claude" or "anthropic", in any case, get a marker.
  auto name = lower(model);
  if (name.find("claude") == std::string::npos && name.find("anthropic") == std::string::npos) return;
  // Index 0 is the system prompt and the last message is never marked, so at least three messages
  // are needed.
  if (messages.size() <= 2) return;
  // Walks back from the second-to-last message down to index 1, and only the first assistant or
  // tool message found is marked. Example: with system, user, assistant, tool, user the walk
  // starts at index 3 and marks the tool message.
  for (std::size_t i = messages.size() - 2; i >= 1; --i) {
    auto& m = messages[i];
    if (m.role != "assistant" && m.role != "tool") continue;
    // A chosen message without content ends the walk with nothing marked.
    if (!m.content) return;
    nlohmann::ordered_json ephemeral = {{"type", "ephemeral"}};
    // Plain text becomes a single text part carrying the ephemeral marker; with parts, only a
    // trailing text part is marked.
    if (auto* text = std::get_if<std::string>(&*m.content)) {
      m.content = llm::MessageContent{std::vector<llm::ContentPart>{llm::TextPart{*text, ephemeral}}};
    } else {
      auto& parts = std::get<std::vector<llm::ContentPart>>(*m.content);
      if (!parts.empty())
        if (auto* last = std::get_if<llm::TextPart>(&parts.back())) last->cache_control = ephemeral;
    }
    return;
  }
}

// Missing cache counts are logged as 0.
Json usage_object(const llm::TokenUsage& usage) {
  Json out = Json::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  out["cached_tokens"] = usage.cached_tokens.value_or(0);
  out["cache_creation_tokens"] = usage.cache_creation_tokens.value_or(0);
  return out;
}

// The id and function object form of native calls that the prompt logger records.
Json tool_call_list(const std::vector<NativeToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) {
    Json item = Json::object();
    item["id"] = call.id;
    item["function"] = Json{{"name", call.name}, {"arguments", call.arguments}};
    out.push_back(std::move(item));
  }
  return out;
}

std::string debug_usage(const std::optional<llm::TokenUsage>& usage) {
  if (!usage) return "None";
  // Optional counts print as Some(n) or None.
  auto opt = [](const std::optional<std::uint32_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format(
      "Some(TokenUsage {{ prompt_tokens: {}, completion_tokens: {}, total_tokens: {}, cached_tokens: {}, "
      "cache_creation_tokens: {} }})",
      usage->prompt_tokens, usage->completion_tokens, usage->total_tokens, opt(usage->cached_tokens),
      opt(usage->cache_creation_tokens));
}

// Whether the awaiting coroutine was cancelled through its slot.
asio::awaitable<bool> caller_cancelled() {
  // Reads the slot state without throwing, so callers can turn a cancel into a Cancelled error
  // value.
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

PlanError cancelled_before_stream() {
  // Logs zero chunks because no stream item has been read yet.
  VQ_INFO(kTarget, "[Streaming] Cancellation detected after {} chunks", 0);
  return plain_error(PlanError::Kind::Cancelled, "LLM streaming cancelled by user");
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Facts of one call shared by the before and after logs and the prompt logger; the token counts
// come from the request metadata, and message_count includes the system prompt.
struct CallFacts {
  std::string provider_name;
  std::string model;
  std::string chat;
  std::string session;
  std::uint64_t system_tokens = 0;
  std::uint64_t conversation_tokens = 0;
  std::size_t message_count = 0;
};

void log_answer(llm::PromptLogger* logger, const CallFacts& facts, const std::string& content,
                const std::optional<llm::TokenUsage>& usage, const std::vector<NativeToolCall>& calls) {
  // Without a logger nothing is logged; otherwise the finish reason is "tool_calls" when any
  // native call came back, else "stop".
  if (!logger) return;
  std::optional<Json> usage_json;
  if (usage) usage_json = usage_object(*usage);
  logger->log_api_response(facts.provider_name, content, usage_json);
  logger->log_llm_response(facts.model, content, facts.chat, facts.session, usage_json, tool_call_list(calls),
                           calls.empty() ? "stop" : "tool_calls");
}

void log_after(const CallFacts& f, const llm::TokenUsage& usage, std::string_view model) {
  std::uint64_t prompt = usage.prompt_tokens;
  // The conversation share is the prompt minus the system tokens, or the whole prompt when the
  // system count is not smaller. Example: prompt 1200 and system 800 give 400, while system 1500
  // gives 1200. The message count leaves out the system prompt.
  std::uint64_t conversation = f.system_tokens < prompt ? prompt - f.system_tokens : prompt;
  VQ_INFO(kTarget,
          "[After LLM] messages={}, input={} (system={}, conversation={}, cached={}), output={} | model={} chat={} "
          "session={}",
          f.message_count - 1, prompt, f.system_tokens, conversation, usage.cached_tokens.value_or(0),
          usage.completion_tokens, model, f.chat, f.session);
}

// The decision that stands for a model call that failed: the model is
// unavailable, or the failure goes to the parse retry.
PlanningDecision failed_call_decision(const PlanError& error, bool native) {
  // The match runs over the message and every cause. Example: "AuthenticationError: bad key"
  // lowers to contain "authenticationerror", so the decision gets MODEL_UNAVAILABLE and error_type
  // "model_unavailable"; a text that matches nothing gets LLM_PARSE_ERROR and "api_error".
  const std::string text = error.with_causes();
  const std::string lowered = lower(text);
  bool unavailable = false;
  for (auto phrase : kUnavailablePhrases) unavailable = unavailable || lowered.find(phrase) != std::string::npos;
  for (auto marker : kUnavailableMarkers) unavailable = unavailable || lowered.find(marker) != std::string::npos;
  if (unavailable) VQ_WARN(kTarget, "Model unavailable error detected, skipping parse retry: {}", text);
  else VQ_WARN(kTarget, "LLM call failed (api_error), entering parse retry: {}", text);
  PlanningDecision decision;
  decision.status = unavailable ? kStatusModelUnavailable : kStatusParseError;
  decision.reasoning = (unavailable ? "Model unavailable: " : "LLM call failed: ") + text;
  decision.raw_response = "ERROR: " + text;
  decision.confidence = 0.5;
  Json metadata = Json::object();
  metadata["error"] = text;
  metadata["error_type"] = unavailable ? "model_unavailable" : "api_error";
  // Records which answer mode the failed call was made in.
  metadata["use_native_tool_calls"] = native;
  decision.metadata = std::move(metadata);
  return decision;
}

}  // namespace

// An opened model call: a stream to read, or the whole answer of a call that
// was not streamed.
struct LLMBasedPlanner::OpenedCall {
  // On success open_call sets exactly one of stream and whole; sse_to_call is set only when the
  // request metadata carried req_start_ms, and start only for streamed calls.
  CallFacts facts;
  std::optional<std::int64_t> sse_to_call;
  std::chrono::steady_clock::time_point start{};
  std::optional<llm::ChatStream> stream;
  std::optional<StreamingResult> whole;

  // Milliseconds since start on the steady clock, used by the stream-created and first-chunk logs.
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

std::string_view strategy_name(PlanningStrategy strategy) {
  switch (strategy) {
    case PlanningStrategy::Conservative: return "Conservative";
    case PlanningStrategy::Balanced: return "Balanced";
    case PlanningStrategy::Aggressive: return "Aggressive";
  }
  // Reached only for values outside the three enumerators.
  return "Balanced";
}

// Lowercase keys passed to the prompter as the strategy.
std::string_view strategy_key(PlanningStrategy strategy) {
  switch (strategy) {
    case PlanningStrategy::Conservative: return "conservative";
    case PlanningStrategy::Balanced: return "balanced";
    case PlanningStrategy::Aggressive: return "aggressive";
  }
  return "balanced";
}

PlanningStrategy strategy_for_rate(double rate) {
  // Both bounds are inclusive: 0.8 gives Aggressive, 0.3 Conservative and 0.5 Balanced.
  if (rate >= 0.8) return PlanningStrategy::Aggressive;
  if (rate <= 0.3) return PlanningStrategy::Conservative;
  return PlanningStrategy::Balanced;
}

// The post-execution prompter is not set here; without one, plan_steps uses the default prompter.
LLMBasedPlanner::LLMBasedPlanner(std::shared_ptr<const llm::LLMRegistry> llm_registry,
                                 std::shared_ptr<const Prompter> default_prompter,
                                 std::shared_ptr<llm::PromptLogger> prompt_logger, bool use_native_tool_calls,
                                 std::optional<std::string> workspace_path)
    : llm_registry_(std::move(llm_registry)),
      default_prompter_(std::move(default_prompter)),
      prompt_logger_(std::move(prompt_logger)),
      use_native_tool_calls_(use_native_tool_calls),
      workspace_path_(std::move(workspace_path)) {}

// Not a coroutine of its own: the steps' frame is held for as long as the
// model answers, and a wrapper's would be held beside it with room for a
// second decision.
asio::awaitable<std::expected<PlanningDecision, PlanError>> LLMBasedPlanner::plan(
    std::shared_ptr<const conversation::ConversationMemory> memory, std::vector<std::string> tools,
    std::optional<Json> request_metadata, StreamCallback stream_callback, std::shared_ptr<CancelSignal> cancel_signal,
    bool use_post_execution_prompter) const {
  // Returns plan_steps' awaitable without awaiting it, passing every argument on by move.
  return plan_steps(std::move(memory), std::move(tools), std::move(request_metadata), std::move(stream_callback),
                    std::move(cancel_signal), use_post_execution_prompter);
}

asio::awaitable<std::expected<StreamingResult, PlanError>> LLMBasedPlanner::call_llm_streaming(
    StreamCallback stream_callback, std::string model_name, std::vector<tools::ToolDefinition> tool_definitions,
    std::optional<Json> request_metadata, std::shared_ptr<CancelSignal> cancel_signal,
    const PromptingContext& context) const {
  // Remembers the caller's throw-on-cancel setting and switches it off around stream_call, so
  // cancellation comes back as a Cancelled value; the setting is restored before returning.
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto result = co_await stream_call(std::move(stream_callback), std::move(model_name), std::move(tool_definitions),
                                     std::move(request_metadata), std::move(cancel_signal), context);
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  co_return result;
}

namespace {

// What the model call is made with: the prompt (kept for a fallback model's
// call), the model, the tool definitions and the request's metadata.
struct PreparedCall {
  // context is kept because a fallback call reuses it after the first call, while definitions are
  // moved into the first call.
  PromptingContext context;
  std::string model;
  std::vector<tools::ToolDefinition> definitions;
  Json call_metadata;
};

// Steps 2 to 7 of planning, in a coroutine of their own: the frame of the
// planning that awaits the model's answer keeps none of their temporaries.
asio::awaitable<std::expected<PreparedCall, PlanError>> prepare_call(
    const Prompter& prompter, const llm::LLMRegistry* llm_registry, bool use_native_tool_calls,
    const std::shared_ptr<const conversation::ConversationMemory>& memory, const std::vector<std::string>& tools,
    const std::optional<Json>& request_metadata) {
  // 2. Strategy from the share of successful tool results.
  std::size_t total = 0, successes = 0, result_items = 0;
  // Counts every ToolExeResults item in memory and its results; a null memory counts as no items.
  if (memory) {
    for (const auto& entry : memory->entries()) {
      auto* results = entry.item ? entry.item->as<conversation::ToolExeResults>() : nullptr;
      if (!results) continue;
      ++result_items;
      total += results->results.size();
      for (const auto& r : results->results) successes += r.success;
    }
  }
  // No result items give 0.5 (Balanced), items that hold no results give 0.9 (Aggressive), and
  // otherwise the success share decides. Example: 3 of 4 successes give 0.75, which is Balanced.
  double rate = result_items == 0 ? 0.5 : total == 0 ? 0.9 : static_cast<double>(successes) / static_cast<double>(total);
  const PlanningStrategy strategy = strategy_for_rate(rate);
  VQ_INFO(kTarget, "Planning with strategy: {}", strategy_name(strategy));

  // 3. The preferred model's limit.
  const auto preferred = preferred_model(request_metadata);
  // The registry's configuration is asked to ensure a token limit for the preferred model, only
  // when one is named.
  if (preferred) llm_registry->config().ensure_model_max_tokens(*preferred);

  // 4. Prompt.
  auto context = co_await prompter.build_prompt(memory, tools, std::string(strategy_key(strategy)), request_metadata);
  // A prompt failure ends planning with the prompter's error.
  if (!context) co_return std::unexpected(std::move(context.error()));
  VQ_INFO(kTarget, "Built prompting context: system={} chars, messages={}", context->system_text().size(),
          context->messages.size());

  // 5. Model.
  std::string model;
  // Model choice order: the request's preferred model, the prompt's suggested model,
  // DEFAULT_LLM_MODEL, then kDefaultPlanningModel when any provider is registered; with none of
  // these planning fails with NoModel.
  if (preferred) {
    model = *preferred;
    VQ_INFO(kTarget, "Using user-specified model: {}", model);
  } else if (context->suggested_model) {
    model = *context->suggested_model;
    VQ_INFO(kTarget, "Using suggested model: {}", model);
  } else if (const char* env_model = vq_infra::process::env_setting("DEFAULT_LLM_MODEL")) {
    model = env_model;
    VQ_INFO(kTarget, "Using environment model: {}", model);
  } else if (!llm_registry->list_providers().empty()) {
    model = kDefaultPlanningModel;
    VQ_INFO(kTarget, "Using default model: {}", model);
  } else {
    co_return std::unexpected(plain_error(
        PlanError::Kind::NoModel,
        "No LLM model available. Please configure LLM providers or set DEFAULT_LLM_MODEL env var."));
  }
  VQ_INFO(kTarget, "Selected model: {}", model);

  // 6. Tool definitions.
  std::vector<tools::ToolDefinition> definitions;
  // Definitions are fetched only in native mode; in parse mode the list stays empty, so open_call
  // sends no tools.
  if (use_native_tool_calls) definitions = co_await prompter.get_tool_definitions(tools);

  // 7. Model request metadata.
  Json call_metadata = request_metadata && request_metadata->is_object() ? *request_metadata : Json::object();
  // The context's token counts are added to a copy of the request metadata, and open_call reads
  // them back as system_prompt_tokens and conversation_tokens for its logs.
  call_metadata["system_prompt_tokens"] = context->metadata_count("system_prompt_tokens");
  call_metadata["conversation_tokens"] = context->metadata_count("conversation_tokens");
  co_return PreparedCall{std::move(*context), std::move(model), std::move(definitions), std::move(call_metadata)};
}

}  // namespace

// A cancelled caller gets a Cancelled error value, not an exception out of
// some await deep in the stream: the steps run with throwing switched off,
// and the caller's setting is put back before returning.
asio::awaitable<std::expected<PlanningDecision, PlanError>> LLMBasedPlanner::plan_steps(
    std::shared_ptr<const conversation::ConversationMemory> memory, std::vector<std::string> tools,
    std::optional<Json> request_metadata, StreamCallback stream_callback, std::shared_ptr<CancelSignal> cancel_signal,
    bool use_post_execution_prompter) const {
  // Throwing on cancellation is switched off for the whole of planning, and each return path
  // restores the caller's setting first.
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  // 1. Prompter.
  const Prompter* prompter = default_prompter_.get();
  // The post-execution prompter is used only when asked for and set; the chosen prompter also
  // parses the answer and supplies definitions for any fallback call.
  if (use_post_execution_prompter && post_execution_prompter_) {
    prompter = post_execution_prompter_.get();
    VQ_INFO(kTarget, "Using post-execution prompter");
  } else if (use_post_execution_prompter) {
    VQ_INFO(kTarget, "Using default prompter (no post-execution prompter set)");
  } else {
    VQ_INFO(kTarget, "Using default prompter");
  }

  // 2-7. Strategy, model, prompt, tool definitions and request metadata.
  auto prepare = prepare_call(*prompter, llm_registry_.get(), use_native_tool_calls_, memory, tools, request_metadata);
  auto prepared = co_await std::move(prepare);
  // On failure the caller's throw setting is restored before the error goes back.
  if (!prepared) {
    co_await asio::this_coro::throw_if_cancelled(throw_before);
    co_return std::unexpected(std::move(prepared.error()));
  }
  // These refer into prepared, which lives in this frame until planning returns; call_fallbacks
  // may change model through the reference.
  const PromptingContext& context = prepared->context;
  std::string& model = prepared->model;
  const Json& call_metadata = prepared->call_metadata;

  // 8. Model call, 9. failures. The definitions go with the call, which lets
  // them go once sent rather than hold them while the answer streams; the
  // rare fallback asks the registry for them again.
  auto result = co_await stream_call(stream_callback, model, std::move(prepared->definitions), call_metadata,
                                     cancel_signal, context);
  bool fell_back = false;
  // Only a truncated tool call starts the fallback models; every other error, Cancelled included,
  // goes on directly.
  if (!result && result.error().kind == PlanError::Kind::ToolCallTruncation) {
    fell_back = true;
    auto falling_back =
        call_fallbacks(result, model, *prompter, tools, stream_callback, call_metadata, cancel_signal, context);
    co_await std::move(falling_back);
  }
  // A caller cancelled through its slot has gone and takes no decision; a
  // call the cancel signal stopped is a failed call like any other, and
  // becomes an error decision.
  const bool caller_gone = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  // After a fallback the last attempt's error is returned as it is, and so is a Cancelled error
  // when the caller's slot was cancelled. Any other failure, including a call the cancel signal
  // stopped, becomes a failed-call decision with a failure-marker status.
  if (!result) {
    // No fallback answered: the error as it is.
    if (fell_back || (caller_gone && result.error().kind == PlanError::Kind::Cancelled))
      co_return std::unexpected(std::move(result.error()));
    co_return failed_call_decision(result.error(), use_native_tool_calls_);
  }
  // In parse mode an answer the prompter cannot read comes back as the prompter's error.
  co_return decision_from_answer(std::move(*result), *prompter, model);
}

asio::awaitable<void> LLMBasedPlanner::call_fallbacks(std::expected<StreamingResult, PlanError>& result,
                                                     std::string& model, const Prompter& prompter,
                                                     const std::vector<std::string>& tools,
                                                     const StreamCallback& stream_callback, const Json& call_metadata,
                                                     const std::shared_ptr<CancelSignal>& cancel_signal,
                                                     const PromptingContext& context) const {
  // Fallback models are tried in the order the configuration gives; an empty list leaves result
  // holding the truncation error.
  auto fallbacks = llm_registry_->config().fallback_models_for(model);
  VQ_WARN(kTarget, "Tool call truncation (model={}), trying fallback models: {}", model,
          vq_infra::text::debug_list(fallbacks));
  for (const auto& fallback : fallbacks) {
    VQ_INFO(kTarget, "Trying fallback model '{}'", fallback);
    std::vector<tools::ToolDefinition> again;
    // The first call consumed its definitions, so in native mode each attempt fetches them again.
    if (use_native_tool_calls_) again = co_await prompter.get_tool_definitions(tools);
    auto attempt =
        co_await stream_call(stream_callback, fallback, std::move(again), call_metadata, cancel_signal, context);
    if (attempt) {
      VQ_INFO(kTarget, "Fallback model '{}' succeeded", fallback);
      result = std::move(attempt);
      // Usage is billed to the model that actually answered.
      model = fallback;
      co_return;
    }
    VQ_WARN(kTarget, "Fallback model '{}' failed: {}", fallback, attempt.error().with_causes());
    // A failed attempt's error replaces the one before it, so after the loop result holds the last
    // failure.
    result = std::move(attempt);
    // A cancelled attempt stops the loop instead of trying the next model.
    if (result.error().kind == PlanError::Kind::Cancelled) co_return;
  }
}

std::expected<PlanningDecision, PlanError> LLMBasedPlanner::decision_from_answer(StreamingResult result,
                                                                               const Prompter& prompter,
                                                                               const std::string& model) const {
  // 10. Decision from the answer, 11. raw response.
  PlanningDecision decision;
  // Native mode builds the decision from the text and the native calls; parse mode hands the
  // content to the prompter and returns its error as is.
  if (use_native_tool_calls_) {
    decision = build_native_decision(result);
  } else {
    auto parsed = prompter.parse_response(result.content);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    decision = std::move(*parsed);
  }
  // The raw response is the model's full content in both modes.
  decision.raw_response = result.content;

  // 12. deliver_result.
  std::string prefix = workspace_path_.value_or("");
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // With trailing slashes removed, "/ws/" and "/ws" strip attachments alike. deliver_result calls
  // leave tool_calls, and their product becomes structure_to_user.
  std::optional<Json> product;
  std::erase_if(decision.tool_calls,
                [&](const ToolCall& call) { return !intercept_deliver_result(call, prefix, product); });
  if (product) decision.structure_to_user = std::move(product);

  // 13. Usage.
  if (result.usage) {
    // Usage keeps the three main counts and names the model that answered, which after a fallback
    // is the fallback model.
    Json usage = Json::object();
    usage["prompt_tokens"] = result.usage->prompt_tokens;
    usage["completion_tokens"] = result.usage->completion_tokens;
    usage["total_tokens"] = result.usage->total_tokens;
    usage["model_used"] = model;
    decision.usage = std::move(usage);
  }
  VQ_INFO(kTarget, "LLM planning decision: {}", decision.status);
  return decision;
}

asio::awaitable<std::expected<LLMBasedPlanner::OpenedCall, PlanError>> LLMBasedPlanner::open_call(
    bool streaming, const std::string& model_name, std::vector<tools::ToolDefinition> tool_definitions,
    std::optional<Json> request_metadata, const PromptingContext& context) const {
  // 1. Messages.
  std::vector<llm::ChatMessage> messages = build_messages(context);
  // build_messages adds the system prompt, so this count includes it.
  VQ_INFO(kTarget, "Sending {} messages to LLM", messages.size());

  // 2. Provider and model.
  CallFacts facts;
  // A name with a slash is split at the first one: "p/m/x" gives provider "p" and model "m/x".
  // Without a slash the router provider is used when registered, otherwise the first listed
  // provider.
  if (auto slash = model_name.find('/'); slash != std::string::npos) {
    facts.provider_name = model_name.substr(0, slash);
    facts.model = model_name.substr(slash + 1);
  } else {
    auto names = llm_registry_->list_providers();
    if (names.empty()) co_return std::unexpected(plain_error(PlanError::Kind::Model, "No LLM providers available in registry"));
    if (std::find(names.begin(), names.end(), "router") != names.end()) {
      facts.provider_name = "router";
      VQ_INFO(kTarget, "Using router provider for model selection");
    } else {
      facts.provider_name = names.front();
    }
    facts.model = model_name;
  }
  // A provider name the registry does not know, such as one taken from the model name, is a Model
  // error.
  auto provider = llm_registry_->get(facts.provider_name);
  if (!provider)
    co_return std::unexpected(
        plain_error(PlanError::Kind::Model, fmt::format("Provider '{}' not found in registry", facts.provider_name)));
  VQ_INFO(kTarget, "Calling {} provider with model: {}", facts.provider_name, facts.model);

  // 3. Metadata.
  facts.chat = text_member(request_metadata, "chat_id").value_or("-");
  // Missing chat and session ids show as "-" in the logs; missing token counts, or ones not held
  // as unsigned integers, read as 0.
  facts.session = text_member(request_metadata, "session_id").value_or("-");
  facts.system_tokens = count_member(request_metadata, "system_prompt_tokens");
  facts.conversation_tokens = count_member(request_metadata, "conversation_tokens");
  facts.message_count = messages.size();
  std::optional<std::int64_t> req_start_ms;
  // req_start_ms counts only when it is an integer; it later gives the time from request start to
  // call.
  if (const Json* v = member(request_metadata, "req_start_ms"); v && v->is_number_integer())
    req_start_ms = v->get<std::int64_t>();

  // 4. Prompt caching marker.
  mark_cache_point(messages, facts.model);

  // 5. Request.
  llm::ChatRequest request;
  // The request gets the messages after the cache marker was applied, and the prompt log below
  // records that marked form too.
  request.messages = messages;
  if (!tool_definitions.empty()) {
    // The span refers into tool_definitions, which stays alive for the rest of open_call; tool
    // choice is set to automatic only when tools are sent.
    request.tools = std::span<const tools::ToolDefinition>(tool_definitions);
    request.tool_choice = llm::ToolChoice::automatic();
  }
  request.chat_id = text_member(request_metadata, "chat_id");
  request.session_id = text_member(request_metadata, "session_id");
  request.human_user_id = text_member(request_metadata, "human_user_id");
  request.message_id = text_member(request_metadata, "message_id");
  // The stream flag follows whether a callback was given.
  request.stream = streaming;

  // 6. Prompt log before the call.
  if (prompt_logger_) {
    std::vector<Json> json_messages;
    json_messages.reserve(messages.size());
    for (const auto& m : messages) json_messages.push_back(m.to_json_value());
    Json payload = Json::object();
    payload["model"] = facts.model;
    payload["messages"] = json_messages;
    // temperature and max_tokens are logged as null; the request here sets neither.
    payload["temperature"] = nullptr;
    payload["max_tokens"] = nullptr;
    payload["stream"] = streaming;
    prompt_logger_->log_prompt(facts.provider_name, facts.model, json_messages, payload);
    prompt_logger_->dump_request(facts.chat, facts.session, facts.model, json_messages, facts.system_tokens,
                                 facts.conversation_tokens);
  }

  // 7. Before the call.
  std::size_t users = 0, assistants = 0, tool_messages = 0;
  // Role counts for the log; the system prompt falls under none of them.
  for (const auto& m : messages) {
    users += m.role == "user";
    assistants += m.role == "assistant";
    tool_messages += m.role == "tool";
  }
  VQ_INFO(kTarget,
          "[Before LLM] messages={}, tokens={} (system={}, conversation={}) | user={}, asst={}, tool={} | model={} "
          "chat={} session={}",
          messages.size() - 1, facts.system_tokens + facts.conversation_tokens, facts.system_tokens,
          facts.conversation_tokens, users, assistants, tool_messages, facts.model, facts.chat, facts.session);

  // 8. Whole answer.
  if (!streaming) {
    // A call without a callback waits for the whole answer. A cancel of the caller's slot wins
    // over the response, which is then discarded even when it succeeded.
    auto response = co_await provider->chat(request, facts.model);
    if (co_await caller_cancelled()) co_return std::unexpected(cancelled_before_stream());
    if (!response) co_return std::unexpected(model_error(response.error()));
    std::string content = response->content.value_or("");
    VQ_INFO(kTarget, "LLM response received: {} chars", content.size());
    if (response->usage) log_after(facts, *response->usage, facts.model);
    log_answer(prompt_logger_.get(), facts, content, response->usage, response->tool_calls);
    // The whole answer goes back inside OpenedCall, and stream_call returns it without reading a
    // stream.
    OpenedCall whole{std::move(facts)};
    whole.whole = StreamingResult{std::move(content), std::move(response->tool_calls), response->usage};
    co_return whole;
  }

  // 9. Streamed answer.
  VQ_INFO(kTarget, "Executing streaming LLM call");
  std::optional<std::int64_t> sse_to_call;
  // The wall-clock milliseconds from the request's start to this call.
  if (req_start_ms) sse_to_call = unix_millis_now() - *req_start_ms;
  const auto call_start = std::chrono::steady_clock::now();
  auto stream = co_await provider->chat_stream(request, facts.model);
  // Cancellation is checked before the stream result, so a stream opened for a cancelled caller is
  // dropped.
  if (co_await caller_cancelled()) co_return std::unexpected(cancelled_before_stream());
  if (!stream) co_return std::unexpected(model_error(stream.error()));
  // Aggregate order is facts, sse_to_call, start, stream; whole stays empty.
  OpenedCall opened{std::move(facts), sse_to_call, call_start, std::move(*stream)};
  if (sse_to_call) {
    VQ_INFO(kTarget, "[Perf] Stream created: chat={} session={} sse_to_call={}ms http={}ms", opened.facts.chat,
            opened.facts.session, *sse_to_call, opened.elapsed_ms());
  } else {
    VQ_INFO(kTarget, "[Perf] Stream created (elapsed: {}ms)", opened.elapsed_ms());
  }
  co_return opened;
}

namespace {

// What a streamed answer has gathered so far. It stays in the reading
// coroutine's frame for as long as the answer streams; the work on each
// chunk and at the end runs in coroutines of their own, so that frame
// carries none of their temporaries.
struct StreamTally {
  // One random id ties every chunk, tool announcement and completion message of an answer
  // together.
  std::string message_id = boost::uuids::to_string(boost::uuids::random_generator()());
  std::string full;
  std::size_t chunks = 0;
  std::optional<std::string> response_model;
  std::optional<llm::TokenUsage> usage;
  std::vector<NativeToolCall> native_calls;
  // Only one extractor is used per answer, chosen by StreamOutlet::native_tool_calls.
  streaming::DisplayExtractor display;
  streaming::NativeExtractor native;
};

// How the answer is passed on: the callback, and whether the model answers
// with native tool calls (which decides the extractor).
struct StreamOutlet {
  // Held by reference, so the callback must outlive every send; sends happen only in streamed
  // calls, where the callback is set.
  const StreamCallback& callback;
  bool native_tool_calls;

  asio::awaitable<void> send(Json message) const { co_await (*callback)(std::move(message)); }
};

// The filtered text goes under both content and chunk.
Json chunk_message(const std::string& message_id, const std::string& text) {
  Json m = Json::object();
  m["type"] = "streaming_chunk";
  m["content"] = text;
  m["message_id"] = message_id;
  m["timestamp"] = now_text();
  m["chunk"] = text;
  m["sender"] = "Agent";
  return m;
}

asio::awaitable<void> take_chunk(StreamTally& tally, const llm::ChatStreamChunk& chunk, StreamOutlet outlet) {
  // The raw content gathers unfiltered for the completion message and the result, and a reported
  // model replaces any earlier one.
  tally.full += chunk.content;
  if (chunk.model) tally.response_model = chunk.model;
  if (chunk.is_final) {
    VQ_DEBUG(kTarget, "[Streaming] Received final chunk, has_usage: {}", chunk.usage ? "true" : "false");
    if (chunk.usage) {
      tally.usage = chunk.usage;
      VQ_INFO(kTarget, "[Streaming] Captured usage info: {}", debug_usage(tally.usage));
    }
    // Tool calls on the final chunk replace any earlier list, and each distinct non-empty tool
    // name is announced once. Example: calls search, search, read give two announcements.
    if (!chunk.tool_calls.empty()) {
      VQ_INFO(kTarget, "[Streaming] Captured {} native tool calls", chunk.tool_calls.size());
      tally.native_calls = chunk.tool_calls;
      std::set<std::string> announced;
      for (const auto& call : tally.native_calls) {
        if (call.name.empty() || !announced.insert(call.name).second) continue;
        Json m = Json::object();
        m["type"] = "streaming_tool_chunk";
        m["tool_name"] = call.name;
        m["message_id"] = tally.message_id;
        m["timestamp"] = now_text();
        co_await outlet.send(std::move(m));
      }
    }
  }
  if (vq_infra::log::enabled(vq_infra::log::Level::Debug, kTarget)) {
    // The debug preview keeps at most 100 bytes without splitting a UTF-8 character, plus "..."
    // when cut.
    std::string preview = chunk.content.size() <= 100
                              ? chunk.content
                              : std::string(utils::truncate_at_char_boundary(chunk.content, 100)) + "...";
    VQ_DEBUG(kTarget, "[Streaming] Received chunk: {}", vq_infra::text::debug_str(preview));
  }
  // An empty chunk, such as a final one carrying only usage, ends here after its usage and calls
  // were taken.
  if (chunk.content.empty()) co_return;
  std::string text =
      outlet.native_tool_calls ? tally.native.process(chunk.content) : tally.display.process(chunk.content);
  if (!text.empty()) {
    VQ_DEBUG(kTarget, "[Streaming] Sending filtered content: {} bytes", text.size());
    co_await outlet.send(chunk_message(tally.message_id, text));
  } else {
    VQ_DEBUG(kTarget, "[Streaming] No filtered content from this chunk");
  }
}

// The facts of the call the end of the answer reports.
struct CallEnd {
  // References into the opened call and stream_call's arguments, which outlive the awaited
  // finish_stream.
  const CallFacts& facts;
  const std::string& model_name;
  std::chrono::steady_clock::time_point start;
  llm::PromptLogger* logger;
};

asio::awaitable<std::expected<StreamingResult, PlanError>> finish_stream(StreamTally tally, StreamOutlet outlet,
                                                                         CallEnd call) {
  // i. What the extractor still holds.
  std::string rest = outlet.native_tool_calls ? tally.native.finish() : tally.display.finish();
  // Text the extractor held back until the end is sent as one more chunk.
  if (!rest.empty()) co_await outlet.send(chunk_message(tally.message_id, rest));
  VQ_INFO(kTarget, "Streaming LLM response complete: {} chars total", tally.full.size());

  // k. Tool-call arguments must be whole JSON.
  for (const auto& native_call : tally.native_calls) {
    // Each native call's arguments are parsed. The first that is not whole JSON makes the call a
    // ToolCallTruncation error, returned before streaming_complete is sent, which sends plan_steps
    // to the fallback models.
    auto parsed = vq_infra::json::parse(native_call.arguments);
    if (parsed) continue;
    VQ_WARN(kTarget, "Tool call '{}' arguments are invalid JSON (len={}): {}", native_call.name,
            native_call.arguments.size(), parsed.error().message);
    co_return std::unexpected(PlanError::truncation(native_call.name, parsed.error().message));
  }

  const auto& usage = tally.usage;
  // The model the stream reported, else the requested one, is used for the log, the usage info and
  // the cost estimate.
  const std::string used_model = tally.response_model.value_or(call.facts.model);
  if (usage) log_after(call.facts, *usage, used_model);

  Json complete = Json::object();
  complete["type"] = "streaming_complete";
  complete["complete_response"] = tally.full;
  complete["message_id"] = tally.message_id;
  complete["timestamp"] = now_text();
  complete["sender"] = "Agent";
  if (usage) {
    VQ_DEBUG(kTarget, "[Streaming] Adding usage_info to streaming_complete: {}", debug_usage(usage));
    Json info = Json::object();
    info["request_id"] = vq_core::utils::generate_request_id();
    info["model_used"] = used_model;
    info["model_name"] = call.model_name;
    // Response time in seconds since the call started, as a double.
    info["response_time"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - call.start).count();
    info["prompt_tokens"] = usage->prompt_tokens;
    info["completion_tokens"] = usage->completion_tokens;
    info["total_tokens"] = usage->total_tokens;
    // Cost is estimated from the reported usage, with missing cache counts taken as 0.
    info["cost"] = llm::cost_estimator::global().estimate_cost(used_model, usage->prompt_tokens, usage->completion_tokens,
                                                              usage->cached_tokens.value_or(0),
                                                              usage->cache_creation_tokens.value_or(0));
    info["cached_tokens"] = usage->cached_tokens.value_or(0);
    info["cache_creation_tokens"] = usage->cache_creation_tokens.value_or(0);
    info["max_input_tokens"] = 160000;
    complete["usage_info"] = std::move(info);
  } else {
    VQ_DEBUG(kTarget, "[Streaming] No usage_info available for streaming_complete");
  }
  VQ_DEBUG(kTarget, "[Streaming] Sending streaming_complete message");
  co_await outlet.send(std::move(complete));

  // The answer is logged after the completion message is sent, and the result keeps the unfiltered
  // content.
  log_answer(call.logger, call.facts, tally.full, usage, tally.native_calls);
  co_return StreamingResult{std::move(tally.full), std::move(tally.native_calls), usage};
}

// The same Cancelled error as cancelled_before_stream, logged with the count of chunks read so
// far.
std::expected<StreamingResult, PlanError> cancelled_after(std::size_t chunks) {
  VQ_INFO(kTarget, "[Streaming] Cancellation detected after {} chunks", chunks);
  return std::unexpected(plain_error(PlanError::Kind::Cancelled, "LLM streaming cancelled by user"));
}

// The stream's next item, raced against the cancel signal; `cut` tells that
// the signal came first. In a coroutine of its own: the race's result and
// operators take room only while a signal is given.
asio::awaitable<std::optional<llm::StreamItem>> next_unless_cancelled(llm::ChatStream& stream,
                                                                      std::shared_ptr<CancelSignal> signal, bool& cut) {
  // The || operator runs both waits and cancels the one that has not finished; index 1 means the
  // signal's wait completed first.
  auto first = co_await (stream.next() || signal->wait());
  cut = first.index() == 1;
  if (cut) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

void log_first_chunk(const CallFacts& facts, const std::optional<std::int64_t>& sse_to_call, std::int64_t ttft) {
  if (sse_to_call) {
    // The time from request start to first chunk is sse_to_call plus ttft. Example: 40 ms plus 300
    // ms logs 340 ms.
    VQ_INFO(kTarget, "[Perf] First chunk: chat={} session={} sse_to_first_chunk={}ms ttft={}ms", facts.chat,
            facts.session, *sse_to_call + ttft, ttft);
  } else {
    VQ_INFO(kTarget, "[Perf] First chunk received (elapsed: {}ms)", ttft);
  }
}

}  // namespace

// One frame for the opened call and its reading, which is held for as long as
// the answer streams: the call is opened in a coroutine of its own (the
// prompt, the request and their logging take no room here), and the opened
// call stays where it was received rather than being handed to a reader's
// frame beside this one.
asio::awaitable<std::expected<StreamingResult, PlanError>> LLMBasedPlanner::stream_call(
    StreamCallback stream_callback, std::string model_name, std::vector<tools::ToolDefinition> tool_definitions,
    std::optional<Json> request_metadata, std::shared_ptr<CancelSignal> cancel_signal,
    const PromptingContext& context) const {
  // Streaming happens only with a callback; without one, open_call makes a whole call.
  const bool streaming = static_cast<bool>(stream_callback);
  auto open = open_call(streaming, model_name, std::move(tool_definitions), std::move(request_metadata), context);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // A whole answer is returned as it is, without finish_stream, so no chunk or completion message
  // is sent.
  if (opened->whole) co_return std::move(*opened->whole);

  // call and stream refer into opened, which stays in this frame while the stream is read.
  const OpenedCall& call = *opened;
  auto& stream = *opened->stream;
  const StreamOutlet outlet{stream_callback, use_native_tool_calls_};
  StreamTally tally;
  bool cut = false;  // the cancel signal came before the next item
  while (true) {
    // Asked before every read as well as after it: a cancel that came while
    // a chunk was being passed on reached no wait.
    if (co_await caller_cancelled()) co_return cancelled_after(tally.chunks);
    // A signal given before this read returns at once without starting the read.
    if (cancel_signal && cancel_signal->notified()) co_return cancelled_after(tally.chunks);
    // Without a signal the stream is read directly and cut stays false.
    auto reading = cancel_signal ? next_unless_cancelled(stream, cancel_signal, cut) : stream.next();
    auto item = co_await std::move(reading);
    // A signal that won the race ends the call with the chunks read so far.
    if (cut) co_return cancelled_after(tally.chunks);
    // A cancel of the caller's slot during the read is caught right after it.
    if (co_await caller_cancelled()) co_return cancelled_after(tally.chunks);
    // An empty item marks the end of the stream.
    if (!item) break;
    // A stream error ends the call as a Model error; chunks already passed on stay sent.
    if (auto* error = std::get_if<llm::LLMError>(&*item)) {
      co_return std::unexpected(plain_error(PlanError::Kind::Model, "Streaming error: " + error->message()));
    }
    // The first chunk logs the time to first token.
    if (++tally.chunks == 1) log_first_chunk(call.facts, call.sse_to_call, call.elapsed_ms());
    auto take = take_chunk(tally, std::get<llm::ChatStreamChunk>(*item), outlet);
    co_await std::move(take);
  }
  // The tally moves into finish_stream, which flushes, validates and reports the answer.
  auto finish =
      finish_stream(std::move(tally), outlet, CallEnd{call.facts, model_name, call.start, prompt_logger_.get()});
  co_return co_await std::move(finish);
}

}  // namespace vq_core::planners
