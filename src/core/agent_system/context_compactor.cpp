/*
 * Decides whether a chat's history has grown past 0.8 of the model's input budget, left after the
 * system prompt, and if so asks a model to summarise it and swaps the summary into conversation
 * memory. maybe_compact measures the prompt, picks a provider and up to two models, and runs
 * compact beside a heartbeat that keeps the user informed. compact streams each attempt under
 * open, first-token and idle time limits and the shared cancel notifier. replace_with_summary
 * writes the result into memory, and every end state goes to the message queue as a tool-like
 * status_update. The helpers in the anonymous namespace turn the prompter's JSON messages into
 * chat messages.
 */
#include "core/agent_system/context_compactor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/agent_system/heartbeat.h"
#include "core/llm/chat_message_json.h"
#include "core/llm/cost_estimator.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::agent_system::context_compactor";
constexpr std::string_view kSuccessMessage = "Compressed earlier conversation context";
constexpr std::string_view kAllFailed = "All compaction attempts failed";

// Strips the C locale whitespace set from both ends; an all-whitespace or empty input gives an
// empty string, e.g. "  ab \n" gives "ab".
std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Case-insensitive match on the full value: "True" and "TRUE" count as local mode, while "1",
// "yes" or an unset variable do not.
bool is_local_mode() {
  const char* value = vq_infra::process::env_setting("VELQUIN_LOCAL_MODE");
  if (!value) return false;
  std::string lower(value);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

// Formats the first and second attempt's value of one limit for the config log line, e.g. "[20,
// 30]".
std::string seconds_list(std::int64_t a, std::int64_t b) { return fmt::format("[{}, {}]", a, b); }

// Truncates to whole seconds, so 1500 ms logs as 1.
std::int64_t secs(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads a token count from extra["metadata"][key], giving 0 for any missing level, non-object
// metadata or non-integer value. A negative count such as -5 also gives 0 instead of wrapping
// around when it is converted to unsigned.
std::uint64_t metadata_count(const CompactionPrompt& prompt, const char* key) {
  auto metadata = prompt.extra.is_object() ? prompt.extra.find("metadata") : prompt.extra.end();
  if (!prompt.extra.is_object() || metadata == prompt.extra.end() || !metadata->is_object()) return 0;
  auto value = metadata->find(key);
  if (value == metadata->end() || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto n = value->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// A missing or null "content" gives no content. A string stays text, and an array becomes parts
// when read_content_parts accepts it. Anything else, including an array it rejects, is kept as its
// serialized JSON text so the summariser still sees it.
std::optional<llm::MessageContent> read_content(const Json& message) {
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return llm::MessageContent(it->get<std::string>());
  if (it->is_array()) {
    if (auto parts = llm::read_content_parts(*it)) return llm::MessageContent(std::move(*parts));
  }
  return llm::MessageContent(vq_infra::json::to_string(*it));
}

std::string text_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries that are not objects are skipped. Each call is typed "function" whatever the input says,
// and non-string arguments are serialized to JSON text.
std::vector<llm::AssistantToolCall> read_tool_calls(const Json& calls) {
  std::vector<llm::AssistantToolCall> out;
  for (const auto& call : calls) {
    if (!call.is_object()) continue;
    llm::AssistantToolCall converted{.id = text_field(call, "id"), .type = "function", .function = {}};
    if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
      converted.function.name = text_field(*fn, "name");
      if (auto args = fn->find("arguments"); args != fn->end())
        converted.function.arguments = args->is_string() ? args->get<std::string>() : vq_infra::json::to_string(*args);
    }
    out.push_back(std::move(converted));
  }
  return out;
}

// Non-object entries are dropped, and a missing, non-string or unknown role falls back to "user".
// Tool messages keep only plain-text content, so array content becomes an empty string; system
// messages are rebuilt from their text alone.
std::optional<llm::ChatMessage> convert_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto role_it = message.find("role");
  const std::string role = role_it != message.end() && role_it->is_string() ? role_it->get<std::string>() : "user";
  auto content = read_content(message);
  auto content_text = [&content] {
    return content && std::holds_alternative<std::string>(*content) ? std::get<std::string>(*content) : std::string();
  };
  if (role == "assistant") {
    std::vector<llm::AssistantToolCall> calls;
    if (auto it = message.find("tool_calls"); it != message.end() && it->is_array()) calls = read_tool_calls(*it);
    return llm::ChatMessage{.role = "assistant", .content = std::move(content), .tool_calls = std::move(calls)};
  }
  if (role == "tool")
    return llm::ChatMessage{.role = "tool",
                            .content = llm::MessageContent(content_text()),
                            .name = text_field(message, "name"),
                            .tool_call_id = text_field(message, "tool_call_id")};
  if (role == "system") return llm::ChatMessage::system_owned(content_text());
  return llm::ChatMessage{.role = "user", .content = std::move(content)};
}

// Outcome of race: the operation finished first, the cancel notifier fired, or the time limit
// passed first.
enum class Race { Done, Cancelled, TimedOut };

// Runs `op` against the cancel notifier and a time-out; the loser is cancelled.
template <class T>
asio::awaitable<std::pair<Race, T>> race(asio::awaitable<T> op, std::shared_ptr<vq_infra::async::Notifier> cancel,
                                        std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, wait_error, notified] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, cancel->wait(timeout), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_error;
  // Slot 0 of order is the index of the first task to finish. Index 0 means the operation won, and
  // wait_for_one has already cancelled the notifier wait.
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::pair{Race::Done, std::move(value)};
  }
  // The notifier wait's result tells cancellation from a time-out; the operation's value is
  // replaced by a default T because it never arrived.
  co_return std::pair{notified ? Race::Cancelled : Race::TimedOut, T{}};
}

