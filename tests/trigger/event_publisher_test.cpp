/*
 * Tests the event publisher. Concurrent publications must each get their own row, a write the
 * database refuses must fail only its own publication, and a batch handed over together must
 * return one outcome per event, in order. publish_one records each result under a mutex because
 * the spawned coroutines may run concurrently. publish_many spawns them detached so they overlap.
 * A SQLite trigger raising on one topic makes a single insert fail.
 */
#include "trigger/event_publisher.h"

#include "engine_fixture.h"
#include "support/run_async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace {

using vq_infra::json::Json;
namespace asio = boost::asio;

struct Outcomes {
  std::mutex mutex;
  std::map<std::string, std::string> topic_by_id;
  // Both counters change only under the mutex; done counts every finished publication, whether or
  // not it succeeded.
  int failures = 0;
  int done = 0;
};

asio::awaitable<void> publish_one(std::shared_ptr<vq_trigger::EventPublisher> publisher, int n, Outcomes& out) {
  const std::string topic = "topic." + std::to_string(n);
  std::string event_topic = topic, trigger_id = "trig_" + std::to_string(n);
  Json payload = Json::object();
  payload["n"] = n;
  // Topic, payload and trigger id all carry n, so each stored row can be matched back to its call.
  auto id = co_await publisher->publish(std::move(event_topic), std::move(payload), std::move(trigger_id));
  std::lock_guard lock(out.mutex);
  ++out.done;
  if (id) {
    out.topic_by_id[*id] = topic;
  } else {
    ++out.failures;
  }
}

asio::awaitable<void> publish_many(std::shared_ptr<vq_trigger::EventPublisher> publisher, int count, Outcomes& out) {
  const auto ex = co_await asio::this_coro::executor;
  // Each publication is spawned detached and this coroutine returns at once; outcomes are read
  // only after run_async returns.
  for (int n = 0; n < count; ++n) asio::co_spawn(ex, publish_one(publisher, n, out), asio::detached);
  co_return;
}

// Publications that meet are written together; each still gets its own row
// and id, and the router hears of them.
TEST(EventPublisher, ConcurrentPublicationsEachGetTheirOwnEventAndAreAnnounced) {
  vq_test::EngineDb db;
  Outcomes out;
  vq_test::run_async(publish_many(db.manager->publisher, 60, out), 3);
  ASSERT_EQ(out.done, 60);
  EXPECT_EQ(out.failures, 0);
  ASSERT_EQ(out.topic_by_id.size(), 60u);
  for (const auto& [id, topic] : out.topic_by_id) {
    // The id maps back to its topic, so a row holding another call's topic or a non-pending status
    // fails here.
    EXPECT_EQ(db.scalar("SELECT topic || '|' || status FROM events WHERE id = '" + id + "'"), topic + "|pending");
    // For topic.7 the payload's n must read "7"; the text after the dot gives that number.
    EXPECT_EQ(db.scalar("SELECT json_extract(payload, '$.n') FROM events WHERE id = '" + id + "'"),
              topic.substr(topic.find('.') + 1));
  }
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "60");
  // The announcement waits for the router: its next wait ends at once.
  const std::optional<vq_infra::async::Notifier::Duration> none = std::chrono::milliseconds(0);
  EXPECT_TRUE(vq_test::run_async(db.manager->publisher->announcements().wait(none)));
}

// A publication the database refuses fails alone, with the database's error.
TEST(EventPublisher, AFailedWriteFailsOnlyItsOwnPublications) {
  vq_test::EngineDb db;
  db.with([](auto& s) {
    // RAISE(ABORT) before insert refuses only topic.3 rows, so the other seven writes must still
    // land even when written together.
    s.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.topic = 'topic.3' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  Outcomes out;
  vq_test::run_async(publish_many(db.manager->publisher, 8, out), 2);
  ASSERT_EQ(out.done, 8);
  EXPECT_EQ(out.failures, 1);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "7");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events WHERE topic = 'topic.3'"), "0");
}

asio::awaitable<std::vector<vq_trigger::EventPublisher::Outcome>> publish_together(
    std::shared_ptr<vq_trigger::EventPublisher> publisher, int count) {
  std::vector<vq_trigger::EventPublisher::NewEvent> events;
  // Each event gets topic.n and trig_n so its stored row can be checked against its position.
  for (int n = 0; n < count; ++n) events.push_back({"topic." + std::to_string(n), Json::object(), "trig_" + std::to_string(n)});
  auto written = publisher->publish_all(std::move(events));
  // The awaitable is moved into co_await because it can be awaited only once.
  co_return co_await std::move(written);
}

// Events handed over at once come back in their order, each with its own
// outcome: one the database refuses costs the others nothing.
TEST(EventPublisher, EventsHandedOverTogetherGetTheirOwnOutcomesInOrder) {
  vq_test::EngineDb db;
  db.with([](auto& s) {
    s.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.topic = 'topic.1' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  const auto outcomes = vq_test::run_async(publish_together(db.manager->publisher, 3));
  ASSERT_EQ(outcomes.size(), 3u);
  // Only the second event, topic.1, fails, and its error carries the trigger's message.
  ASSERT_FALSE(outcomes[1]);
  EXPECT_NE(outcomes[1].error().message.find("refused"), std::string::npos);
  for (const int n : {0, 2}) {
    ASSERT_TRUE(outcomes[n]) << n;
    EXPECT_EQ(db.scalar("SELECT topic || '|' || trigger_id FROM events WHERE id = '" + *outcomes[n] + "'"),
              "topic." + std::to_string(n) + "|trig_" + std::to_string(n));
  }
  // An empty batch completes with an empty outcome list.
  EXPECT_TRUE(vq_test::run_async(publish_together(db.manager->publisher, 0)).empty());
}

}  // namespace
