/*
 * Builds the prompt for one planning cycle and reads the model's answer back. build_prompt asks
 * the concrete prompter for its system prompt and counts that prompt's tokens through a
 * process-wide cache keyed by a hash of the text. It subtracts that count from the chosen model's
 * input limit and passes the remainder to the conversation memory as the history budget. The
 * system prompt, the history and count metadata are then packed into a PromptingContext. Response
 * parsing and the display fallback delegate to the free functions in utils, and
 * DefaultAgentPrompter assembles its system prompt from fixed texts, a strategy block chosen by
 * name and the tools section.
 */
#include "core/planners/prompter.h"

#include "core/conversation/token_counter.h"
#include "core/planners/utils.h"
#include "infra/log/log.h"
#include "infra/text/shared_text.h"

#include <xxhash.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace vq_core::planners {
namespace {

// Log target used by every log call in this file.
constexpr const char* kTarget = "vq_core::planners::prompter";

// The default prompter's fixed texts.
constexpr std::string_view kIntroduction = R"VQ(You are an expert AI task planner and execution coordinator. Your role is to:
- Analyze complex tasks and break them into executable steps
- Select the most appropriate tools for each step
- Assess risks and provide confidence estimates
- Learn from previous attempts and adapt strategies
- Coordinate multi-tool workflows efficiently)VQ";

// Chosen by build_system_prompt only when the strategy is exactly "conservative"; the comparison
// is case-sensitive.
constexpr std::string_view kConservative = R"VQ(STRATEGY: Conservative Approach
- Use only proven tools with high success rates (>80%)
- Prefer sequential execution over parallel when uncertain
- Maximum 3 tool calls per plan
- Flag any risk level above 0.4 as requiring feedback
- Prioritize reliability over speed)VQ";

// Chosen only when the strategy is exactly "aggressive".
constexpr std::string_view kAggressive = R"VQ(STRATEGY: Aggressive Approach
- Optimize for speed and comprehensive coverage
- Use parallel execution whenever possible
- Leverage 5-8 tools for thorough analysis
- Accept moderate risk (up to 0.7) for faster completion
- Prioritize speed and completeness over safety)VQ";

// The fallback for every other strategy string, including an empty one, "balanced" and differently
// cased names such as "Conservative".
constexpr std::string_view kBalanced = R"VQ(STRATEGY: Balanced Approach
- Balance speed and reliability considerations
- Use 3-5 tools with proven track records
- Apply standard risk assessment (flag >0.5)
- Mix sequential and parallel execution as appropriate
- Moderate complexity)VQ";

constexpr std::string_view kRiskGuidelines = R"VQ(RISK ASSESSMENT GUIDELINES:
Evaluate risk (0.0-1.0) based on:
- Tool reliability history and success rates
- Complexity of tool interactions and dependencies
- Context of previous failures and retry count
- Resource requirements and execution time
- Potential for cascading failures)VQ";

constexpr std::string_view kConfidenceGuidelines = R"VQ(CONFIDENCE SCORING GUIDELINES:
Rate confidence (0.0-1.0) based on:
- Clarity and specificity of task requirements
- Availability of appropriate tools for the task
- Historical success with similar task patterns
- Quality and completeness of context information
- Your understanding of the optimal approach)VQ";

// Sixth part of the default system prompt, and also returned on its own by response_format().
constexpr std::string_view kResponseFormat = R"VQ(## Response Format

Respond naturally to the user with Markdown formatting.
Use the native tool calling interface to invoke tools — do NOT wrap your response in JSON.

### <reasoning> Tag (Optional)

Use <reasoning> tag to show your thinking process for complex tasks:

<reasoning>
1. Analyze current project structure
2. Identify files that need modification
3. Make changes incrementally
</reasoning>)VQ";

// Seventh part of the default system prompt, placed right after the response format.
constexpr std::string_view kDisplayGuidelines = R"VQ(<display_to_user_guidelines>
The "display_to_user" field is what the user sees - make it friendly, clear, and helpful!

TONE & STYLE:
- Write in a conversational, approachable tone
- Explain technical details in simple terms
- Be proactive and helpful

LANGUAGE SELECTION:
Always respond in the same language as the user's recent message.

MARKDOWN FORMATTING:
Use markdown to enhance readability:
- **Bold** for emphasis
- `code blocks` for file names, commands
- Lists for multiple items
- > Blockquotes for special notes

