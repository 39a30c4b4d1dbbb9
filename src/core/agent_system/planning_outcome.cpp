// What a planning outcome leads to: tool calls start, a final answer ends the
// turn, a malformed answer is retried with feedback, an unavailable model is
// replaced by one not yet tried.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;

// Template for planners that are not native: the placeholders take the reason, the error type and
// the message. Doubled braces print literal braces in fmt.
constexpr std::string_view kTextA =
    "PARSE ERROR FEEDBACK:\n"
    "Your previous response could not be parsed due to: {}\n"
    "\n"
    "REQUIRED JSON FORMAT:\n"
    "{{\n"
    "    \"display_to_user\": \"Your friendly message to the user\",\n"
    "    \"reasoning\": \"Your internal reasoning\",\n"
    "    \"confidence\": 0.0-1.0,\n"
    "    \"tool_calls\": []\n"
    "}}\n"
    "\n"
    "COMMON ISSUES:\n"
    "1. Missing closing braces or brackets\n"
    "2. Unescaped quotes in strings\n"
    "3. Trailing commas\n"
    "4. Response truncated due to length\n"
    "5. Missing required fields like 'display_to_user'\n"
    "\n"
    "ERROR DETAILS:\n"
    "- Error type: {}\n"
    "- Error message: {}";

// Template for native tool-call planners. It tells the model not to wrap its reply in JSON.
constexpr std::string_view kTextB =
    "PREVIOUS RESPONSE ERROR:\n"
    "Your previous response could not be processed: {}\n"
    "\n"
    "Please respond normally using natural language and tool calls as usual.\n"
    "Do NOT wrap your response in JSON format -- just respond directly.\n"
    "\n"
    "ERROR DETAILS:\n"
    "- Error type: {}\n"
    "- Error message: {}";

// Template for api_error outcomes. Its single placeholder takes the message, and no failed
// response is shown.
constexpr std::string_view kTextC =
    "PREVIOUS REQUEST FAILED:\n"
    "Your previous response could not be completed due to a transient error: {}\n"
    "\n"
    "This was an infrastructure issue (timeout, network error, etc.), not a formatting problem.\n"
    "Please simply retry your response. Continue from where you left off or start fresh.";

// Always appended after the non-native template; its placeholder takes the failed response, even
// when that is empty.
constexpr std::string_view kTextD =
    "\n\n"
    "CHECKLIST FOR VALID JSON:\n"
    "- Starts with {{ and ends with }}\n"
    "- All field names in double quotes\n"
    "- All string values in double quotes (not single)\n"
    "- Commas between all field pairs (but NOT after the last one)\n"
    "- Newlines escaped as \\n in strings\n"
    "- No text before or after the JSON\n"
    "\n"
    "YOUR FAILED RESPONSE:\n"
    "{}\n"
    "\n"
    "Please provide a properly formatted JSON response that follows the exact format above.";