using Opened = std::shared_ptr<std::expected<llm::ChatStream, llm::ProviderError>>;

// Returns the open result through a shared_ptr so that race can produce a null T{} on cancel or
// time-out. The callers dereference it only after Race::Done. Taking messages and model by value
// keeps them alive inside the spawned coroutine.
asio::awaitable<Opened> open_stream(std::shared_ptr<llm::LLMProvider> provider,
                                    std::shared_ptr<const std::vector<llm::ChatMessage>> messages, std::string model) {
  llm::ChatRequest request;
  request.messages = *messages;
  request.stream = true;
  auto opened = co_await provider->chat_stream(request, std::move(model));
  co_return std::make_shared<std::expected<llm::ChatStream, llm::ProviderError>>(std::move(opened));
}

// Adapts one stream read into an awaitable that race can spawn; the stream itself stays owned by
// the caller's frame.
asio::awaitable<std::optional<llm::StreamItem>> next_item(llm::ChatStream* stream) { co_return co_await stream->next(); }

}  // namespace

// Example: in local mode the multiplier is 2, so the first attempt's 20/30/20 s become 40/60/40 s
// and the second's 30/45/30 s become 60/90/60 s.
CompactionTimeouts CompactionTimeouts::from_environment() {
  using std::chrono::seconds;
  CompactionTimeouts t{.attempts = {AttemptTimeouts{seconds(20), seconds(30), seconds(20)},
                                    AttemptTimeouts{seconds(30), seconds(45), seconds(30)}}};
  t.local_mode = is_local_mode();
  t.multiplier = t.local_mode ? 2 : 1;
  for (auto& a : t.attempts) {
    a.open_stream *= t.multiplier;
    a.first_token *= t.multiplier;
    a.stream_idle *= t.multiplier;
  }
  return t;
}

