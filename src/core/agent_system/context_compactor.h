#pragma once
// Context compaction: when a chat's conversation nears the model's usable
// input, a model writes a structured summary of it and the history up to
// that point is replaced by one user message carrying the summary. It never
// fails the planning cycle; every failure is logged, reported to the user as
// a failed "Compact Conversation..." step, and leaves the history as it was.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent_system/message_queue.h"
#include "core/conversation/memory.h"
#include "core/llm/provider.h"
#include "core/llm/registry.h"
#include "core/tools/registry.h"
#include "infra/async/notifier.h"

namespace vq_core::agent_system {

// What the planner's prompt builder gives for one cycle (its prompting context).
struct CompactionPrompt {
  std::string system_prompt;
  std::vector<Json> messages;
  std::optional<std::string> suggested_model;
  Json extra = Json::object();  // "metadata" holds "system_prompt_tokens" and "conversation_tokens"
};

struct CompactionPromptError {
  std::string message;
  // The system prompt alone fills the model's input: compacting the history
  // cannot help, so none is attempted.
  bool system_prompt_too_large = false;
};

// The planner's default prompter, as far as compaction uses it.
class CompactionPrompter {
 public:
  virtual ~CompactionPrompter() = default;
  virtual boost::asio::awaitable<std::expected<CompactionPrompt, CompactionPromptError>> build_prompt(
      const conversation::ConversationMemory& memory, std::vector<std::string> tool_names, std::string strategy,
      std::optional<Json> request_context) = 0;
};

// Estimated cost of one call: model, prompt, completion, cached and
// cache-creation tokens.
using CostEstimator = std::function<double(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                           std::uint32_t)>;

struct CompactorServices {
  std::shared_ptr<CompactionPrompter> prompter;
  std::shared_ptr<const tools::ToolRegistry> tool_registry;
  std::shared_ptr<const llm::LLMRegistry> llm_registry;
  CostEstimator estimate_cost;  // absent: the process-wide estimator
};

struct CompactionOutcome {
  std::string summary;  // trimmed, never empty
  std::string model;
  std::optional<llm::TokenUsage> usage;
};

// Seconds each wait of one attempt may take.
struct AttemptTimeouts {
  std::chrono::milliseconds open_stream;
  std::chrono::milliseconds first_token;
  std::chrono::milliseconds stream_idle;
};

struct CompactionTimeouts {
  std::array<AttemptTimeouts, 2> attempts;
  bool local_mode = false;
  int multiplier = 1;
  // 20/30/20 s for the first attempt and 30/45/30 s for the second, doubled
  // when VELQUIN_LOCAL_MODE is "true" in any letter case.
  static CompactionTimeouts from_environment();
  const AttemptTimeouts& for_attempt(std::size_t n) const { return attempts[n >= 2 ? 1 : 0]; }
};

inline constexpr double kCompactionThresholdRatio = 0.8;
inline constexpr std::string_view kDefaultCompactionModel = "claude-sonnet-4";
extern const std::string_view kCompactionPrompt;

// The first <summary>...</summary> block's text, trimmed; else the whole text, trimmed.
std::string extract_summary(std::string_view raw);
// The compaction request's messages: the system prompt, the prompt's
// conversation, then the compaction instruction.
std::vector<llm::ChatMessage> compaction_messages(const CompactionPrompt& prompt);
// "conversation_compactor_" and 8 characters of a new UUID.
std::string new_compaction_call_id();

class ContextCompactor {
 public:
  ContextCompactor(std::string chat_id, std::string name, CompactorServices services,
                   std::shared_ptr<conversation::ConversationMemory> memory,
                   std::shared_ptr<vq_infra::async::Notifier> cancel_notify,
                   std::shared_ptr<std::atomic<bool>> is_cancelled, std::shared_ptr<MessageQueue> queue);

  // Checks the conversation's size and compacts it when it reaches 0.8 of
  // the input budget; true when the history was replaced.
  boost::asio::awaitable<bool> maybe_compact(std::optional<Json> request_context) const;

  // Tries each model in turn; nothing when all failed or on cancellation.
  boost::asio::awaitable<std::optional<CompactionOutcome>> compact(std::vector<llm::ChatMessage> messages,
                                                                   std::vector<std::string> models_to_try,
                                                                   std::shared_ptr<llm::LLMProvider> provider) const;

  // Replaces the history up to `through_seq` by the outcome's summary and
  // reports success; false (with a failure report) when nothing was replaced.
  boost::asio::awaitable<bool> replace_with_summary(const CompactionOutcome& outcome,
                                                    std::uint64_t original_token_count, const std::string& call_id,
                                                    double latency, std::optional<std::uint64_t> through_seq) const;
  void send_status(const std::string& call_id, double latency, const std::string& message) const;

  void set_timeouts(CompactionTimeouts timeouts) { timeouts_ = timeouts; }
  const std::string& chat_id() const { return chat_id_; }

 private:
  std::string chat_id_;
  std::string name_;
  CompactorServices services_;
  std::shared_ptr<conversation::ConversationMemory> memory_;
  std::shared_ptr<vq_infra::async::Notifier> cancel_notify_;
  std::shared_ptr<std::atomic<bool>> is_cancelled_;
  std::shared_ptr<MessageQueue> queue_;
  CompactionTimeouts timeouts_;
};

// The data of the final status of a compaction.
Json compaction_success_data(const std::string& call_id, double elapsed, const std::string& detail,
                             const std::optional<Json>& usage_info);
Json compaction_failure_data(const std::string& call_id, double elapsed, const std::string& message);

}  // namespace vq_core::agent_system
