/*
 * Runs FileTriggerEDA against real folders in a temporary directory and checks the events it
 * publishes for each trigger. RunningEngine starts the engine's run coroutine on its own
 * io_context thread with short quiet, sync and poll periods, and stops it by setting the stop flag
 * and joining. Tests write trigger rows straight into storage, call synced so the engine has read
 * them before files are touched, and read the published payloads back with await_events. The cases
 * cover collapsing quick writes, renames, triggers added, paused and changed while running, a
 * failing change listing, and one folder shared by several triggers.
 */
#include "trigger/file_watch/engine.h"

#include "../engine_fixture.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vq_infra::json::Json;
namespace fs = std::filesystem;

// The engine on its own thread, with short quiet and sync periods.
struct RunningEngine {
  // Passed to run. The destructor sets it before joining the thread.
  vq_trigger::StopFlag stop = vq_trigger::make_stop_flag();
  std::shared_ptr<vq_trigger::FileTriggerEDA> engine;
  boost::asio::io_context io;
  std::future<std::expected<void, std::string>> result;
  std::jthread thread;

  explicit RunningEngine(vq_test::EngineDb& db, std::chrono::milliseconds overlap = 2000ms) {
    vq_trigger::FileWatchSettings settings;
    settings.listing_overlap = overlap;
    // An 800 ms quiet period collapses writes made 50 ms apart, and a 100 ms sync interval lets
    // synced return quickly.
    settings.debounce = {.quiet_period = 800ms, .age_limit = 30s};
    settings.sync_interval = 100ms;
    settings.poll = 50ms;
    engine = std::make_shared<vq_trigger::FileTriggerEDA>(db.manager->storage, db.manager->publisher, settings);
    // The coroutine is queued before the thread starts io.run, so the loop has work as soon as it
    // begins.
    result = boost::asio::co_spawn(io, engine->run(stop), boost::asio::use_future);
    thread = std::jthread([this] { io.run(); });
    // Waits up to two seconds for started(). The constructor does not fail if the engine never
    // reports it.
    for (int i = 0; i < 200 && !engine->started(); ++i) std::this_thread::sleep_for(10ms);
  }
  // Waits for two more synchronisations, so a change written before is applied.
  void synced() const {
    // Waits for two more syncs rather than one, because the first sync counted may already have
    // been under way before the caller's change. Gives up after about ten seconds without failing.
    const auto target = engine->syncs() + 2;
    for (int i = 0; i < 1000 && engine->syncs() < target; ++i) std::this_thread::sleep_for(10ms);
  }
  // Sets the stop flag, then joins. The thread returns once io.run has no work left.
  ~RunningEngine() {
    stop->store(true);
    thread.join();
  }
};

struct EngineFixture : ::testing::Test {
  vq_test::EngineDb db;
  vq_test::TempDir work;