// Searches for the closing tag only after the opening one; when it is absent the whole text is
// returned trimmed, tags included. For example, "x<summary> a </summary>y" gives "a".
std::string extract_summary(std::string_view raw) {
  constexpr std::string_view kOpen = "<summary>", kClose = "</summary>";
  if (auto open = raw.find(kOpen); open != std::string_view::npos) {
    const auto body = open + kOpen.size();
    if (auto close = raw.find(kClose, body); close != std::string_view::npos)
      return trim(raw.substr(body, close - body));
  }
  return trim(raw);
}

std::vector<llm::ChatMessage> compaction_messages(const CompactionPrompt& prompt) {
  std::vector<llm::ChatMessage> messages;
  // Two extra slots: the leading system prompt and the trailing compaction instruction. Converted
  // messages that are dropped only leave the reservation unused.
  messages.reserve(prompt.messages.size() + 2);
  messages.push_back(llm::ChatMessage::system_with_text(prompt.system_prompt));
  for (const auto& message : prompt.messages)
    if (auto converted = convert_message(message)) messages.push_back(std::move(*converted));
  messages.push_back(llm::ChatMessage::user_text(kCompactionPrompt));
  return messages;
}

std::string new_compaction_call_id() { return "conversation_compactor_" + new_uuid().substr(0, 8); }

namespace {
// The final status of a compaction, shaped as the result of a tool call.
Json compaction_result_data(const std::string& call_id, double elapsed, bool success, const std::string& message,
                            const std::string& display, const std::string& summary) {
  // Writes the tool name, status and elapsed time each under two keys. The error key is set only
  // on failure, and the result object repeats the message beside the summary.
  Json content = Json::object();
  content["call_id"] = call_id;
  content["tool"] = kCompactionToolName;
  content["tool_name"] = kCompactionToolName;
  content["status"] = success ? "completed" : "failed";
  content["success"] = success;
  content["execution_time"] = elapsed;
  content["elapsed_time"] = elapsed;
  content["message"] = message;
  content["display_to_user"] = display;
  if (!success) content["error"] = message;
  content["completed_at"] = rfc3339_utc(utc_now());
  content["result"] = Json::object();
  content["result"]["message"] = message;
  content["result"]["summary"] = summary;
  Json data = Json::object();
  data["context_info"] = status_context("tool_execution_result");
  data["content"] = std::move(content);
  return data;
}
}  // namespace

Json compaction_success_data(const std::string& call_id, double elapsed, const std::string& detail,
                             const std::optional<Json>& usage_info) {
  // The user-facing text is the detail behind a marker symbol, and the detail also serves as the
  // result's summary.
  Json data = compaction_result_data(call_id, elapsed, true, std::string(kSuccessMessage), "\u2705 " + detail, detail);
  if (usage_info) data["usage_info"] = *usage_info;
  return data;
}

Json compaction_failure_data(const std::string& call_id, double elapsed, const std::string& message) {
  return compaction_result_data(call_id, elapsed, false, message, "\u26a0\ufe0f " + message, message);
}

ContextCompactor::ContextCompactor(std::string chat_id, std::string name, CompactorServices services,
                                   std::shared_ptr<conversation::ConversationMemory> memory,
                                   std::shared_ptr<vq_infra::async::Notifier> cancel_notify,
                                   std::shared_ptr<std::atomic<bool>> is_cancelled, std::shared_ptr<MessageQueue> queue)
    : chat_id_(std::move(chat_id)),
      name_(std::move(name)),
      services_(std::move(services)),
      memory_(std::move(memory)),
      cancel_notify_(std::move(cancel_notify)),
      is_cancelled_(std::move(is_cancelled)),
      queue_(std::move(queue)),
      timeouts_(CompactionTimeouts::from_environment()) {}