// The details are always an object here, because every branch of parse_details builds one.
std::string text_of(const Json& details, const char* key, std::string fallback) {
  auto it = details.find(key);
  return it != details.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Accepts only non-negative integers. For example -1, 3.5 or "7" give nullopt, and the matching
// line is left out.
std::optional<std::uint64_t> count_of(const Json& details, const char* key) {
  auto it = details.find(key);
  if (it == details.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The parse error details the planner attached, else the reasoning when it
// is a JSON object, else an "unknown" error carrying the reasoning.
Json parse_details(const planners::PlanningDecision& outcome) {
  // Metadata comes first; a reasoning that parses to an array or a scalar falls through to the
  // "unknown" form.
  if (outcome.metadata && outcome.metadata->is_object()) return *outcome.metadata;
  if (auto parsed = vq_infra::json::parse(outcome.reasoning); parsed && parsed->is_object()) return *parsed;
  Json details = Json::object();
  details["error_type"] = "unknown";
  details["error"] = outcome.reasoning;
  return details;
}

}  // namespace

std::string parse_error_feedback(const planners::PlanningDecision& outcome, bool planner_native) {
  const Json details = parse_details(outcome);
  bool native = planner_native;
  // A boolean use_native_tool_calls in the details overrides the planner's own setting.
  if (auto it = details.find("use_native_tool_calls"); it != details.end() && it->is_boolean()) native = it->get<bool>();
  const std::string type = text_of(details, "error_type", "unknown");
  const std::string message = text_of(details, "error", "Unknown parse error");
  std::string failed = outcome.raw_response ? *outcome.raw_response : outcome.reasoning;
  // A reply longer than 200 bytes is cut to at most 200 bytes at a character boundary plus "...".
  // For example, a 250-byte reply becomes at most 203 bytes.
  if (failed.size() > 200) failed = cut_bytes(failed, 200) + "...";
  // api_error is checked before the native choice, so transient failures always get the short
  // retry text.
  if (type == "api_error") return fmt::format(fmt::runtime(kTextC), message);
  if (native) {
    std::string text = fmt::format(fmt::runtime(kTextB), message, type, message);
    // The failed-response section is added only when there is one to show.
    if (!failed.empty()) text += "\n\nYOUR FAILED RESPONSE:\n" + failed;
    return text;
  }
  std::string text = fmt::format(fmt::runtime(kTextA), message, type, message);
  if (type == "json_decode_error" || type == "json_parse_error") {
    if (auto position = count_of(details, "position")) text += fmt::format("\n- Error position: {}", *position);
    auto line = count_of(details, "line");
    auto column = count_of(details, "column");
    if (line && column) text += fmt::format("\n- Error location: line {}, column {}", *line, *column);
  }
  return text + fmt::format(fmt::runtime(kTextD), failed);
}

Status PlanningAgent::send_retry(const std::string& text, const char* marker, MessagePriority priority,
                                 std::optional<Json> base) const {
  // The marker is written after the base is copied, so it overrides any value the base held.
  Json context = base && base->is_object() ? std::move(*base) : Json::object();
  context["timestamp"] = rfc3339_utc(utc_now());
  context[marker] = true;
  Json data = Json::object();
  data["context_info"] = std::move(context);
  data["content"] = Json::object();
  data["content"]["text"] = text;
  // Sent to the agent's own name as a user_request, so it comes back through handle_message and
  // on_user_request. There the marker skips the retry reset and the memory write.
  return send_to(std::string(kAgentName), "user_request", std::move(data), priority);
}

asio::awaitable<Status> PlanningAgent::handle_planning_outcome(planners::PlanningDecision outcome,
                                                               std::optional<Json> context,
                                                               std::uint64_t turn_generation) const {
  // Both error kinds are routed before reset_retry_state, so their counters survive across
  // retries.
  if (outcome.status == planners::kStatusModelUnavailable)
    co_return co_await handle_model_unavailable(std::move(outcome), std::move(context));
  if (outcome.status == planners::kStatusParseError)
    co_return co_await recover_parse_error(std::move(outcome), std::move(context));

  // Any other outcome ends the retry chain, so the next failure starts counting at 1.
  reset_retry_state();
  // An outcome with no tool calls is a final answer and ends the turn.
  if (outcome.tool_calls.empty()) co_return send_end_conversation();
  // Tool calls from planning always send feedback to the planner and run one after another.
  auto started = co_await start_tool_execution(std::move(outcome.tool_calls), true, false, turn_generation);
  if (!started) co_return started;
  bool post_execution = false;
  if (context && context->is_object())
    if (auto it = context->find("is_post_execution"); it != context->end() && it->is_boolean())
      post_execution = it->get<bool>();
  // The injected request carries is_post_execution, so the outcome of its own planning stops here.
  // The message is sent at most once per chain and only when the config enables it.
  if (!entity_.config().enable_post_execution || post_execution) co_return Status{};
  VQ_INFO(kEntityTarget, "Injecting post-execution analysis message");
  co_return send_retry("Based on the context, do post-tool-execution work.", "is_post_execution",
                       MessagePriority::Normal, current_context());
}

asio::awaitable<Status> PlanningAgent::recover_parse_error(planners::PlanningDecision outcome,
                                                           std::optional<Json> context) const {
  // fetch_add returns the old value, so the first parse error is attempt 1.
  const std::uint32_t attempt = state_->parse_retry_count.fetch_add(1) + 1;
  const std::string model = current_model();
  VQ_WARN(kEntityTarget, "Parse error (attempt {}/{}): model={}, error={}", attempt, kRetryLimit, model,
          cut_bytes(outcome.reasoning, 200));
  // At the limit the counter is cleared and the outcome is relabelled as model unavailable, so the
  // fallback model starts with its own full set of parse retries.
  if (attempt >= kRetryLimit) {
    VQ_WARN(kEntityTarget, "Parse retries exhausted ({}) for model={}. Escalating to model fallback.", kRetryLimit,
            model);
    state_->parse_retry_count.store(0);
    outcome.status = planners::kStatusModelUnavailable;
    outcome.reasoning = fmt::format("Parse retries exhausted for model '{}': {}. Switching to fallback model.", model,
                                    outcome.reasoning);
    co_return co_await handle_model_unavailable(std::move(outcome), std::move(context));
  }
  // The feedback is stored before the retry is sent, so the next planning cycle sees it. The retry
  // text itself is not recorded.
  const std::string feedback = parse_error_feedback(outcome, services().planner->use_native_tool_calls());
  if (memory()) {
    auto added = co_await memory()->add_user_message(feedback);
    if (!added) co_return std::unexpected(added.error().message);
  }
  // Sent at UserInterrupt priority with the current context, so the retry keeps the same model
  // settings.
  co_return send_retry("Received parsing error feedback - adjusting approach and resuming", "is_parse_error_feedback",
                       MessagePriority::UserInterrupt, current_context());
}

asio::awaitable<Status> PlanningAgent::handle_model_unavailable(planners::PlanningDecision outcome,
                                                                std::optional<Json>) const {
  const std::string model = current_model();
  std::string error = outcome.reasoning;
  // A string error in the metadata replaces the reasoning as the reported error.
  if (outcome.metadata && outcome.metadata->is_object())
    if (auto it = outcome.metadata->find("error"); it != outcome.metadata->end() && it->is_string()) error = *it;
  const std::uint32_t attempt = state_->model_fallback_count.fetch_add(1) + 1;
  std::vector<std::string> tried;
  {
    std::lock_guard lock(state_->mutex);
    auto& list = state_->tried_models;
    // The current model is recorded once; an empty name is never added.
    if (!model.empty() && std::find(list.begin(), list.end(), model) == list.end()) list.push_back(model);
    tried = list;
  }
  VQ_WARN(kEntityTarget, "Model unavailable (attempt {}/{}): model={}, error={}, tried={}", attempt, kRetryLimit, model,
          cut_bytes(error, 200), vq_infra::text::debug_list(tried));

  // Joins the tried names with ", ", or uses the current model when none were tried. It resets the
  // retry state so the next user request starts fresh. If sending the error fails,
  // end_conversation is not sent.
  auto give_up = [&](bool exhausted) -> Status {
    std::string tried_text;
    for (const auto& name : tried) tried_text += (tried_text.empty() ? "" : ", ") + name;
    if (tried_text.empty()) tried_text = model;
    reset_retry_state();
    std::string text;
    if (exhausted) {
      VQ_ERROR(kEntityTarget, "All model fallback attempts exhausted ({}). Tried: {}", kRetryLimit, tried_text);
      text = fmt::format("All available models are currently unavailable. Tried: {}. Last error: {}", tried_text, error);
    } else {
      VQ_ERROR(kEntityTarget, "No candidate fallback models available. Tried: {}", tried_text);
      text = fmt::format("Model '{}' is unavailable and no fallback models are configured. Error: {}", model, error);
    }
    auto sent = send_error_to_user(text);
    if (!sent) return sent;
    return send_end_conversation();
  };
  // Reaching the limit reports exhaustion without looking for another model.
  if (attempt >= kRetryLimit) co_return give_up(true);

  std::string chosen;
  {
    std::lock_guard lock(state_->mutex);
    // Candidates are configured model names in the order the loop visits them, with duplicates and
    // tried names removed. For example, names a,b,a,c with a tried give b,c, and b is chosen.
    std::vector<std::string> names, candidates;
    if (services().llm_registry)
      for (const auto& [provider, entry] : services().llm_registry->config().providers)
        for (const auto& configured : entry.model_list) names.push_back(configured.model_name);
    for (const auto& name : names) {
      const bool known = std::find(candidates.begin(), candidates.end(), name) != candidates.end();
      const bool was_tried = std::find(tried.begin(), tried.end(), name) != tried.end();
      if (!known && !was_tried) candidates.push_back(name);
    }
    VQ_INFO(kEntityTarget, "Model fallback selection: available={}, tried={}, candidates={}", names.size(),
            vq_infra::text::debug_list(tried), vq_infra::text::debug_list(candidates));
    if (!candidates.empty()) {
      chosen = candidates.front();
      // The choice is recorded as tried, so a later fallback in the same chain will not pick it
      // again.
      state_->tried_models.push_back(chosen);
    }
  }
  if (chosen.empty()) co_return give_up(false);
  VQ_INFO(kEntityTarget, "Switching to fallback model: {} (was: {}, attempt {}/{})", chosen, model, attempt, kRetryLimit);
  // The chosen model goes into agent_config.preferred_llm_model. An agent_config that exists but
  // is not an object is left unchanged.
  Json context = current_context().value_or(Json::object());
  if (!context.is_object()) context = Json::object();
  if (!context.contains("agent_config")) context["agent_config"] = Json::object();
  if (context["agent_config"].is_object()) context["agent_config"]["preferred_llm_model"] = chosen;
  {
    std::lock_guard lock(state_->mutex);
    // Stored so that current_model and later handlers that plan from the stored context see the
    // fallback model.
    state_->current_context = context;
  }
  // The rewritten context goes with the retry; on_user_request stores it again and plans with it.
  co_return send_retry("Model unavailable, retrying with fallback model", "is_model_fallback",
                       MessagePriority::UserInterrupt, std::move(context));
}

}  // namespace vq_core::agent_system
