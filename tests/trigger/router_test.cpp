/*
 * Checks the pieces that turn published events into queued executions. render_payload_template
 * fills payload placeholders inside JSON texts, and build_execution_data merges a task's action
 * config with defaults, the payload and the task name. EventRouter reads pending events in
 * batches, matches them to rules and writes execution rows. Router tests set up tasks and rules
 * through EngineDb, publish with EventPublisher, run route_batch or route_batches to completion
 * with run_async, and read the outcome with SQL. The last test runs the router's own loop and
 * checks that a publish wakes it.
 */
#include "trigger/router.h"

#include "engine_fixture.h"
#include "support/run_async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace {

using vq_infra::json::Json;
using vq_infra::json::parse;
using vq_infra::json::to_string;

TEST(PayloadTemplate, FillsTextsFromThePayload) {
  // String values are inserted as their text; numbers, booleans and arrays as JSON; null or a
  // missing key as nothing.
  const Json payload = *parse(R"({"file_path":"a.txt","meta":{"size":12},"arr":[1,2],"nil":null,"yes":true,
                                  "half":1.5,"a":"{{payload.b}}","b":"X"})");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Check {{payload.file_path}} ({{payload.meta.size}} bytes)", "Check a.txt (12 bytes)"},
      {"[{{payload.missing}}]", "[]"},
      {"{{payload.}} {{ payload.a }}", "{{payload.}} {{ payload.a }}"},
      {"{{payload. file_path }}", "a.txt"},
      {"{{payload.arr}}|{{payload.nil}}|{{payload.yes}}|{{payload.half}}", "[1,2]||true|1.5"},
      {"{{payload.a}} {{payload.b}}", "X X"},
      {"{{payload.meta.size.more}}", ""},
  };
  // payload.a holds a placeholder itself and comes out as X, so inserted text is expanded again. A
  // space before payload, or an empty key, leaves the text as written, while spaces around the key
  // are trimmed. Stepping into a number gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(vq_trigger::render_payload_template(Json(c.in), payload), Json(c.out)) << c.in;
  // Keys stay as written; arrays and objects are walked.
  const Json nested = *parse(R"({"{{payload.b}}":["{{payload.b}}",3,null]})");
  // Only string values are rendered; numbers and null inside the array pass through unchanged.
  EXPECT_EQ(to_string(vq_trigger::render_payload_template(nested, payload)), R"({"{{payload.b}}":["X",3,null]})");
}