asio::awaitable<bool> ContextCompactor::maybe_compact(std::optional<Json> request_context) const {
  // Without a prompter, an LLM registry or memory, compaction is silently skipped rather than
  // treated as a failure.
  if (!services_.prompter || !services_.llm_registry || !memory_) co_return false;
  std::vector<std::string> tool_names;
  if (services_.tool_registry) tool_names = services_.tool_registry->list_names();
  // Only what exists now may be replaced: items added while the model writes
  // the summary stay.
  const std::uint64_t through_seq = memory_->newest_seq();
  // Named so it can be moved into the prompter call, which takes the strategy by value.
  std::string strategy = "normal";
  auto prompt = co_await services_.prompter->build_prompt(*memory_, std::move(tool_names), std::move(strategy),
                                                          std::move(request_context));
  if (!prompt) {
    if (prompt.error().system_prompt_too_large) {
      VQ_INFO(kTarget, "[chat_id={}] No compaction: {}", chat_id_, prompt.error().message);
      co_return false;
    }
    VQ_WARN(kTarget, "Auto-compact failed (non-fatal): {}", prompt.error().message);
    co_return false;
  }
  // Missing or malformed metadata counts as 0 tokens. A conversation count of 0 never reaches a
  // positive threshold, so it never triggers compaction.
  const std::uint64_t conversation_tokens = metadata_count(*prompt, "conversation_tokens");
  const std::uint64_t system_tokens = metadata_count(*prompt, "system_prompt_tokens");
  const std::string model = prompt->suggested_model.value_or(std::string(kDefaultCompactionModel));
  const auto limit = static_cast<std::int64_t>(services_.llm_registry->config().get_max_input_tokens(model));
  // Done in signed arithmetic so a system prompt larger than the limit gives an available budget
  // of 0 instead of a wrapped huge value.
  const std::int64_t difference = limit - static_cast<std::int64_t>(system_tokens);
  const std::uint64_t available = difference > 0 ? static_cast<std::uint64_t>(difference) : 0;
  const double product = static_cast<double>(available) * kCompactionThresholdRatio;
  // Example: a 200000-token limit with a 20000-token system prompt leaves 180000 available, so the
  // threshold is 144000. Very large products are clamped to the uint64 maximum instead of being
  // cast out of range.
  const std::uint64_t threshold =
      product <= 0 ? 0
                   : (product >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(product));
  // A zero budget means the system prompt fills the input, so compacting the history could not
  // help.
  if (threshold == 0) co_return false;
  VQ_INFO(kTarget, "[chat_id={}] maybe_compact: conv_tokens={}, threshold={} (max_input={} * {})", chat_id_,
          conversation_tokens, threshold, available, kCompactionThresholdRatio);
  if (conversation_tokens < threshold) co_return false;
  VQ_INFO(kTarget, "[chat_id={}] Auto-compact triggered: {} tokens >= threshold {}", chat_id_, conversation_tokens,
          threshold);

  const std::string call_id = new_compaction_call_id();
  // Taken before the messages are built, so the heartbeat and the reported latency cover the whole
  // compaction.
  const auto started = std::chrono::steady_clock::now();
  auto messages = compaction_messages(*prompt);

  const auto providers = services_.llm_registry->list_providers();
  if (providers.empty()) {
    VQ_WARN(kTarget, "Auto-compact failed (non-fatal): No LLM providers available");
    co_return false;
  }
  // A provider named "router" is preferred when the registry lists one; otherwise the first listed
  // provider is used.
  std::string provider_name = providers.front();
  for (const auto& name : providers)
    if (name == "router") provider_name = name;
  auto provider = services_.llm_registry->get(provider_name);
  if (!provider) {
    VQ_WARN(kTarget, "Auto-compact failed (non-fatal): Provider '{}' not found", provider_name);
    co_return false;
  }
  const auto fallbacks = services_.llm_registry->config().fallback_models_for(model);
  std::optional<std::string> fallback;
  if (!fallbacks.empty()) fallback = fallbacks.front();
  // Two attempts are always made available. When there is no distinct fallback, the primary model
  // is simply tried a second time.
  std::vector<std::string> models_to_try{model, fallback && *fallback != model ? *fallback : model};
  VQ_INFO(kTarget, "[chat_id={}] Compaction models: primary={}, fallback={}, models_to_try={}", chat_id_, model,
          fallback ? fmt::format("Some(\"{}\")", *fallback) : std::string("None"), llm::quoted_list(models_to_try));

  auto attempts = compact(std::move(messages), std::move(models_to_try), std::move(provider));
  auto heartbeat = compaction_heartbeat(name_, call_id, started, is_cancelled_, queue_);
  // The heartbeat runs alongside the attempts and stops once they finish or the cancel flag is
  // set.
  auto outcome = co_await run_beside(std::move(attempts), std::move(heartbeat));
  const double latency = since(started);
  // Covers cancellation as well as failure of every attempt; both are reported to the user as a
  // failed step.
  if (!outcome) {
    send_status(call_id, latency, std::string(kAllFailed));
    co_return false;
  }
  co_return co_await replace_with_summary(*outcome, conversation_tokens, call_id, latency, through_seq);
}