  // Writes the row straight into storage. The running engine learns of it only at a later sync.
  void add_trigger(const std::string& id, const Json& config, const std::string& status = "active") {
    db.with([&](auto& s) {
      s.create_schedule_trigger({.id = id, .name = "", .type = "file_watch", .config = config,
                                 .event_topic = "file_watch.o." + id, .status = status});
    });
  }
  // This config is copied into each published payload's config field, as the first test checks for
  // recursive.
  Json watch_config(const fs::path& folder, bool recursive) {
    Json c = Json::object();
    c["schedule_type"] = "file_watch";
    c["paths"] = Json::array({folder.string()});
    c["resolved_paths"] = Json::array({folder.string()});
    c["recursive"] = recursive;
    return c;
  }
  std::vector<Json> payloads(const std::string& id) {
    return db.with([&](auto& s) {
      std::vector<Json> out;
      // Rows are chosen by trigger_id and kept in creation order, so the last element is the
      // newest event.
      SQLite::Statement st(s.db(), "SELECT payload FROM events WHERE trigger_id = ? ORDER BY created_at");
      st.bind(1, id);
      while (st.executeStep()) out.push_back(Json::parse(st.getColumn(0).getString()));
      return out;
    });
  }
  // Waits until the trigger published `n` events (or a few seconds passed),
  // then a little longer to see that no further one comes.
  std::vector<Json> await_events(const std::string& id, std::size_t n, int patience_ms = 5000) {
    // Polls every 10 ms until n events arrive or the patience runs out. The extra 500 ms lets any
    // surplus event show up in the returned count.
    for (int i = 0; i < patience_ms / 10 && payloads(id).size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    return payloads(id);
  }
  // The temporary stream is closed at the end of the statement, so the write has happened before
  // the next step.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(EngineFixture, QuickChangesOfOneFileGiveOneEventAndARenameOneTwoPathEvent) {
  fs::create_directories(work.path() / "src");
  add_trigger("fw", watch_config(work.path(), true));
  RunningEngine engine(db);
  const fs::path file = work.path() / "src" / "a.txt";
  // Three writes 50 ms apart fall inside the 800 ms quiet period. One event with a single modified
  // change is expected, even though the first write creates the file.
  write(file, "1");
  std::this_thread::sleep_for(50ms);
  write(file, "2");
  std::this_thread::sleep_for(50ms);
  write(file, "3");
  auto events = await_events("fw", 1);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]["file_events"].size(), 1u);
  EXPECT_EQ(events[0]["file_events"][0]["src_path"], file.string());
  EXPECT_EQ(events[0]["file_events"][0]["event_type"], "modified");
  EXPECT_EQ(events[0]["trigger_id"], "fw");
  EXPECT_EQ(events[0]["config"]["recursive"], true);

  // The rename stays inside the recursive watch and is expected as one moved change carrying both
  // paths.
  fs::rename(file, work.path() / "b.txt");
  events = await_events("fw", 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["file_events"].dump(), R"([{"event_type":"moved","src_path":")" + file.string() +
                                                 R"(","is_directory":false,"dest_path":")" +
                                                 (work.path() / "b.txt").string() + R"("}])");
}

TEST_F(EngineFixture, FollowsTriggersAddedPausedAndChangedWhileRunning) {
  const fs::path a = work.path() / "a", b = work.path() / "b";
  fs::create_directories(a / "deep");
  fs::create_directories(b);
  // Paused before the engine starts, so it publishes nothing throughout.
  add_trigger("paused", watch_config(a, false), "paused");
  RunningEngine engine(db);

  add_trigger("late", watch_config(a, false));
  // late was added while the engine runs, and synced makes sure it is watched before the writes.
  engine.synced();
  write(a / "x.md", "x");
  write(a / "deep" / "y.md", "y");  // below a flat watch: not seen
  auto events = await_events("late", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["file_events"].size(), 1u);
  EXPECT_TRUE(payloads("paused").empty());

  // Moved to the other folder, recursively and only for markdown.
  Json changed = watch_config(b, true);
  changed["patterns"] = Json::array({"*.md"});
  db.with([&](auto& s) { s.update_schedule_trigger_config("late", changed); });
  engine.synced();
  // late no longer watches folder a, so this write must not add an event.
  write(a / "x.md", "again");
  // The subfolder is created after the watch began, yet its file is heard under the recursive
  // watch. n.txt fails the *.md pattern.
  fs::create_directories(b / "new");
  write(b / "new" / "n.md", "n");
  write(b / "n.txt", "n");
  events = await_events("late", 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["file_events"].size(), 1u);
  EXPECT_EQ(events[1]["file_events"][0]["src_path"], (b / "new" / "n.md").string());

  // Paused before its quiet period ends: the collected change is dropped.
  db.with([&](auto& s) { s.update_schedule_trigger_status("late", "paused"); });
  // The pause is stored but not yet synced when last.md is written, so that change is collected
  // under the old watch and then dropped with the pause. after.md is written once the pause has
  // been applied.
  write(b / "last.md", "l");
  engine.synced();
  write(b / "after.md", "a");
  // Patience is short because no third event is expected.
  const auto all = await_events("late", 3, 1000);
  EXPECT_EQ(all.size(), 2u) << Json(all).dump();
}

