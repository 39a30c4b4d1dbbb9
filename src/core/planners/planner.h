#pragma once
// One planning step of the built-in planning agent: build the prompt through
// the request's prompter, choose the model, call it with streaming (the
// display text reaches the user as it arrives) and turn the answer into a
// decision, with fallback models and error decisions.
//
// Cancellation: the planning call stops promptly when the awaiting coroutine
// is cancelled through its cancellation slot, or when the shared
// CancelSignal is notified while the model is answering; either way the
// model transfer is released. A cancelled caller gets
// PlanError::Kind::Cancelled; a call the signal stopped fails with "LLM
// streaming cancelled by user", which the plan reports as an error decision.
#include "core/conversation/memory.h"
#include "core/llm/prompt_logger.h"
#include "core/llm/registry.h"
#include "core/planners/cancel_signal.h"
#include "core/planners/decision.h"
#include "core/planners/prompter.h"
#include "core/tools/definition.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_core::planners {

// Receives each message of a streamed answer ("streaming_chunk",
// "streaming_tool_chunk", "streaming_complete"); the call awaits the
// returned completion before it goes on. Failures are the callee's own.
using StreamCallback = std::shared_ptr<const std::function<boost::asio::awaitable<void>(Json)>>;

enum class PlanningStrategy { Conservative, Balanced, Aggressive };
// "Conservative", "Balanced", "Aggressive" (log form).
std::string_view strategy_name(PlanningStrategy strategy);
// "conservative", "balanced", "aggressive" (the prompter's form).
std::string_view strategy_key(PlanningStrategy strategy);
// From the share of successful tool results: >= 0.8 Aggressive, <= 0.3 Conservative.
PlanningStrategy strategy_for_rate(double success_rate);

class LLMBasedPlanner {
 public:
  LLMBasedPlanner(std::shared_ptr<const llm::LLMRegistry> llm_registry, std::shared_ptr<const Prompter> default_prompter,
                  std::shared_ptr<llm::PromptLogger> prompt_logger, bool use_native_tool_calls = true,
                  std::optional<std::string> workspace_path = std::nullopt);

  // One planning step. `memory` is the chat's history; `tools` the agent's
  // tool names; `request_metadata` the request's context object (its
  // "agent_config"."preferred_llm_model", "chat_id", "session_id", ... are
  // read). A failed model call becomes a decision whose status is
  // MODEL_UNAVAILABLE or LLM_PARSE_ERROR; an error is returned for a prompt
  // that cannot be built, no usable model, a truncated tool call that no
  // fallback model fixed, a cancellation, or (parse mode) an unreadable answer.
  boost::asio::awaitable<std::expected<PlanningDecision, PlanError>> plan(
      std::shared_ptr<const conversation::ConversationMemory> memory, std::vector<std::string> tools,
      std::optional<Json> request_metadata, StreamCallback stream_callback,
      std::shared_ptr<CancelSignal> cancel_signal, bool use_post_execution_prompter = false) const;

  // One model call: streamed through `stream_callback` when one is given,
  // else a single whole answer. Never parses the answer.
  boost::asio::awaitable<std::expected<StreamingResult, PlanError>> call_llm_streaming(
      StreamCallback stream_callback, std::string model_name, std::vector<tools::ToolDefinition> tool_definitions,
      std::optional<Json> request_metadata, std::shared_ptr<CancelSignal> cancel_signal,
      const PromptingContext& context) const;

  void set_post_execution_prompter(std::shared_ptr<const Prompter> prompter) {
    post_execution_prompter_ = std::move(prompter);
  }
  bool use_native_tool_calls() const { return use_native_tool_calls_; }
  const std::shared_ptr<const Prompter>& default_prompter() const { return default_prompter_; }
  const std::optional<std::string>& workspace_path() const { return workspace_path_; }

 private:
  boost::asio::awaitable<std::expected<PlanningDecision, PlanError>> plan_steps(
      std::shared_ptr<const conversation::ConversationMemory> memory, std::vector<std::string> tools,
      std::optional<Json> request_metadata, StreamCallback stream_callback,
      std::shared_ptr<CancelSignal> cancel_signal, bool use_post_execution_prompter) const;
  // After a truncated tool call: the same prompt to each fallback model in
  // turn until one answers; `result` becomes the last answer and `model` the
  // model that answered. A coroutine of its own, so that the frame held while
  // the first answer streams keeps no room for the fallbacks.
  boost::asio::awaitable<void> call_fallbacks(std::expected<StreamingResult, PlanError>& result, std::string& model,
                                              const Prompter& prompter, const std::vector<std::string>& tools,
                                              const StreamCallback& stream_callback, const Json& call_metadata,
                                              const std::shared_ptr<CancelSignal>& cancel_signal,
                                              const PromptingContext& context) const;
  // The decision an answer gives; synchronous, so that its locals take no
  // room in the frame of the planning, which is held while the model answers.
  std::expected<PlanningDecision, PlanError> decision_from_answer(StreamingResult result, const Prompter& prompter,
                                                                  const std::string& model) const;
  // Opens the call and reads its streamed answer, passing the display text
  // on as it comes.
  boost::asio::awaitable<std::expected<StreamingResult, PlanError>> stream_call(
      StreamCallback stream_callback, std::string model_name, std::vector<tools::ToolDefinition> tool_definitions,
      std::optional<Json> request_metadata, std::shared_ptr<CancelSignal> cancel_signal,
      const PromptingContext& context) const;
  struct OpenedCall;
  // Builds and sends the request; a call that is not streamed is answered
  // whole here.
  boost::asio::awaitable<std::expected<OpenedCall, PlanError>> open_call(
      bool streaming, const std::string& model_name, std::vector<tools::ToolDefinition> tool_definitions,
      std::optional<Json> request_metadata, const PromptingContext& context) const;

  std::shared_ptr<const llm::LLMRegistry> llm_registry_;
  std::shared_ptr<const Prompter> default_prompter_;
  std::shared_ptr<const Prompter> post_execution_prompter_;
  std::shared_ptr<llm::PromptLogger> prompt_logger_;
  bool use_native_tool_calls_;
  std::optional<std::string> workspace_path_;
};

}  // namespace vq_core::planners