asio::awaitable<std::optional<CompactionOutcome>> ContextCompactor::compact(
    std::vector<llm::ChatMessage> messages_in, std::vector<std::string> models_to_try,
    std::shared_ptr<llm::LLMProvider> provider) const {
  const auto& first = timeouts_.attempts[0];
  const auto& second = timeouts_.attempts[1];
  VQ_INFO(kTarget,
          "[chat_id={}] Compaction timeout config: local_mode={}, multiplier={}, open_stream={}s, first_token={}s, "
          "stream_idle={}s",
          chat_id_, timeouts_.local_mode, timeouts_.multiplier,
          seconds_list(secs(first.open_stream), secs(second.open_stream)),
          seconds_list(secs(first.first_token), secs(second.first_token)),
          seconds_list(secs(first.stream_idle), secs(second.stream_idle)));
  // Shared so each attempt's spawned open_stream coroutine can read the same messages without the
  // caller's frame needing to outlive it.
  auto messages = std::make_shared<const std::vector<llm::ChatMessage>>(std::move(messages_in));
  std::optional<llm::TokenUsage> usage;
  std::optional<std::string> last_error;
  const std::size_t attempts = models_to_try.size();
  for (std::size_t i = 0; i < attempts; ++i) {
    const std::size_t n = i + 1;
    const std::string& model = models_to_try[i];
    // The flag is checked between attempts; waits inside an attempt are ended instead by
    // cancel_notify_ through race.
    if (is_cancelled_->load()) {
      VQ_INFO(kTarget, "[chat_id={}] Auto-compact cancelled before attempt {}", chat_id_, n);
      co_return std::nullopt;
    }
    const AttemptTimeouts& limits = timeouts_.for_attempt(i);
    VQ_INFO(kTarget, "[chat_id={}] Compaction attempt {}/{}: model={}, open_stream={}s, first_token={}s, stream_idle={}s",
            chat_id_, n, attempts, model, secs(limits.open_stream), secs(limits.first_token),
            secs(limits.stream_idle));
    const auto attempt_start = std::chrono::steady_clock::now();
    auto opening = open_stream(provider, messages, model);
    auto [opened_how, opened] = co_await race(std::move(opening), cancel_notify_, limits.open_stream);
    if (opened_how == Race::Cancelled) {
      VQ_INFO(kTarget, "[chat_id={}] Auto-compact cancelled during stream open", chat_id_);
      co_return std::nullopt;
    }
    if (opened_how == Race::TimedOut) {
      VQ_WARN(kTarget, "[chat_id={}] Compaction attempt {} open stream timeout after {}s: model={}", chat_id_, n,
              secs(limits.open_stream), model);
      last_error = fmt::format("Open stream timeout after {}s", secs(limits.open_stream));
      continue;
    }
    // The stream call completed but returned a provider error; its full cause chain is kept as the
    // last error and the next model is tried.
    if (!*opened) {
      const std::string error = opened->error().with_causes();
      VQ_WARN(kTarget, "[chat_id={}] Compaction attempt {} stream open failed: model={}, error={}", chat_id_, n, model,
              error);
      last_error = error;
      continue;
    }
    VQ_INFO(kTarget, "[chat_id={}] Compaction stream opened: model={}, latency={:.2f}s", chat_id_, model,
            since(attempt_start));
    // The stream lives in the shared_ptr held by opened, which stays in this frame while every
    // next_item call uses it.
    llm::ChatStream& stream = **opened;
    std::string content;
    std::size_t chunks = 0, content_chunks = 0;
    std::optional<std::chrono::steady_clock::time_point> first_token;
    std::optional<std::string> reported_model;
    std::optional<std::string> stream_error;
    for (;;) {
      // The first-token limit applies to each separate wait until a chunk with content arrives,
      // not to the total time. Chunks without content, such as usage-only ones, leave it in force.
      const bool waiting_first = !first_token;
      const auto limit = waiting_first ? limits.first_token : limits.stream_idle;
      auto next = next_item(&stream);
      auto [how, item] = co_await race(std::move(next), cancel_notify_, limit);
      if (how == Race::Cancelled) {
        VQ_INFO(kTarget, "[chat_id={}] Auto-compact cancelled during stream consume", chat_id_);
        co_return std::nullopt;
      }
      if (how == Race::TimedOut) {
        const char* kind = waiting_first ? "first_token" : "stream_idle";
        VQ_WARN(kTarget,
                "[chat_id={}] Compaction attempt {} {} timeout after {}s: model={}, chunks_so_far={}, content_chunks={}",
                chat_id_, n, kind, secs(limit), model, chunks, content_chunks);
        stream_error = fmt::format("{} timeout after {}s", kind, secs(limit));
        break;
      }
      // An empty optional marks the normal end of the stream.
      if (!item) break;
      if (const auto* error = std::get_if<llm::LLMError>(&*item)) {
        VQ_WARN(kTarget, "[chat_id={}] Compaction attempt {} stream error: model={}, error={}", chat_id_, n, model,
                error->message());
        stream_error = error->message();
        break;
      }
      auto& chunk = std::get<llm::ChatStreamChunk>(*item);
      ++chunks;
      // The first model name the stream reports is kept, and a later chunk's usage replaces an
      // earlier one's.
      if (!reported_model && chunk.model) reported_model = chunk.model;
      if (chunk.usage) usage = chunk.usage;
      if (!chunk.content.empty()) {
        if (!first_token) {
          first_token = std::chrono::steady_clock::now();
          VQ_INFO(kTarget, "[chat_id={}] Compaction attempt {} first token in {:.2f}s: model={}, chunk_index={}",
                  chat_id_, n, since(attempt_start), model, chunks);
        }
        ++content_chunks;
        content += chunk.content;
      }
    }
    const std::string first_latency =
        first_token ? fmt::format("Some({})", std::chrono::duration<double>(*first_token - attempt_start).count())
                    : std::string("None");
    VQ_INFO(kTarget,
            "[chat_id={}] Compaction attempt {} stream consumed in {:.2f}s: model={}, chunks={}, content_chunks={}, "
            "content_len={}, first_token_latency={}s",
            chat_id_, n, since(attempt_start), model, chunks, content_chunks, content.size(), first_latency);
    // A time-out or stream error discards whatever content was gathered and moves on to the next
    // model.
    if (stream_error) {
      last_error = stream_error;
      continue;
    }
    std::string summary = trim(content);
    if (summary.empty()) {
      VQ_WARN(kTarget, "[chat_id={}] Compaction attempt {}: model={} returned empty summary after streaming", chat_id_,
              n, model);
      last_error = "LLM returned empty summary";
      continue;
    }
    // The model the stream reported wins over the requested one, so billing uses the model that
    // actually answered.
    co_return CompactionOutcome{.summary = std::move(summary), .model = reported_model.value_or(model), .usage = usage};
  }
  if (last_error)
    VQ_WARN(kTarget, "[chat_id={}] Auto-compact: all attempts failed, skipping. Last error: {}", chat_id_, *last_error);
  co_return std::nullopt;
}

