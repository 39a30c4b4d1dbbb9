/*
 * Drives the cron scheduler pass by pass against a real engine database, with the clock read
 * through a lambda so each test moves time by editing the fixture's now. Triggers are inserted as
 * schedule_triggers rows, and the assertions read back the event count and the stored
 * next_scheduled_time as text, where a null column reads as "NULL". The tests depend on a first
 * pass that arms rows, later passes that fire what is due, and a reread of the table on a later
 * pass. The pass counts given to passes() therefore decide what each assertion can observe.
 */
#include "trigger/scheduler.h"

#include "engine_fixture.h"
#include "support/run_async.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::chrono;
using vq_infra::json::Json;

// Parses a timestamp with no zone field as UTC, so "2026-03-02T10:00:00" lines up with the "...Z"
// strings the scheduler stores.
system_clock::time_point at(const char* text) {
  system_clock::time_point t;
  std::istringstream in(text);
  in >> date::parse("%Y-%m-%dT%H:%M:%S", t);
  return t;
}

struct SchedulerFixture : ::testing::Test {
  vq_test::EngineDb db;
  // The scheduler's clock lambda reads this field on every call, so advancing it between passes
  // moves scheduler time without sleeping.
  system_clock::time_point now = at("2026-03-02T10:00:00");

  vq_trigger::CronScheduler scheduler() {
    // The lambda captures this, so the fixture must outlive every scheduler returned. A new
    // scheduler over the same storage acts as a process restart.
    return vq_trigger::CronScheduler(db.manager->storage, db.manager->publisher, [this] { return now; });
  }
  // The schedule type and value go into config as well as the type column. next is stored
  // verbatim, so a test can plant a missed time, a null or text that is not a time.
  void add_trigger(const std::string& id, const std::string& kind, const std::string& value,
                   std::optional<std::string> next, const std::string& status = "active") {
    Json config = Json::object();
    config["schedule_type"] = kind;
    config["schedule_value"] = value;
    db.with([&](auto& s) {
      s.create_schedule_trigger({.id = id, .name = id, .type = kind, .config = config, .event_topic = "topic_" + id,
                                 .status = status, .next_scheduled_time = next});
    });
  }
  std::string events(const std::string& id) {
    // The count comes back as the scalar's text, so a test compares against "0" rather than 0.
    return db.scalar("SELECT COUNT(*) FROM events WHERE trigger_id = '" + id + "'");
  }
  std::string next(const std::string& id) {
    return db.scalar("SELECT next_scheduled_time FROM schedule_triggers WHERE id = '" + id + "'");
  }
  // Each pass runs to completion before the next starts.
  void passes(vq_trigger::CronScheduler& s, int n) {
    for (int i = 0; i < n; ++i) vq_test::run_async(s.pass());
  }
};

TEST_F(SchedulerFixture, AnIntervalTriggerFiresOnTimeOnceAndMovesOn) {
  add_trigger("iv", "interval", "30s", std::nullopt);
  auto s = scheduler();
  passes(s, 1);  // start: the next run is computed from the injected clock
  // The first pass arms the null row: 10:00:00 plus 30 s gives 10:00:30, and nothing fires yet.
  EXPECT_EQ(next("iv"), "2026-03-02T10:00:30.000Z");
  EXPECT_EQ(events("iv"), "0");
  // At 10:00:29 the run is still one second ahead, so this pass must not fire.
  now += seconds(29);
  passes(s, 1);
  EXPECT_EQ(events("iv"), "0");
  now += seconds(1);
  // At exactly 10:00:30 it fires. The two extra passes show it fires only once, because the next
  // time has already moved on by 30 s to 10:01:00.
  passes(s, 3);
  EXPECT_EQ(events("iv"), "1");
  EXPECT_EQ(next("iv"), "2026-03-02T10:01:00.000Z");
  // The payload carries the trigger id, a cron source tag and the row's config as add_trigger
  // wrote it.
  const Json payload = *vq_infra::json::parse(db.scalar("SELECT payload FROM events"));
  EXPECT_EQ(vq_infra::json::to_string(payload),
            R"({"timestamp":"2026-03-02T10:00:30.000Z","source":"cron","trigger_id":"iv",)"
            R"("config":{"schedule_type":"interval","schedule_value":"30s"}})");
}

TEST_F(SchedulerFixture, AOnceFiresOnceAndARestartNeverRearmsIt) {
  add_trigger("once", "once", "2026-03-02T09:00:00Z", "2026-03-02T09:00:00.000Z");  // missed while down
  // A file_watch row in this table is not fired by the cron scheduler.
  add_trigger("fw", "file_watch", "x", "2026-03-02T09:00:00.000Z");
  // A next time that does not parse must not stop the other rows from being handled.
  add_trigger("bad", "interval", "5m", "not a time");
  {
    auto s = scheduler();
    passes(s, 3);
  }
  EXPECT_EQ(events("once"), "1");
  // A once that has fired clears its next time instead of computing another.
  EXPECT_EQ(next("once"), "NULL");
  EXPECT_EQ(events("fw"), "0");
  // A restart, and a later touch of the row, leave it fired.
  db.reopen();
  // Setting the row back to active after a restart must not rearm it. The twelve passes cover the
  // start and a reread of the table.
  db.with([](auto& st) { st.update_schedule_trigger_status("once", "active"); });
  auto s = scheduler();
  passes(s, 12);
  EXPECT_EQ(events("once"), "1");
}

