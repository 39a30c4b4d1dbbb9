/*
 * Checks that TriggerKind is read from JSON only under its exact lowercase names and written back
 * under the same names. A wrong name or a wrong JSON type must fail with a message listing the
 * accepted names. KindHolder gives the JSON reader a record with one required kind field to parse
 * into.
 */
#include "trigger/trigger_kind.h"

#include "infra/json/reader.h"

#include <gtest/gtest.h>

namespace {
struct KindHolder {
  static constexpr std::string_view json_name = "KindHolder";
  vq_trigger::TriggerKind kind{};
  static KindHolder read_json(vq_infra::json::RecordReader& r) {
    return {r.required<vq_trigger::TriggerKind>("kind")};
  }
};
}  // namespace

TEST(TriggerKind, ReadsExactSpellingsOnly) {
  auto ok = vq_infra::json::read<KindHolder>(R"({"kind":"file_watch"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, vq_trigger::TriggerKind::FileWatch);
  EXPECT_EQ(vq_infra::json::variant_name(vq_trigger::TriggerKind::Event), "event");

  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"kind":"cron"})", "unknown variant `cron`, expected one of `schedule`, `file_watch`, `webhook`, `event`"},
      {R"({"kind":"Schedule"})", "unknown variant `Schedule`, expected one of `schedule`, `file_watch`, `webhook`, `event`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = vq_infra::json::read<KindHolder>(c.body);
    ASSERT_FALSE(r) << c.body;
    // Only the message prefix is compared, so extra context after it does not break the test.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}
