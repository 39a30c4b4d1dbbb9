/*
 * Drives FileEventDebouncer through coroutines with short real timers and checks what it writes to
 * the events table, read back by the fixture's published(). Each test builds a debouncer over the
 * engine database's publisher, feeds it file changes per trigger id with add, then lets time pass
 * with pause before reading the published rows. The debouncer is given a quiet period and an age
 * limit. The tests expect a batch to go out after its trigger stays quiet, or at once when the age
 * limit is reached, and check how drop, rearm and cancel_all change what is still waiting.
 * file_event_object, which builds the single change records, is checked on its own first.
 */
#include "trigger/file_watch/debounce.h"

#include "../engine_fixture.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vq_infra::json::Json;
using vq_trigger::file_watch::FileEventDebouncer;

// Builds a change record with one path, so it never carries a destination path.
Json event(const char* type, const std::string& path) {
  return vq_trigger::file_watch::file_event_object(type, {path});
}

struct DebounceFixture : ::testing::Test {
  vq_test::EngineDb db;
  // Returns every published row in creation order, with the stored payload text parsed back into
  // JSON so tests can compare fields.
  std::vector<Json> published() {
    return db.with([](auto& s) {
      std::vector<Json> out;
      SQLite::Statement st(s.db(), "SELECT topic, payload FROM events ORDER BY created_at");
      while (st.executeStep()) {
        Json e = Json::object();
        e["topic"] = st.getColumn(0).getString();
        e["payload"] = Json::parse(st.getColumn(1).getString());
        out.push_back(e);
      }
      return out;
    });
  }
  // Wraps pause_for so a scenario can wait on its own executor between calls to add.
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await vq_trigger::pause_for(d); }
};

TEST(FileEventObject, DescribesOneChange) {
  vq_test::TempDir dir;
  const std::string folder = dir.path().string();
  // The temporary folder exists, so is_directory comes out true. The paths under /gone do not
  // exist on disk and give false, and a second path is written as dest_path.
  EXPECT_EQ(vq_trigger::file_watch::file_event_object("created", {folder}).dump(),
            R"({"event_type":"created","src_path":")" + folder + R"(","is_directory":true})");
  EXPECT_EQ(vq_trigger::file_watch::file_event_object("moved", {"/gone/a", "/gone/b"}).dump(),
            R"({"event_type":"moved","src_path":"/gone/a","is_directory":false,"dest_path":"/gone/b"})");
  // A byte that is not valid UTF-8 is expected to come back as the Unicode replacement character
  // rather than be kept.
  EXPECT_EQ(vq_trigger::file_watch::file_event_object("deleted", {"/x/\xff"})["src_path"], "/x/\xEF\xBF\xBD");
}

TEST_F(DebounceFixture, QuickChangesOfOneTriggerGoOutAsOneEventAfterTheQuietPeriod) {
  // With a 150 ms quiet period, both triggers last change at about 50 ms and are due at about 200
  // ms. The look at 100 ms comes before that, and the final 400 ms pause outlasts it.
  FileEventDebouncer d(db.manager->publisher, {.quiet_period = 150ms, .age_limit = 30s}, vq_trigger::system_wall_clock());
  const Json config = Json::parse(R"({"paths":["/w"]})");
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await d.add("t1", event("modified", "/w/a"), "file_watch.o.t1", config);
    co_await pause(50ms);
    co_await d.add("t1", event("modified", "/w/a"), "file_watch.o.t1", config);
    // created then deleted on /w/b is expected to leave only the deleted record, and the two
    // modified records on /w/a to leave one, kept in the order the paths were first seen.
    co_await d.add("t1", event("created", "/w/b"), "file_watch.o.t1", config);
    co_await d.add("t1", event("deleted", "/w/b"), "file_watch.o.t1", config);
    // A different trigger id keeps a separate batch, which is published as its own event with a
    // null config.
    co_await d.add("t2", event("modified", "/w/a"), "file_watch.o.t2", Json(nullptr));
    co_await pause(50ms);
    EXPECT_EQ(published().size(), 0u);  // each new change restarted the wait
    co_await pause(400ms);
  };
  vq_test::run_async(scenario());
  const auto events = published();
  ASSERT_EQ(events.size(), 2u);
  for (const Json& e : events) {
    const Json& p = e["payload"];
    // The topic is the one passed to add, which in this test ends in the trigger id.
    EXPECT_EQ(e["topic"], "file_watch.o." + p["trigger_id"].get<std::string>());
    EXPECT_EQ(p["source"], "file_watch");
    // The timestamp is expected with zero milliseconds, even though it comes from the system wall
    // clock.
    EXPECT_TRUE(p["timestamp"].get<std::string>().ends_with(".000Z"));
    if (p["trigger_id"] == "t1") {
      EXPECT_EQ(p["file_events"].dump(),
                R"([{"event_type":"modified","src_path":"/w/a","is_directory":false},)"
                R"({"event_type":"deleted","src_path":"/w/b","is_directory":false}])");
      EXPECT_EQ(p["config"], config);
    } else {
      EXPECT_EQ(p["file_events"].size(), 1u);
      EXPECT_TRUE(p["config"].is_null());
    }
  }
}

