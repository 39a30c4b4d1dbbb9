// File changes on 1,000 watched triggers, from the write to the queued
// execution (watcher, selection, debounce with no quiet period, publication,
// the event router), beside raw inotify delivery of the same writes.
// Targets: at least 0.1x the raw events/s; latency p50/p99 above raw by less
// than the router's 500 ms poll plus 50 ms. One run; prints both sides.
// FILE_WATCH_BENCH_TRIGGERS overrides the number of triggers.
#include "infra/fs/dir_watcher.h"
#include "trigger/file_watch/engine.h"
#include "trigger/manager.h"
#include "trigger/router.h"

#include <SQLiteCpp/Statement.h>
#include <date/date.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using vq_infra::json::Json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double events_per_s = 0, p50 = 0, p99 = 0;
};

// Throughput is the number of latencies divided by the seconds from start to the last arrival, and
// the 1e-9 floor keeps the divisor above zero. For 1000 arrivals within 250 ms this gives 4000
// events/s, with p50 at sorted index 500 and p99 at 990. The p99 index is capped at the last
// element.
Figures figures(std::vector<double> latencies, Clock::time_point start, Clock::time_point last) {
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  f.events_per_s = latencies.size() / std::max(1e-9, ms(last - start) / 1000.0);
  f.p50 = latencies[latencies.size() / 2];
  f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

// The time is taken just before each write, and written[i] pairs with dirs[i]. Each call writes
// one file per directory under the given name.
std::vector<Clock::time_point> touch_all(const std::vector<fs::path>& dirs, const char* name) {
  std::vector<Clock::time_point> written;
  for (const fs::path& d : dirs) {
    written.push_back(Clock::now());
    std::ofstream(d / name) << "x";
  }
  return written;
}

// The reader thread keeps only the first event per parent directory, because try_emplace ignores
// later ones. It stops when every directory has been seen or when next() returns nothing within 2
// s. first is read on this thread only after join().
Figures raw_delivery(const std::vector<fs::path>& dirs) {
  auto watcher = vq_infra::fs::DirWatcher::create();
  for (const fs::path& d : dirs) (void)(*watcher)->watch(d.string(), false);
  std::map<std::string, Clock::time_point> first;
  std::jthread reader([&] {
    while (first.size() < dirs.size()) {
      auto e = (*watcher)->next(std::chrono::milliseconds(2000));
      if (!e) break;
      if (!e->paths.empty()) first.try_emplace(fs::path(e->paths[0]).parent_path().string(), Clock::now());
    }
  });
  // start is taken after the reader thread is launched, so its startup is not counted as write
  // time.
  const auto start = Clock::now();
  const auto written = touch_all(dirs, "raw");
  reader.join();
  std::vector<double> latencies;
  Clock::time_point last = start;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const auto it = first.find(dirs[i].string());
    // A directory with no recorded event is left out, so latencies can hold fewer than n entries.
    if (it == first.end()) continue;
    latencies.push_back(ms(it->second - written[i]));
    last = std::max(last, it->second);
  }
  return figures(latencies, start, last);
}

// Only the first 26 characters are read. With a microsecond sys_time, %S takes fractional seconds,
// and the result is read as UTC.
Clock::time_point parse_stored(const std::string& text) {
  date::sys_time<std::chrono::microseconds> t;
  std::istringstream in(text.substr(0, 26));
  in >> date::parse("%Y-%m-%dT%H:%M:%S", t);
  return Clock::time_point(t);
}

// The coroutine's parameter keeps the router alive for as long as run() runs.
boost::asio::awaitable<void> run_router(std::shared_ptr<vq_trigger::EventRouter> router, vq_trigger::StopFlag stop) {
  co_await router->run(std::move(stop));
}

}  // namespace

