// The trigger store's two hot paths against their bare SQL:
//   - publishing one event through the pool (what every accepted webhook adds
//     to the HTTP work), the reference for bench/triggers.sh's wrk run;
//   - the run listing handler on 100,000 executions against the same SELECT
//     stepped without building any JSON.
// TRIGGER_BENCH_DB names the database file (default: a fresh temporary one).
#include "trigger/api/handlers.h"
#include "trigger/manager.h"

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>

namespace {

// Spawns the task on a fresh io_context, runs the context until the task is done, and returns its
// value; future.get() rethrows anything the coroutine threw.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

// Built once, on first use, and shared by every benchmark. The path comes from TRIGGER_BENCH_DB or
// is a per-process temporary file. Seeding is skipped when the table already holds 100,000 or more
// executions, so a reused database keeps its rows.
std::shared_ptr<vq_trigger::TriggerManager> manager() {
  static auto m = [] {
    vq_trigger::TriggerSettings s;
    if (const char* path = std::getenv("TRIGGER_BENCH_DB")) {
      s.db_path = path;
    } else {
      s.db_path = (std::filesystem::temp_directory_path() / ("vq-trigger-bench-" + std::to_string(::getpid()) + ".db")).string();
    }
    auto created = vq_trigger::TriggerManager::create(s);
    if (!created) throw std::runtime_error(created.error());
    (*created)->storage->pool().with([](SQLite::Database& db) {
      if (db.execAndGet("SELECT COUNT(*) FROM executions").getInt64() >= 100000) return;
      // All 100,000 inserts go in one transaction rather than one commit per row.
      db.exec("BEGIN");
      SQLite::Statement st(db,
                           "INSERT INTO executions (id, task_id, event_id, status, execution_data, result, "
                           "prompt_tokens, cost, created_at, updated_at) VALUES (?, 'task_b', ?, 'completed', "
                           "'{\"action\":\"agent_sse\"}', '{\"answer\":\"ok\"}', 12, 0.25, ?, ?)");
      // Each row's id, event id and created_at come from n: for i = 0, n is "1000000", giving
      // exec_1000000 and a fraction of .000000; for i = 99999, n is "1099999", giving .099999. The
      // leading 1 keeps n at seven digits, so created_at rises strictly with i.
      for (int i = 0; i < 100000; ++i) {
        const std::string n = std::to_string(1000000 + i);
        st.bind(1, "exec_" + n);
        st.bind(2, "evt_" + n);
        st.bind(3, "2026-01-01T00:00:00." + n.substr(1) + "+00:00");
        st.bind(4, "2026-01-01T00:00:01.000000+00:00");
        st.exec();
        // Resets the statement so it can be bound and run again for the next row.
        st.reset();
      }
      db.exec("COMMIT");
      // Both listings then read the table itself, not 100,000 rows through the WAL.
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    return *created;
  }();
  return m;
}

void BM_PublishThroughPool(benchmark::State& state) {
  auto m = manager();
  const vq_infra::json::Json payload = {{"source", "webhook"}, {"data", {{"ref", "main"}}}};
  for (auto _ : state) {
    // Each iteration runs one publish to completion on its own io_context; DoNotOptimize keeps the
    // returned id.
    auto id = run(m->publisher->publish("webhook.bt.trig", payload, "trig_x"));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_PublishThroughPool)->UseRealTime();

void BM_ListRunsHandler(benchmark::State& state) {
  auto m = manager();
  for (auto _ : state) {
    // Serializing the body happens inside the loop, so the handler's time includes building the
    // JSON text.
    auto answer = run(vq_trigger::api::list_runs(*m, {}));
    benchmark::DoNotOptimize(vq_infra::json::to_string(answer.body));
  }
}
BENCHMARK(BM_ListRunsHandler)->UseRealTime();

// Steps the same join for the 50 newest executions by created_at with no JSON built. The 17
// columns read match the select list, and summing getBytes touches every value so the rows are
// really read.
void BM_ListRunsBareQuery(benchmark::State& state) {
  auto m = manager();
  for (auto _ : state) {
    auto rows = m->storage->pool().with([](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT ex.id, ex.task_id, ex.event_id, ex.status, ex.execution_data, ex.result, "
                           "ex.error_msg, ex.prompt_tokens, ex.completion_tokens, ex.total_tokens, ex.cached_tokens, "
                           "ex.cache_creation_tokens, ex.max_input_tokens, ex.cost, ex.created_at, ex.updated_at, "
                           "COALESCE(e.trigger_id, '') FROM executions ex LEFT JOIN events e ON ex.event_id = e.id "
                           "ORDER BY ex.created_at DESC LIMIT 50 OFFSET 0");
      std::size_t bytes = 0;
      while (st.executeStep())
        for (int c = 0; c < 17; ++c) bytes += st.getColumn(c).getBytes();
      return bytes;
    });
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListRunsBareQuery)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
