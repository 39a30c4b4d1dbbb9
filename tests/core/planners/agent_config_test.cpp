// The agent client configuration read from an agent request.
#include <gtest/gtest.h>

#include "core/planners/agent_config.h"

namespace {

using vq_core::planners::AgentClientConfig;
using Json = nlohmann::ordered_json;

Json message(Json agent_config) {
  return Json{{"agent_type", "coding_agent"},
              {"session_id", "s1"},
              {"data", {{"context_info", {{"agent_config", std::move(agent_config)}}}}}};
}

// An empty agent_config exercises every default. The id check expects "agent_" plus 32 more
// characters, 6 + 32 = 38 in all, so a change to the id format must update both assertions.
TEST(AgentClientConfig, DefaultsForAnEmptyAgentConfiguration) {
  auto c = AgentClientConfig::from_message(message(Json::object()));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->name, "Agent");
  EXPECT_EQ(c->role, "Assistant");
  EXPECT_EQ(c->expertise, "General");
  EXPECT_EQ(c->workspace, "/tmp");
  EXPECT_EQ(c->max_conversation_items, 50u);
  EXPECT_EQ(c->max_turns, 20u);
  EXPECT_EQ(c->thinking_budget, 10000u);
  EXPECT_TRUE(c->enable_thinking);
  EXPECT_FALSE(c->enable_post_execution || c->status_update_for_debug_plan || c->status_update_for_debug_tools);
  EXPECT_FALSE(c->preferred_model);
  EXPECT_TRUE(c->additional.empty());
  EXPECT_EQ(c->org_id, "org_demo");
  EXPECT_EQ(c->agent_engine, "TovrinAgent");
  EXPECT_TRUE(c->agent_id.starts_with("agent_"));
  EXPECT_EQ(c->agent_id.size(), 6u + 32u);
}

// Each case pairs an agent_config with a predicate on the parsed result and a label that gtest
// prints on failure; every input here must still parse, so bad values fall back rather than fail.
TEST(AgentClientConfig, ValuesOfTheWrongKindTakeTheirDefaults) {
  struct Case {
    Json agent_config;
    std::function<bool(const AgentClientConfig&)> holds;
    const char* what;
  };
  // Traced expectations: -1 and "10" both leave the count at 50; "no" keeps the flag at its
  // default true; preferred_model beats additionalParams.preferred_llm_model; a null
  // preferred_llm_model that is present yields no model even though preferred_model follows it;
  // 99999999999 is above 4294967295, the largest 32-bit unsigned value, so max_turns is expected
  // to clamp to it.
  const std::vector<Case> cases = {
      {{{"max_conversation_items", -1}}, [](auto& c) { return c.max_conversation_items == 50; }, "negative count"},
      {{{"max_conversation_items", "10"}}, [](auto& c) { return c.max_conversation_items == 50; }, "count as text"},
      {{{"additionalParams", {{"enable_thinking", false}}}}, [](auto& c) { return !c.enable_thinking; }, "flag"},
      {{{"additionalParams", {{"enable_thinking", "no"}}}}, [](auto& c) { return c.enable_thinking; }, "flag as text"},
      {{{"preferred_model", "m1"}, {"additionalParams", {{"preferred_llm_model", "m2"}}}},
       [](auto& c) { return c.preferred_model == "m1"; }, "first model key wins"},
      {{{"preferred_llm_model", nullptr}, {"preferred_model", "m1"}}, [](auto& c) { return !c.preferred_model; },
       "a present null model key hides the later ones"},
      {{{"execution_mode", "ask"}, {"agent_type", "x"}},
       [](auto& c) { return c.additional.size() == 1 && c.additional.at("execution_mode") == "ask"; },
       "metadata keeps unknown keys, never the profile keys"},
      {{{"additionalParams", "text"}}, [](auto& c) { return c.additional.empty(); }, "params as text"},
      {{{"workspace", "rel/dir"}}, [](auto& c) { return c.workspace.is_absolute(); }, "relative workspace"},
      {{{"additionalParams", {{"max_turns", 99999999999}}}},
       [](auto& c) { return c.max_turns == 4294967295u; }, "oversized turns saturate"},
  };
  for (const auto& k : cases) {
    auto c = AgentClientConfig::from_message(message(k.agent_config));
    ASSERT_TRUE(c) << k.what;
    EXPECT_TRUE(k.holds(*c)) << k.what;
  }
}

// Each message lacks or spoils one part; a context_info given as text and an agent_config given as
// a number both report the same "Missing or invalid" text.
TEST(AgentClientConfig, TheFirstMissingPartIsReported) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"agent_type", "t"}}, "Missing 'data' field"},
      {Json{{"agent_type", "t"}, {"data", Json::object()}}, "Missing 'context_info' field"},
      {Json{{"agent_type", "t"}, {"data", {{"context_info", "text"}}}}, "Missing or invalid 'agent_config' field"},
      {Json{{"agent_type", "t"}, {"data", {{"context_info", {{"agent_config", 1}}}}}},
       "Missing or invalid 'agent_config' field"},
      {Json{{"data", {{"context_info", {{"agent_config", Json::object()}}}}}}, "Missing 'agent_type' field"},
  };
  // The error text is compared exactly, so changes to the wording in from_message must be mirrored
  // here.
  for (const auto& [m, error] : cases) {
    auto c = AgentClientConfig::from_message(m);
    ASSERT_FALSE(c) << m.dump();
    EXPECT_EQ(c.error(), error);
  }
}

}  // namespace