BEST PRACTICES:
1. **Be Specific**: "Found 12 Python files" not "Found some files"
2. **Add Context**: Explain why you're doing something
3. **Highlight Key Info**: Use bold for important data
</display_to_user_guidelines>)VQ";

// Last part of the default system prompt, so it ends the text with no trailing separator.
constexpr std::string_view kTodoInstructions = R"VQ(TODO_LIST FIELD USAGE:

The todo_list field enables task progress tracking for multi-step operations.

FIELD FORMAT:
- todo_list: Array of task objects with id, description, and status (TOP-LEVEL field)
- Format: [{"id": "1", "description": "Task name", "status": "pending|in_progress|completed"}]
    STATUS VALUES (ONLY these 3 are allowed):
    - "pending": Task not yet started
    - "in_progress": Currently working on this task
    - "completed": Task finished successfully
- ⚠️ CRITICAL: todo_list is a TOP-LEVEL field, same level as display_to_user, NOT inside structure_to_user!

WHEN TO INCLUDE:
- When handling multi-step tasks, ALWAYS include todo_list field
- Initialize todo_list at the start of complex operations
- Update step status after each completion: "pending" → "completed"
- Keep ALL steps visible (never delete completed steps)

BEST PRACTICES:
- Use simple numeric IDs: "1", "2", "3"
- Keep descriptions concise but clear
- Only one task should be "in_progress" at a time
- Preserve all completed tasks (never remove from list)

EXAMPLE USAGE:
For multi-step task with todo_list tracking:
{
    "display_to_user": "I'll help you create a comprehensive test suite. Starting with analyzing the current code structure.",
    "reasoning": "Multi-step test creation requires systematic approach with progress tracking",
    "confidence": 0.85,
    "structure_to_user": {
        // Agent-specific fields here
    },
    "todo_list": [
        {"id": "1", "description": "Analyze project structure", "status": "in_progress"},
        {"id": "2", "description": "Create unit tests", "status": "pending"},
        {"id": "3", "description": "Create integration tests", "status": "pending"},
        {"id": "4", "description": "Validate test coverage", "status": "pending"}
    ],
    "tool_calls": [
        {
            "tool_name": "grep_search",
            "parameters": {"query": "main application", "include_pattern": "*.py"}
        }
    ]
})VQ";

// Not among DefaultAgentPrompter's system prompt parts; in this file it is reached only through
// response_guidelines().
constexpr std::string_view kResponseGuidelines = R"VQ(## Response Behavior Guidelines

When processing user requests, follow this pattern:

**1. ALWAYS RESPOND WITH TEXT FIRST**
- Briefly acknowledge the user's request
- Explain what you're going to do
- Show your understanding of the task

**2. THEN USE TOOLS IF NEEDED**
- Only call tools after providing initial response text
- Never call tools silently without any text response

**CORRECT PATTERN:**
```
User: "What time is it?"

Your response:
"Let me check the current time for you."
[Then call get_time tool]
```

**WRONG PATTERN:**
```
User: "What time is it?"

Your response:
[Just call get_time tool without any text]
```

**WHY THIS MATTERS:**
- Users see your text response immediately while tools execute
- Provides better user experience with feedback
- Helps users understand what's happening

**SIMPLE GUIDELINE:**
- For simple questions that don't need tools → Answer directly
- For tasks that need tools → First explain what you'll do, then call the tools)VQ";

// Memo of system prompt token counts keyed by the 64-bit XXH3 hash of the text. It is shared by
// all prompters in the process and never evicted, and two texts with equal hashes would share one
// count.
struct TokenCache {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> counts;  // guarded by mutex
};

// The function-local static is constructed once, thread-safely, on first use.
TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}

}  // namespace

// Gives 0 both for an absent entry and for a value stored as a signed integer, float or
// non-number, so callers cannot tell absent from zero. For example, {"metadata":{"tools_count":3}}
// gives 3 for "tools_count" and 0 for any other key. build_prompt stores sizes and uint64 counts,
// which the JSON library keeps as unsigned.
std::uint64_t PromptingContext::metadata_count(const std::string& key) const {
  auto it = extra.find("metadata");
  if (it == extra.end() || !it->second.is_object()) return 0;
  auto value = it->second.find(key);
  if (value == it->second.end() || !value->is_number_unsigned()) return 0;
  return value->get<std::uint64_t>();
}