TEST_F(EngineFixture, AChangeListingThatFailsIsAskedForAgain) {
  fs::create_directories(work.path() / "w");
  RunningEngine engine(db, 0ms);  // only the kept watermark can bring the row back
  // The trigger lands, then the table is away for a few syncs.
  db.with([&](auto& s) {
    s.create_schedule_trigger({.id = "fw", .name = "", .type = "file_watch",
                               .config = watch_config(work.path() / "w", false),
                               .event_topic = "file_watch.o.fw", .status = "active"});
    // While the table has another name, the engine's listings of triggers fail, until the rename
    // below puts it back.
    s.db().exec("ALTER TABLE schedule_triggers RENAME TO away");
  });
  engine.synced();
  db.with([&](auto& s) { s.db().exec("ALTER TABLE away RENAME TO schedule_triggers"); });
  engine.synced();
  write(work.path() / "w" / "f", "1");
  // The trigger row was written before the failed listings, and its change is still heard.
  EXPECT_EQ(await_events("fw", 1).size(), 1u);
}

TEST_F(EngineFixture, AFolderWatchedFlatAndAsATreeStaysWatchedWhenEitherTriggerGoes) {
  const fs::path a = work.path() / "a";
  fs::create_directories(a / "deep");
  add_trigger("tree", watch_config(a, true));
  add_trigger("flat", watch_config(a, false));
  RunningEngine engine(db);
  // Pausing tree must not take away the flat watch on the same folder that flat and late rely on.
  db.with([&](auto& s) { s.update_schedule_trigger_status("tree", "paused"); });
  add_trigger("late", watch_config(a, false));
  engine.synced();
  write(a / "x.md", "x");
  EXPECT_EQ(await_events("flat", 1).size(), 1u);
  EXPECT_EQ(await_events("late", 1).size(), 1u);

  // The other way round: the tree outlives the flat watchers of its root.
  db.with([&](auto& s) {
    s.update_schedule_trigger_status("tree", "active");
    s.update_schedule_trigger_status("flat", "paused");
    s.update_schedule_trigger_status("late", "paused");
  });
  engine.synced();
  write(a / "y.md", "y");
  write(a / "deep" / "z.md", "z");
  // The changes may arrive spread over more than one event, so paths are gathered from all of
  // them.
  std::set<std::string> seen;
  for (const Json& event : await_events("tree", 1))
    for (const Json& change : event["file_events"]) seen.insert(change["src_path"].get<std::string>());
  // y.md at the root and z.md below it both reach tree, so its recursive watch survived the flat
  // watchers going away.
  EXPECT_EQ(seen, (std::set<std::string>{(a / "y.md").string(), (a / "deep" / "z.md").string()}));
}

// Triggers that name one folder as "src", "src/" and through a link each
// hear its changes, and go on hearing them while any of the others goes.
TEST_F(EngineFixture, OneFolderUnderThreeSpellingsKeepsEveryRemainingTriggerHearing) {
  const fs::path src = work.path() / "src";
  fs::create_directories(src);
  // link points at src, giving a third spelling of the same folder.
  fs::create_directory_symlink(src, work.path() / "link");
  const std::vector<std::string> ids = {"plain", "slash", "linked"};
  add_trigger("plain", watch_config(src, false));
  add_trigger("slash", watch_config(src.string() + "/", false));
  add_trigger("linked", watch_config(work.path() / "link", false));
  RunningEngine engine(db);
  // Each round writes a new file, checks every trigger not yet paused, then pauses ids[gone].
  // Three, then two, then one trigger are still listening.
  for (std::size_t gone = 0; gone < ids.size(); ++gone) {
    const fs::path file = src / ("f" + std::to_string(gone) + ".md");
    write(file, "x");
    for (std::size_t i = gone; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i] + " after " + std::to_string(gone) + " left");
      const auto events = await_events(ids[i], gone + 1);
      ASSERT_EQ(events.size(), gone + 1);
      // Every trigger, the linked one too, is expected to receive the path spelled under src.
      EXPECT_EQ(events.back()["file_events"][0]["src_path"], file.string());
    }
    db.with([&](auto& s) { s.update_schedule_trigger_status(ids[gone], "paused"); });
    // synced applies the pause before the next round's write.
    engine.synced();
  }
}

}  // namespace
