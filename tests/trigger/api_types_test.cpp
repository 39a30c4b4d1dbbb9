/*
 * Checks how the trigger API's JSON bodies decode: which members take defaults, which refuse null,
 * and the exact decoder texts for missing, unknown, mistyped and duplicate fields. The refusal
 * helper reduces a read to either "accepted" or its error message. It reads with path style, so
 * failures inside nested members name where they happened. Each table-driven test then looks for a
 * fragment in that text. The file also pins the serialised run response and the two name cutters.
 */
#include "trigger/api/types.h"

#include <gtest/gtest.h>

using namespace vq_trigger::api;
namespace json = vq_infra::json;

namespace {

template <class T>
std::string refusal(std::string_view text) {
  auto r = json::read<T>(text, json::Style::WithPath);
  return r ? std::string("accepted") : r.error().message;
}

}  // namespace

TEST(TriggerConfigDecoding, ReadsEachKindAndItsDefaults) {
  // The tag need not come first, and an explicit null timezone decodes to an empty optional.
  auto s = json::read<TriggerConfig>(R"({"schedule_type":"interval","type":"schedule","schedule_value":"30m","timezone":null})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->kind, vq_trigger::TriggerKind::Schedule);
  EXPECT_EQ(s->schedule_value, "30m");
  EXPECT_EQ(s->timezone, std::nullopt);

  // An unknown member such as "name" is ignored rather than refused, and an absent recursive
  // defaults to false.
  auto f = json::read<TriggerConfig>(R"({"type":"file_watch","paths":[],"name":"ignored"})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_FALSE(f->recursive);
  EXPECT_TRUE(f->paths.empty());
  EXPECT_EQ(f->patterns, std::nullopt);

  auto w = json::read<TriggerConfig>(R"({"type":"webhook"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->secret, std::nullopt);

  auto e = json::read<TriggerConfig>(R"({"type":"event","event_topic":"t","event_filter":{"a":1}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_filter, json::Json::parse(R"({"a":1})"));
}

TEST(TriggerConfigDecoding, RefusesWithTheDecoderTexts) {
  const struct {
    const char* body;
    const char* contains;
  } cases[] = {
      {R"({"schedule_type":"daily","schedule_value":"09:00"})", "missing field `type`"},
      {R"({"type":"Schedule"})", "unknown variant `Schedule`, expected one of `schedule`, `file_watch`, `webhook`, `event`"},
      {R"({"type":"cron"})", "unknown variant `cron`"},
      {R"({"type":"event"})", "missing field `event_topic`"},
      {R"({"type":"file_watch","paths":["a"],"recursive":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"webhook","type":"webhook"})", "duplicate field `type`"},
      {R"("schedule")", "expected internally tagged enum TriggerConfig"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal<TriggerConfig>(c.body);
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.body << " -> " << got;
  }
}

TEST(OrvikTaskBodies, DefaultsAndRefusals) {
  auto only_message = json::read<OrvikTaskCreate>(R"({"message":"hi"})");
  ASSERT_TRUE(only_message);
  EXPECT_EQ(only_message->task_type, "common");
  EXPECT_TRUE(only_message->triggers.empty());
  EXPECT_EQ(only_message->name, std::nullopt);

  // Explicit nulls are accepted for name, status and context, unlike message, triggers and
  // task_type below.
  auto nulls = json::read<OrvikTaskCreate>(R"({"message":"hi","name":null,"status":null,"context":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->context, std::nullopt);

  const struct {
    const char* body;
    const char* contains;
  } refused[] = {
      {R"({})", "missing field `message`"},
      {R"({"message":null})", "invalid type: null"},
      {R"({"message":5})", "invalid type: integer `5`"},
      {R"({"message":"a","triggers":null})", "triggers: invalid type: null"},
      {R"({"message":"a","task_type":null})", "task_type: invalid type: null"},
      {R"({"message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"message":"a","triggers":[{"type":"webhook"},{"type":"cron"}]})", "triggers[1]: unknown variant `cron`"},
  };
  for (const auto& c : refused) {
    const std::string got = refusal<OrvikTaskCreate>(c.body);
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.body << " -> " << got;
  }

  // An update holding only triggers, even a plain number in them, is accepted with status left
  // empty.
  auto empty_update = json::read<OrvikTaskUpdate>(R"({"triggers":[1]})");
  ASSERT_TRUE(empty_update);
  EXPECT_EQ(empty_update->status, std::nullopt);
}

TEST(RunResponse, FallsBackPerMember) {
  // Members fall back one by one: the fractional prompt_tokens 12.5 becomes null, while the
  // integer max_input_tokens is kept and written as 200000.0; absent strings become empty and
  // chat_id is built from the run id.
  auto run = json::Json::parse(R"({"run_id":"exec_1","cost":0.5,"prompt_tokens":12.5,"max_input_tokens":200000})");
  const auto r = run_response(run);
  EXPECT_EQ(json::to_string(r),
            R"({"run_id":"exec_1","task_id":"","event_id":"","trigger_id":"","action":"agent_sse","status":"",)"
            R"("started_at":"","ended_at":null,"result":null,"error":null,"chat_id":"trigger_task_exec_1",)"
            R"("prompt_tokens":null,"completion_tokens":null,"total_tokens":null,"cached_tokens":null,)"
            R"("cache_creation_tokens":null,"max_input_tokens":200000.0,"cost":0.5})");
}

#include "trigger/api/task_rows.h"

TEST(TaskNames, CutAtCharacterBoundaries) {
  // The cut counts characters, not bytes: the seven characters "héllo w" are eight bytes.
  EXPECT_EQ(first_chars("héllo wörld", 7), "héllo w");
  EXPECT_EQ(first_chars("ab", 50), "ab");
  // "heartbeat_" takes at most 8 bytes of the project id, never half a character.
  EXPECT_EQ(first_bytes("abcdefghij", 8), "abcdefgh");
  // "abcdefgé" is nine bytes and the eighth byte starts é, so the cut backs off to seven bytes.
  EXPECT_EQ(first_bytes("abcdefgé", 8), "abcdefg");
  EXPECT_EQ(first_bytes("p1", 8), "p1");
}