const std::string& PromptingContext::system_text() const {
  // A static empty string lets the method return a reference even when system_prompt is null.
  static const std::string none;
  return system_prompt ? *system_prompt : none;
}

// 2147483646 is one below the int32 maximum. For example, 5000 stays 5000, while both 0 and
// 3000000000 become -1.
std::int32_t memory_token_limit(std::uint64_t budget) {
  if (budget >= 1 && budget <= 2147483646) return static_cast<std::int32_t>(budget);
  return -1;
}

// Every call logs at info level which of the two branches it took.
std::string Prompter::select_model(const std::optional<Json>& request_context) const {
  if (request_context && request_context->is_object()) {
    auto config = request_context->find("agent_config");
    if (config != request_context->end() && config->is_object()) {
      auto model = config->find("preferred_llm_model");
      if (model != config->end() && model->is_string() && !model->get_ref<const std::string&>().empty()) {
        VQ_INFO(kTarget, "Using user-specified model from context: '{}'", model->get_ref<const std::string&>());
        return model->get<std::string>();
      }
    }
  }
  VQ_INFO(kTarget, "No model specified in context, using default: '{}'", kDefaultPlanningModel);
  return kDefaultPlanningModel;
}

// The limit comes from the LLM registry's configuration for this model name; what an unknown name
// yields depends on that configuration.
std::uint64_t Prompter::max_input_tokens(std::string_view model) const {
  VQ_INFO(kTarget, "Getting max_input_tokens for model: '{}'", model);
  return llm_registry().config().get_max_input_tokens(model);
}

// The lookup and the insert take the lock separately, so the counting itself runs unlocked. Two
// tasks that miss on the same text may both count it, and the second write stores the same value.
std::uint64_t Prompter::count_system_prompt_tokens(std::string_view text) const {
  const std::uint64_t hash = XXH3_64bits(text.data(), text.size());
  auto& cache = token_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.counts.find(hash); it != cache.counts.end()) return it->second;
  }
  // The text is counted as a whole system-role message, as the model receives it, rather than as
  // bare text.
  Json message = Json::object();
  message["role"] = "system";
  message["content"] = text;
  const std::uint64_t count = conversation::token_counter::count_message_tokens(message);
  std::lock_guard lock(cache.mutex);
  cache.counts[hash] = count;
  return count;
}

// The order of steps is fixed: the system prompt must be built and counted before the history
// budget exists. For example, a limit of 200000 and a 12000-token system prompt leave 188000
// tokens for messages.
boost::asio::awaitable<std::expected<PromptingContext, PlanError>> Prompter::build_prompt(
    std::shared_ptr<const conversation::ConversationMemory> memory, std::vector<std::string> tools,
    std::string strategy, std::optional<Json> request_context) const {
  std::string system_prompt = co_await build_system_prompt(tools, strategy);
  const std::uint64_t system_tokens = count_system_prompt_tokens(system_prompt);
  VQ_INFO(kTarget, "System prompt built: strategy={}, tokens={}", strategy, system_tokens);
  // budget_model is the protected hook and defaults to select_model, so the model recorded as
  // suggested is the one whose limit was used.
  const std::string model = budget_model(request_context);
  const std::uint64_t llm_max = max_input_tokens(model);
  // Both values are unsigned, so the subtraction is guarded; a system prompt over the limit gives
  // 0 here and is turned into the error below.
  const std::uint64_t available = system_tokens >= llm_max ? 0 : llm_max - system_tokens;
  VQ_INFO(kTarget, "[Token Limits] model={}, llm_max={}, system_prompt={}, available_for_messages={}", model, llm_max,
          system_tokens, available);
  // A system prompt that fills the whole limit leaves no room for history:
  // reading the history without a limit would only overflow the model, and
  // compacting the history cannot shrink the system prompt.
  if (available == 0) {
    PlanError error;
    error.kind = PlanError::Kind::SystemPromptTooLarge;
    error.message = fmt::format("System prompt ({} tokens) does not fit the model's context of {} tokens",
                                system_tokens, llm_max);
    co_return std::unexpected(std::move(error));
  }
  // Memory errors pass through unchanged, while a null memory yields an empty window.
  auto window = co_await get_conversation_messages(memory, available);
  if (!window) co_return std::unexpected(std::move(window.error()));
  const std::uint64_t conversation_tokens = window->tokens;

  Json metadata = Json::object();
  metadata["tools_count"] = tools.size();
  metadata["messages_count"] = window->messages.size();
  metadata["prompter_type"] = std::string(type_name());
  metadata["system_prompt_tokens"] = system_tokens;
  metadata["conversation_tokens"] = conversation_tokens;

  // system_prompt is moved from here, so the token count logged and stored earlier is the only use
  // of the local string after this line.
  PromptingContext context{.system_prompt = vq_infra::text::shared_text(std::move(system_prompt)),
                           .messages = std::move(window->messages)};
  context.strategy = std::move(strategy);
  // Records the budgeted model, which is independent of the virtual suggested_model().
  context.suggested_model = model;
  context.extra["metadata"] = std::move(metadata);
  co_return context;
}