asio::awaitable<bool> ContextCompactor::replace_with_summary(const CompactionOutcome& outcome,
                                                             std::uint64_t original_token_count,
                                                             const std::string& call_id, double latency,
                                                             std::optional<std::uint64_t> through_seq) const {
  // The model's answer is conversation content: debug level only.
  VQ_DEBUG(kTarget, "[chat_id={}] raw_text={}", chat_id_, outcome.summary);
  // Only the text inside the summary tags is stored; the raw answer is kept just in the debug log
  // above.
  std::string summary = extract_summary(outcome.summary);
  // Passing through_seq limits the replacement to items that existed before the prompt was built.
  auto replaced = co_await memory_->replace_with_summary(summary, original_token_count, through_seq);
  if (!replaced) {
    VQ_WARN(kTarget, "[chat_id={}] Auto-compact failed (non-fatal): {}", chat_id_, replaced.error());
    send_status(call_id, latency, fmt::format("Auto-compaction failed: {}", replaced.error()));
    co_return false;
  }
  std::optional<Json> usage_info;
  if (outcome.usage) {
    const auto& u = *outcome.usage;
    // Missing cache counts are billed as 0. The injected estimator takes precedence over the
    // process-wide one.
    const std::uint32_t cached = u.cached_tokens.value_or(0), creation = u.cache_creation_tokens.value_or(0);
    const double cost =
        services_.estimate_cost
            ? services_.estimate_cost(outcome.model, u.prompt_tokens, u.completion_tokens, cached, creation)
            : llm::cost_estimator::global().estimate_cost(outcome.model, u.prompt_tokens, u.completion_tokens, cached,
                                                          creation);
    VQ_INFO(kTarget,
            "[chat_id={}] Compaction billing: model={}, prompt_tokens={}, completion_tokens={}, cached_tokens={}, "
            "cost={:.6f}",
            chat_id_, outcome.model, u.prompt_tokens, u.completion_tokens, cached, cost);
    Json info = Json::object();
    info["prompt_tokens"] = u.prompt_tokens;
    info["completion_tokens"] = u.completion_tokens;
    // Widened to 64 bits so the sum of two 32-bit counts cannot wrap.
    info["total_tokens"] = static_cast<std::uint64_t>(u.prompt_tokens) + u.completion_tokens;
    info["cached_tokens"] = cached;
    info["model"] = outcome.model;
    info["cost"] = cost;
    usage_info = std::move(info);
  }
  VQ_INFO(kTarget, "[chat_id={}] Auto-compact completed: model={}, latency={:.2f}s", chat_id_, outcome.model, latency);
  const std::string detail = fmt::format("Compressed earlier conversation context ({} tokens -> {} chars summary)",
                                         original_token_count, summary.size());
  auto sent = queue_->send(AgentMessage::make(name_, std::string(kUserName), "status_update",
                                              compaction_success_data(call_id, latency, detail, usage_info)));
  // A failed status send is only logged; the history has already been replaced, so the result
  // stays true.
  if (!sent) VQ_ERROR(kTarget, "Failed to send compaction success status: {}", sent.error());
  co_return true;
}

// Reports a failed compaction step to the user. A queue failure is logged and not propagated, so
// callers never fail because of it.
void ContextCompactor::send_status(const std::string& call_id, double latency, const std::string& message) const {
  auto sent = queue_->send(AgentMessage::make(name_, std::string(kUserName), "status_update",
                                              compaction_failure_data(call_id, latency, message)));
  if (!sent) VQ_ERROR(kTarget, "Failed to send compaction failure status: {}", sent.error());
}

}  // namespace vq_core::agent_system