// Each trigger keeps its own quiet period: one restarted waits on while one
// that stayed quiet since goes out on time. Every look is half a second from
// the nearest due time, so a loaded machine's late timers do not decide it.
TEST_F(DebounceFixture, ARestartedTriggerWaitsWhileAQuietOneGoesOutOnTime) {
  // A 2000 ms quiet period puts the look at 3000 ms and the end at 4000 ms half-way between the
  // due times of 2500 ms and 3500 ms.
  FileEventDebouncer d(db.manager->publisher, {.quiet_period = 2000ms, .age_limit = 30s}, vq_trigger::system_wall_clock());
  auto topics = [&] {
    std::string out;
    for (const Json& e : published()) out += e["topic"].get<std::string>() + " ";
    return out;
  };
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await d.add("restarted", event("modified", "/w/a"), "t.restarted", Json(nullptr));  // due at 2000 ms
    co_await pause(500ms);
    co_await d.add("quiet", event("modified", "/w/b"), "t.quiet", Json(nullptr));  // due at 2500 ms
    co_await pause(1000ms);
    co_await d.add("restarted", event("modified", "/w/a"), "t.restarted", Json(nullptr));  // now due at 3500 ms
    co_await pause(1500ms);
    EXPECT_EQ(topics(), "t.quiet ");
    co_await pause(1000ms);
  };
  vq_test::run_async(scenario());
  EXPECT_EQ(topics(), "t.quiet t.restarted ");
  // A batch that has gone out no longer counts as pending.
  EXPECT_EQ(d.pending_batches(), 0u);
}

TEST_F(DebounceFixture, ABatchPastTheAgeLimitGoesOutWithTheChangeThatReachedIt) {
  // An age limit of zero means the first change already reaches it, so the 10 s quiet timer never
  // decides anything.
  FileEventDebouncer d(db.manager->publisher, {.quiet_period = 10s, .age_limit = 0s}, vq_trigger::system_wall_clock());
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await d.add("t1", event("modified", "/w/a"), "topic", Json(nullptr));
    EXPECT_EQ(published().size(), 1u);  // published inside add, no timer
    // The batch has already been published, so after cancel_all nothing is left that could go out
    // a second time.
    d.cancel_all();
  };
  vq_test::run_async(scenario());
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(d.pending_batches(), 0u);
}

TEST_F(DebounceFixture, ARemovedTriggersBatchIsDroppedAndAChangedOneStillGoesOut) {
  FileEventDebouncer d(db.manager->publisher, {.quiet_period = 100ms, .age_limit = 30s}, vq_trigger::system_wall_clock());
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await d.add("gone", event("modified", "/w/old"), "topic.gone", Json(nullptr));
    co_await d.add("kept", event("modified", "/w/k"), "topic.old", Json(nullptr));
    // drop discards the waiting batch of gone. rearm keeps kept's change but swaps in the topic
    // and config used when it goes out.
    d.drop("gone");
    d.rearm("kept", "topic.new", Json::parse(R"({"v":2})"));
    co_await pause(300ms);
    // Registered again later: only the new change is sent.
    co_await d.add("gone", event("modified", "/w/new"), "topic.gone", Json(nullptr));
    co_await pause(300ms);
  };
  vq_test::run_async(scenario());
  const auto events = published();
  ASSERT_EQ(events.size(), 2u);
  // kept goes out first, at about 100 ms, under the topic and config given to rearm.
  EXPECT_EQ(events[0]["topic"], "topic.new");
  EXPECT_EQ(events[0]["payload"]["config"]["v"], 2);
  // The second event carries only the change added after the drop, so nothing from /w/old came
  // back.
  EXPECT_EQ(events[1]["topic"], "topic.gone");
  EXPECT_EQ(events[1]["payload"]["file_events"][0]["src_path"], "/w/new");
}

TEST_F(DebounceFixture, NothingWaitingIsPublishedAfterTheStop) {
  FileEventDebouncer d(db.manager->publisher, {.quiet_period = 100ms, .age_limit = 30s}, vq_trigger::system_wall_clock());
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await d.add("t1", event("modified", "/w/a"), "topic", Json(nullptr));
    // Cancelled right after the change, well inside the 100 ms quiet period; the 250 ms pause
    // outlasts that period.
    d.cancel_all();
    co_await pause(250ms);
  };
  vq_test::run_async(scenario());
  EXPECT_EQ(published().size(), 0u);
}

}  // namespace