TEST_F(SchedulerFixture, ARecurringRunMissedWhileDownFiresOnceAtStart) {
  // Now is 2026-03-02 10:00, so every 09:00 run since the 27th is past. They collapse into one
  // firing, and because today's 09:00 is also past, the next run is tomorrow's.
  add_trigger("daily", "daily", "09:00", "2026-02-27T09:00:00.000Z");  // three runs missed
  auto s = scheduler();
  passes(s, 3);
  EXPECT_EQ(events("daily"), "1");
  EXPECT_EQ(next("daily"), "2026-03-03T09:00:00.000Z");
}

TEST_F(SchedulerFixture, APausedTriggerLeavesAtTheNextReload) {
  add_trigger("iv", "interval", "10s", std::nullopt);
  auto s = scheduler();
  passes(s, 1);
  // Pausing changes only the row; the scheduler keeps its loaded copy until it rereads the table.
  db.with([](auto& st) { st.update_schedule_trigger_status("iv", "paused"); });
  passes(s, 9);  // pass 10 reloads
  // Twenty seconds carries time past the 10:00:10 run that the first pass armed, so no event shows
  // the reload dropped the row.
  now += seconds(20);
  passes(s, 2);
  EXPECT_EQ(events("iv"), "0");
}

TEST_F(SchedulerFixture, AOnceWrittenWhilePausedIsArmedWhenItsTaskResumes) {
  // As the task API writes them for a paused task: no next time.
  add_trigger("later", "once", "2026-03-02T10:00:30Z", std::nullopt, "paused");
  // One row is past at 10:00 and the other 30 s ahead, so resuming covers both the fire-now path
  // and the arm-for-later path.
  add_trigger("past", "once", "2026-03-02T09:00:00Z", std::nullopt, "paused");
  auto s = scheduler();
  passes(s, 1);
  EXPECT_EQ(next("later"), "NULL");
  db.with([](auto& st) {
    st.update_schedule_trigger_status("later", "active");
    st.update_schedule_trigger_status("past", "active");
  });
  passes(s, 10);  // pass 10 reloads: both are armed, and the one already past fires
  EXPECT_EQ(next("later"), "2026-03-02T10:00:30.000Z");
  EXPECT_EQ(events("past"), "1");
  EXPECT_EQ(events("later"), "0");
  now += seconds(30);
  // At 10:00:30 the later one comes due.
  passes(s, 1);
  EXPECT_EQ(events("later"), "1");
  EXPECT_EQ(next("later"), "NULL");
  // Spent: a later pause and resume, or a restart, never arms it again.
  db.with([](auto& st) {
    st.update_schedule_trigger_status("later", "paused");
    // Pause then resume leaves the status active as before, so only the row's spent state keeps it
    // from firing across the two reloads in twenty passes.
    st.update_schedule_trigger_status("later", "active");
  });
  passes(s, 20);
  db.reopen();
  auto restarted = scheduler();
  passes(restarted, 12);
  EXPECT_EQ(events("later"), "1");
  EXPECT_EQ(events("past"), "1");
}

TEST_F(SchedulerFixture, RunTimesBeyondTheYear2262NeitherFireNorCrashAcrossRestarts) {
  // These times lie past 2262-04-11, where a 64-bit count of nanoseconds since 1970 runs out. They
  // must be kept as stored and never fire.
  add_trigger("far", "once", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z");
  // 10:00 at -08:00 is 18:00 UTC, matching the stored next time.
  add_trigger("offset", "once", "9999-12-31T10:00:00-08:00", "9999-12-31T18:00:00.000Z");
  // This row is stored without a zone suffix, unlike the others.
  add_trigger("wall", "once", "2262-04-12T00:00:00", "2262-04-12T00:00:00");
  // 2,100,000 h is exactly 87,500 days, so from 2026-03-02T10:00 the next run lands on
  // 2265-09-25T10:00. That is past 2262, yet it is stored and does not fire.
  add_trigger("slow", "interval", "2100000h", std::nullopt);
  // Two starts over the same database, the second after a reopen, check that loading these rows
  // again neither crashes nor fires.
  for (int start = 0; start < 2; ++start) {
    if (start > 0) db.reopen();
    auto s = scheduler();
    passes(s, 12);
  }
  for (const char* id : {"far", "offset", "wall", "slow"}) EXPECT_EQ(events(id), "0") << id;
  EXPECT_EQ(next("far"), "9999-12-31T23:59:59.000Z");
  EXPECT_EQ(next("slow"), "2265-09-25T10:00:00.000Z");
}

}  // namespace