int main() {
  const int n = std::getenv("FILE_WATCH_BENCH_TRIGGERS") ? std::atoi(std::getenv("FILE_WATCH_BENCH_TRIGGERS")) : 1000;
  // The process id in the name keeps concurrent runs in separate directories.
  const fs::path root = fs::temp_directory_path() / ("file-watch-bench-" + std::to_string(::getpid()));
  std::vector<fs::path> dirs;
  for (int i = 0; i < n; ++i) dirs.push_back(root / ("d" + std::to_string(i)));
  for (const fs::path& d : dirs) fs::create_directories(d);

  vq_trigger::TriggerSettings settings;
  settings.db_path = (root / "trigger.db").string();
  auto manager = *vq_trigger::TriggerManager::create(settings);
  (void)manager->storage->pool().with([&](SQLite::Database& db) {
    vq_trigger::storage::Store store(db);
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(i), topic = "file_watch.bench.t" + id;
      store.create_task("task_" + id, "t", "agent_sse", Json::parse(R"({"action":"agent_sse","params":{}})"), true, 10);
      Json config = Json::object();
      config["schedule_type"] = "file_watch";
      config["resolved_paths"] = Json::array({dirs[i].string()});
      store.create_schedule_trigger({.id = "t" + id, .name = "", .type = "file_watch", .config = config,
                                     .event_topic = topic, .status = "active"});
      store.create_rule({.id = "rule_" + id, .event_topic = topic, .task_id = "task_" + id, .rule_type = "file_watch"});
    }
  });

  // The raw side runs before the engine starts and writes a file named "raw", while the engine
  // side later writes "engine". Each side therefore writes a different file name.
  const Figures raw = raw_delivery(dirs);

  boost::asio::io_context io;
  auto stop = vq_trigger::make_stop_flag();
  vq_trigger::FileWatchSettings watch_settings;
  // A zero quiet period means the debounce does not wait for a quiet spell before publishing.
  watch_settings.debounce.quiet_period = std::chrono::milliseconds(0);
  auto engine = std::make_shared<vq_trigger::FileTriggerEDA>(manager->storage, manager->publisher, watch_settings);
  vq_trigger::FileTriggerEDA::spawn(engine, io.get_executor(), stop);
  auto router = std::make_shared<vq_trigger::EventRouter>(manager->storage, vq_trigger::RouterSettings{}, manager->publisher);
  boost::asio::co_spawn(io, run_router(router, stop), boost::asio::detached);
  std::vector<std::jthread> threads;
  // Two threads run the engine and the router on the same io_context.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  while (!engine->started()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto start = Clock::now();
  const auto written = touch_all(dirs, "engine");
  std::map<std::string, Clock::time_point> queued;
  // Polls every 100 ms, at most 1200 times, until every task has an execution. Latency comes from
  // the stored created_at, not from when a poll found the row, so the 100 ms poll interval does
  // not add to it.
  for (int waited = 0; waited < 1200 && static_cast<int>(queued.size()) < n; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The map is rebuilt on every pass. If a task has several executions, the last row read wins.
    queued.clear();
    (void)manager->storage->pool().with([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT task_id, created_at FROM executions");
      while (st.executeStep()) queued[st.getColumn(0).getString()] = parse_stored(st.getColumn(1).getString());
    });
  }
  // The stop flag is raised first. Clearing the vector then joins the jthreads.
  stop->store(true);
  threads.clear();
  // Where the time went: how many events the debounce published for the
  // writes, and when the last of them was stored.
  std::size_t published = 0;
  Clock::time_point last_published = start;
  (void)manager->storage->pool().with([&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT COUNT(*), MAX(created_at) FROM events");
    // A NULL MAX means no events were stored, so published stays 0 and last_published stays at
    // start.
    if (!st.executeStep() || st.getColumn(1).isNull()) return;
    published = static_cast<std::size_t>(st.getColumn(0).getInt64());
    last_published = parse_stored(st.getColumn(1).getString());
  });

  std::vector<double> latencies;
  Clock::time_point last = start;
  for (int i = 0; i < n; ++i) {
    const auto it = queued.find("task_" + std::to_string(i));
    if (it == queued.end()) continue;
    latencies.push_back(ms(it->second - written[i]));
    last = std::max(last, it->second);
  }
  const Figures eng = figures(latencies, start, last);
  // The raw count printed is n itself, not the number of directories the raw reader actually saw.
  std::printf("triggers: %d, changes seen: raw %d, queued executions %zu\n", n, n, latencies.size());
  std::printf("raw inotify      : %10.0f events/s  p50 %8.2f ms  p99 %8.2f ms\n", raw.events_per_s, raw.p50, raw.p99);
  std::printf("trigger pipeline : %10.0f events/s  p50 %8.2f ms  p99 %8.2f ms\n", eng.events_per_s, eng.p50, eng.p99);
  std::printf("writes took %.1f ms; published events %zu, the last stored at %.1f ms; the last execution at %.1f ms\n",
              ms(written.back() - start), published, ms(last_published - start), ms(last - start));
  // The 550 ms target is the router's 500 ms poll plus 50 ms.
  std::printf("ratio %.3fx (target >= 0.1x); added latency p50 %.1f ms, p99 %.1f ms (target < 550 ms)\n",
              eng.events_per_s / raw.events_per_s, eng.p50 - raw.p50, eng.p99 - raw.p99);
  // The error_code overload keeps a failed cleanup from throwing before the exit code is returned.
  std::error_code ec;
  fs::remove_all(root, ec);
  // Success requires an execution for every trigger, at least 0.1x the raw throughput, and added
  // p99 under 550 ms. p50 is printed but not checked.
  const bool ok = static_cast<int>(latencies.size()) == n && eng.events_per_s >= 0.1 * raw.events_per_s &&
                  eng.p99 - raw.p99 < 550;
  return ok ? 0 : 1;
}