boost::asio::awaitable<std::expected<conversation::MessageWindow, PlanError>> Prompter::get_conversation_messages(
    std::shared_ptr<const conversation::ConversationMemory> memory, std::uint64_t token_budget) const {
  // This guard covers two cases: a zero budget, which memory_token_limit would otherwise turn into
  // -1 (no limit), and a null memory. Either case gives a default-constructed window.
  if (token_budget == 0 || !memory) co_return conversation::MessageWindow{};
  co_return co_await memory->get_message_window(memory_token_limit(token_budget));
}

// Wraps the free function's string error as a PlanError of kind Parse. That function reports
// unparseable JSON as a decision with a parse-error status, so this error path is taken only for a
// blank response.
std::expected<PlanningDecision, PlanError> Prompter::parse_response(std::string_view response) const {
  auto decision = planners::parse_response(response);
  if (!decision) {
    PlanError error;
    error.kind = PlanError::Kind::Parse;
    error.message = decision.error();
    return std::unexpected(std::move(error));
  }
  return std::move(*decision);
}

// Replaces an empty display_to_user with the fixed fallback text, via the free function in utils.
PlanningDecision Prompter::extract_display(PlanningDecision decision) const {
  return planners::extract_display(std::move(decision));
}

// Passes the requested tool names straight to the registry, in the order given.
boost::asio::awaitable<std::vector<tools::ToolDefinition>> Prompter::get_tool_definitions(
    std::vector<std::string> tools) const {
  co_return tool_registry().get_definitions(tools);
}

// Builds the tools text that build_system_prompt places fifth in the default prompt.
boost::asio::awaitable<std::string> Prompter::tools_section(std::vector<std::string> tools) const {
  co_return tools::build_tools_section(tool_registry(), tools);
}

// Each call copies the constant into a fresh string.
std::string Prompter::response_format() const { return std::string(kResponseFormat); }
std::string Prompter::response_guidelines() const { return std::string(kResponseGuidelines); }

// llm_registry() dereferences llm_registry_ without a check, so the pointer given here must not be
// null.
DefaultAgentPrompter::DefaultAgentPrompter(AgentClientConfig context, tools::ToolRegistry tool_registry,
                                           std::shared_ptr<const llm::LLMRegistry> llm_registry)
    : context_(std::move(context)), tool_registry_(std::move(tool_registry)), llm_registry_(std::move(llm_registry)) {}

boost::asio::awaitable<std::string> DefaultAgentPrompter::build_system_prompt(std::vector<std::string> tools,
                                                                              std::string strategy) const {
  // tools is moved because tools_section takes its vector by value and this method does not use
  // the list again.
  std::string guide = co_await tools_section(std::move(tools));
  std::string_view strategy_text = strategy == "conservative" ? kConservative
                                   : strategy == "aggressive" ? kAggressive
                                                              : kBalanced;
  const std::array<std::string_view, 8> parts = {kIntroduction,      strategy_text,   kRiskGuidelines,
                                                 kConfidenceGuidelines, std::string_view(guide), kResponseFormat,
                                                 kDisplayGuidelines, kTodoInstructions};
  // Sized once: the prompt is held for a whole turn, and a string grown
  // piece by piece keeps up to twice its length.
  std::size_t size = 0;
  // Each part reserves two bytes for a separator, although only seven of the eight are used. For
  // example, two parts of 10 and 20 bytes would reserve 34 bytes for a 32-byte result.
  for (std::string_view part : parts) size += part.size() + 2;
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) {
    // Every part but the first is preceded by a separator, so an empty tools section still adds
    // one and leaves a double gap.
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  co_return out;
}

}  // namespace vq_core::planners