TEST(ExecutionData, MergesDefaultsPayloadAndTaskName) {
  // Without an action key, the task's action_type is used and the whole config becomes params. The
  // default base_url replaces one given in params, while a task_name already present is kept. A
  // null payload leaves event_payload out, and a config that is not an object is passed through as
  // params untouched.
  const Json defaults = *parse(R"({"base_url":"http://localhost:9"})");
  const Json payload = *parse(R"({"file_path":"a.txt"})");
  struct Case {
    const char* config;
    const char* payload;
    const char* expected;
  } cases[] = {
      {R"({"message":"Check {{payload.file_path}}"})", R"({"file_path":"a.txt"})",
       R"({"action":"agent_sse","params":{"message":"Check a.txt","base_url":"http://localhost:9",)"
       R"("event_payload":{"file_path":"a.txt"},"task_name":"T"}})"},
      {R"({"action":"agent_sse","params":{"message":"m","task_name":"custom","base_url":"x"}})", "{}",
       R"({"action":"agent_sse","params":{"message":"m","task_name":"custom","base_url":"http://localhost:9",)"
       R"("event_payload":{}}})"},
      {R"({"message":"{{payload.x}}"})", "null",
       R"({"action":"agent_sse","params":{"message":"","base_url":"http://localhost:9","task_name":"T"}})"},
      {R"([1,2])", "{}", R"({"action":"agent_sse","params":[1,2]})"},
      {R"({"action":"email"})", "{}",
       R"({"action":"email","params":{"action":"email","base_url":"http://localhost:9","event_payload":{},)"
       R"("task_name":"T"}})"},
  };
  for (const auto& c : cases) {
    Json task = Json::object();
    task["name"] = "T";
    task["action_type"] = "agent_sse";
    task["action_config"] = *parse(c.config);
    // The expected texts are compared as whole strings, so they also fix the order in which merged
    // keys are added.
    EXPECT_EQ(to_string(vq_trigger::build_execution_data(task, *parse(c.payload), defaults)), c.expected) << c.config;
  }
  (void)payload;
}

TEST(EventRouter, QueuesOneExecutionPerIdleTaskInPriorityOrder) {
  vq_test::EngineDb db;
  db.add_task("task_a", *parse(R"({"message":"A"})"));
  db.add_task("task_b", *parse(R"({"message":"B"})"));
  // task_a has two rules on t1 yet gets one execution, queued ahead of task_b because its best
  // priority, 20, beats 10. The rule to a missing task adds nothing, and t2's only rule is
  // disabled.
  db.add_rule("rule_low", "t1", "task_b", 10);
  db.add_rule("rule_high", "t1", "task_a", 20);
  db.add_rule("rule_dup", "t1", "task_a", 5);
  db.add_rule("rule_gone", "t1", "task_missing", 1);
  db.add_rule("rule_off", "t2", "task_a", 10, false);
  // A batch size of 10 covers both events in one call.
  vq_trigger::EventRouter router(db.manager->storage, {.batch_size = 10, .default_params = Json::object()});
  db.with([](auto& s) {
    vq_trigger::EventPublisher::publish_with(s, "t1", Json::object(), "");
    vq_trigger::EventPublisher::publish_with(s, "t2", Json::object(), "");
  });

  // route_batch returns how many events it handled, not how many executions it queued.
  EXPECT_EQ(vq_test::run_async(router.route_batch()).value(), 2u);
  EXPECT_EQ(db.scalar("SELECT group_concat(task_id) FROM (SELECT task_id FROM executions ORDER BY rowid)"),
            "task_a,task_b");
  // t1's event is processed; t2's, which has no enabled rule, is marked ignored.
  EXPECT_EQ(db.scalar("SELECT group_concat(status) FROM (SELECT status FROM events ORDER BY topic)"),
            "processed,ignored");

  // Busy tasks get nothing, yet the event is done with.
  db.with([](auto& s) { vq_trigger::EventPublisher::publish_with(s, "t1", Json::object(), ""); });
  // Both tasks still hold their executions from the first round, so no new one is added.
  EXPECT_EQ(vq_test::run_async(router.route_batch()).value(), 1u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM executions"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events WHERE status = 'pending'"), "0");
  EXPECT_EQ(vq_test::run_async(router.route_batch()).value(), 0u);
}

TEST(EventRouter, TakesTenEventsPerBatch) {
  vq_test::EngineDb db;
  db.with([](auto& s) {
    // Events whose topic has no rule are still taken off the queue, ten at a time by default.
    for (int i = 0; i < 12; ++i) vq_trigger::EventPublisher::publish_with(s, "none", Json::object(), "");
  });
  vq_trigger::EventRouter router(db.manager->storage, {});
  EXPECT_EQ(vq_test::run_async(router.route_batch()).value(), 10u);
  EXPECT_EQ(vq_test::run_async(router.route_batch()).value(), 2u);
  EXPECT_EQ(vq_test::run_async(router.route_batch()).value(), 0u);
}

TEST(EventRouter, DrainsABurstInBackToBackBatchesUntilOneComesShort) {
  vq_test::EngineDb db;
  db.with([](auto& s) {
    for (int i = 0; i < 25; ++i) vq_trigger::EventPublisher::publish_with(s, "none", Json::object(), "");
  });
  vq_trigger::EventRouter router(db.manager->storage, {});
  // route_batches(2) stops after two full batches of 10. With a limit of 20, the single short
  // batch of 5 ends the run.
  EXPECT_EQ(vq_test::run_async(router.route_batches(2)).value(), 20u);
  EXPECT_EQ(vq_test::run_async(router.route_batches(20)).value(), 5u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events WHERE status = 'ignored'"), "25");
}

boost::asio::awaitable<std::string> publish_while_router_waits(vq_test::EngineDb& db,
                                                              std::shared_ptr<vq_trigger::EventRouter> router) {
  // A separate flag, so the router's detached loop can be stopped once the check is done.
  auto stop = vq_trigger::make_stop_flag();
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, router->run(stop), boost::asio::detached);
  co_await vq_trigger::pause_for(std::chrono::milliseconds(200));  // it found nothing and waits
  std::string topic = "t", trigger_id;
  Json payload = Json::object();
  // publish returns the new event's id, which the query below uses to find its execution.
  auto published = co_await db.manager->publisher->publish(std::move(topic), std::move(payload), std::move(trigger_id));
  std::string queued = "0";
  // Polls for up to five seconds, far less than the router's five-minute poll interval.
  for (int i = 0; i < 100 && queued == "0"; ++i) {
    co_await vq_trigger::pause_for(std::chrono::milliseconds(50));
    queued = db.scalar("SELECT COUNT(*) FROM executions WHERE event_id = '" + published.value() + "'");
  }
  stop->store(true);
  // The flag is set before announce, so a router woken by it finds the flag already set instead of
  // waiting out its poll.
  db.manager->publisher->announce();
  co_return queued;
}

// A new event ends the router's wait: it is routed long before the poll.
TEST(EventRouter, APublishedEventEndsTheWait) {
  vq_test::EngineDb db;
  db.add_task("task_a", *parse(R"({"message":"A"})"));
  db.add_rule("rule_a", "t", "task_a");
  // With a five-minute poll, an execution inside the five-second window can only come from the
  // router being woken by the publish.
  auto router = std::make_shared<vq_trigger::EventRouter>(
      db.manager->storage, vq_trigger::RouterSettings{.poll_interval = std::chrono::minutes(5)}, db.manager->publisher);
  EXPECT_EQ(vq_test::run_async(publish_while_router_waits(db, router)), "1");
}

}  // namespace
