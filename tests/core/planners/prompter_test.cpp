/*
 * Checks the shared Prompter assembly through FixedPrompter, which always returns one system
 * prompt, and the DefaultAgentPrompter's own prompt text and model choice. build_prompt counts the
 * system prompt, fills the remaining token budget with the newest history from ConversationMemory,
 * and reports the counts in the context's metadata. registry_with_limit sets the token limit of
 * "prompter-tiny", and tiny_model_request selects that model, so each test controls the budget.
 */
#include "core/planners/prompter.h"

#include "core/conversation/token_counter.h"

#include "support/run_async.h"

#include <gtest/gtest.h>

namespace vq_core::planners {
namespace {

using vq_test::run_async;

// A minimal tool: the prompt lists it as "- <name>: does <name>", and only enabled tools should
// appear.
class NamedTool : public tools::Tool {
 public:
  NamedTool(std::string name, bool enabled) : name_(std::move(name)), enabled_(enabled) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "does " + name_; }
  Json parameters() const override { return Json::parse(R"({"type":"object","properties":{}})"); }
  bool is_enabled() const override { return enabled_; }
  boost::asio::awaitable<tools::ToolOutcome> execute(Json, tools::CancelFlag) const override {
    co_return tools::ToolResult::make_success("c", Json::object());
  }

 private:
  std::string name_;
  bool enabled_;
};

// A prompter with a fixed system prompt, to test the shared assembly.
class FixedPrompter : public Prompter {
 public:
  FixedPrompter(std::string system, std::shared_ptr<const llm::LLMRegistry> registry)
      : system_(std::move(system)), registry_(std::move(registry)) {}
  const AgentClientConfig& context() const override { return context_; }
  const tools::ToolRegistry& tool_registry() const override { return tools_; }
  const llm::LLMRegistry& llm_registry() const override { return *registry_; }
  std::string_view type_name() const override { return "fixed"; }
  // Tool names and strategy are ignored; every call yields the same text.
  boost::asio::awaitable<std::string> build_system_prompt(std::vector<std::string>, std::string) const override {
    co_return system_;
  }

 private:
  std::string system_;
  AgentClientConfig context_;
  tools::ToolRegistry tools_;
  std::shared_ptr<const llm::LLMRegistry> registry_;
};

std::shared_ptr<const llm::LLMRegistry> registry_with_limit(std::uint32_t limit) {
  llm::config::LLMConfig config;
  // A name no other test gives a process-wide dynamic limit.
  config.model_max_tokens["prompter-tiny"] = limit;
  return llm::LLMRegistry::empty(config);
}

std::shared_ptr<conversation::ConversationMemory> memory_of(int messages) {
  auto memory = std::make_shared<conversation::ConversationMemory>("c", 1000, nullptr);
  // Messages are appended oldest first, so "message number 199" of 200 is the newest.
  for (int i = 0; i < messages; ++i)
    memory->append(std::make_unique<conversation::UserMessage>("message number " + std::to_string(i),
                                                               conversation::now_utc(), true),
                   0);
  return memory;
}

Json tiny_model_request() { return Json{{"agent_config", {{"preferred_llm_model", "prompter-tiny"}}}}; }

TEST(PromptAssembly, BudgetsTheHistoryWithinTheModelLimit) {
  // The tests expect 80% of a limit to be usable: 1000 gives 800, and 100 gives 80.
  auto registry = registry_with_limit(1000);  // 800 usable
  FixedPrompter prompter(std::string(200, 'x') + " system", registry);
  // "missing" names no tool, yet tools_count still reports all 3 names passed.
  auto context = run_async(prompter.build_prompt(memory_of(200), {"a", "b", "missing"}, "aggressive", tiny_model_request()));
  ASSERT_TRUE(context) << context.error().message;
  const Json& metadata = context->extra.at("metadata");
  EXPECT_EQ(context->extra.size(), 1u);
  EXPECT_EQ(metadata["tools_count"], 3);
  EXPECT_EQ(metadata["prompter_type"], "fixed");
  EXPECT_EQ(context->strategy, "aggressive");
  EXPECT_EQ(context->suggested_model, "prompter-tiny");
  const auto system_tokens = metadata["system_prompt_tokens"].get<std::uint64_t>();
  const auto conversation_tokens = metadata["conversation_tokens"].get<std::uint64_t>();
  EXPECT_GT(context->messages.size(), 0u);
  // History is trimmed from the oldest end: some but not all 200 messages fit, the newest stays
  // last, and conversation_tokens equals a recount of the messages kept.
  EXPECT_LT(context->messages.size(), 200u);
  EXPECT_LE(system_tokens + conversation_tokens, 800u);
  EXPECT_EQ(metadata["messages_count"], context->messages.size());
  EXPECT_EQ(context->messages.back()["content"], "message number 199");
  EXPECT_EQ(context->metadata_count("conversation_tokens"), conversation_tokens);
  EXPECT_EQ(conversation_tokens, conversation::token_counter::count_message_tokens(Json(context->messages)));
}

TEST(PromptAssembly, SystemPromptFillingTheLimitSaysItDoesNotFit) {
  // 2000 repeated characters cannot fit in 80 usable tokens, so the build fails before any history
  // is read.
  auto registry = registry_with_limit(100);  // 80 usable
  const std::string system(2000, 'y');
  FixedPrompter prompter(system, registry);
  auto context = run_async(prompter.build_prompt(memory_of(3), {}, "balanced", tiny_model_request()));
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, PlanError::Kind::SystemPromptTooLarge);
  // What is wrong, with both sizes; no call for a compaction that cannot help.
  EXPECT_EQ(context.error().message, "System prompt (" + std::to_string(prompter.count_system_prompt_tokens(system)) +
                                         " tokens) does not fit the model's context of 80 tokens");
  // A budget of 0 reads no history; only out-of-range budgets mean "no limit".
  EXPECT_TRUE(run_async(prompter.get_conversation_messages(memory_of(3), 0))->messages.empty());
  // Limits pass through up to 2147483646, while 2147483647, the largest 32-bit signed value, maps
  // to -1.
  EXPECT_EQ(memory_token_limit(88000), 88000);
  EXPECT_EQ(memory_token_limit(2147483646), 2147483646);
  EXPECT_EQ(memory_token_limit(2147483647), -1);
}

TEST(PromptAssembly, EmptyHistoryStillGivesAContext) {
  FixedPrompter prompter("short", registry_with_limit(100000));
  // With no request metadata the suggested model is kDefaultPlanningModel, and an empty history
  // counts as 0 messages and 0 tokens.
  auto context = run_async(prompter.build_prompt(memory_of(0), {}, "balanced", std::nullopt));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->extra.at("metadata")["messages_count"], 0);
  EXPECT_EQ(context->extra.at("metadata")["conversation_tokens"], 0);
  EXPECT_EQ(context->suggested_model, kDefaultPlanningModel);
}

// Contexts built from the same prompt text hold one copy of it.
TEST(PromptAssembly, ContextsWithTheSamePromptShareOneCopy) {
  auto registry = registry_with_limit(100000);
  FixedPrompter same_a("the shared system text", registry);
  // This text is assembled at run time, so sharing must come from equal content, not from one
  // literal.
  FixedPrompter same_b(std::string("the shared ") + "system text", registry);
  FixedPrompter other("another system text", registry);
  auto a = run_async(same_a.build_prompt(memory_of(1), {}, "balanced", std::nullopt));
  auto b = run_async(same_b.build_prompt(memory_of(1), {}, "balanced", std::nullopt));
  auto c = run_async(other.build_prompt(memory_of(1), {}, "balanced", std::nullopt));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->system_text(), "the shared system text");
  EXPECT_EQ(a->system_prompt, b->system_prompt);
  EXPECT_EQ(c->system_text(), "another system text");
  EXPECT_NE(a->system_prompt, c->system_prompt);
  // A default-built context has no system prompt, and system_text returns an empty string.
  EXPECT_EQ(PromptingContext{}.system_text(), "");
}

TEST(DefaultPrompter, SystemPromptSectionsAndModelChoice) {
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<NamedTool>("read_file", true));
  registry.register_tool(std::make_shared<NamedTool>("hidden", false));
  DefaultAgentPrompter prompter({}, registry, registry_with_limit(1000));

  struct Case {
    const char* strategy;
    const char* heading;
  };
  // The strategy is matched case-sensitively: "Aggressive" with a capital and the empty string
  // both fall back to the Balanced heading.
  for (auto c : {Case{"conservative", "STRATEGY: Conservative Approach"}, Case{"aggressive", "STRATEGY: Aggressive Approach"},
                 Case{"Aggressive", "STRATEGY: Balanced Approach"}, Case{"", "STRATEGY: Balanced Approach"}}) {
    auto prompt = run_async(prompter.build_system_prompt({"read_file"}, c.strategy));
    EXPECT_TRUE(prompt.starts_with("You are an expert AI task planner")) << c.strategy;
    EXPECT_NE(prompt.find(std::string("\n\n") + c.heading + "\n"), std::string::npos) << c.strategy;
    EXPECT_NE(prompt.find("- read_file: does read_file"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("    ]\n}")) << c.strategy;
  }
  // These sizes pin the exact response format and guidelines text; any edit to them must update
  // these numbers.
  EXPECT_EQ(prompter.response_format().size(), 404u);
  EXPECT_EQ(prompter.response_guidelines().size(), 975u);
  EXPECT_FALSE(prompter.structure_prompt());
  EXPECT_FALSE(prompter.suggested_model());

  // An empty name list gives every enabled tool, here only read_file; naming the disabled tool
  // gives nothing.
  auto definitions = run_async(prompter.get_tool_definitions({}));
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(definitions[0].name, "read_file");
  EXPECT_TRUE(run_async(prompter.get_tool_definitions({"hidden"})).empty());

  // An empty preferred model and an absent request both fall back to the same default name; a
  // non-empty preference is used as given.
  EXPECT_EQ(prompter.select_model(Json{{"agent_config", {{"preferred_llm_model", ""}}}}), "claude-sonnet-4");
  EXPECT_EQ(prompter.select_model(Json{{"agent_config", {{"preferred_llm_model", "gpt"}}}}), "gpt");
  EXPECT_EQ(prompter.select_model(std::nullopt), "claude-sonnet-4");

  // Counted once per distinct text.
  auto first = prompter.count_system_prompt_tokens("some system text");
  // The same text returns the same count; a longer text must give a different count, so the cache
  // is keyed by the text.
  EXPECT_EQ(prompter.count_system_prompt_tokens("some system text"), first);
  EXPECT_NE(prompter.count_system_prompt_tokens("some system text that is longer"), first);
}

}  // namespace
}  // namespace vq_core::planners
