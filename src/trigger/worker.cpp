/*
 * Runs the poll, claim and execute loop for queued trigger executions. run repeats poll_once until
 * the stop flag is set, and pauses for the poll interval only after an error or an empty fetch.
 * poll_once sometimes fails overdue runs first, then fetches up to batch_size queued rows, claims
 * each one by id for this worker and spawns a detached task for every row it wins. That task calls
 * execute, which dispatches on the row's action, runs the agent and records the outcome through
 * final_write's bounded retries; if execute still returns an error, the detached wrapper makes one
 * more fail_execution attempt.
 */
#include "trigger/worker.h"

#include "infra/log/log.h"
#include "trigger/agent_run.h"
#include "trigger/ids.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::worker";
using storage::Json;

// Returns fallback when the value is not an object, the key is absent or the member is not a
// string, so a row without an id yields an empty id rather than throwing.
std::string text_of(const Json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Takes shared_ptrs to the worker and the storage so both outlive the poll that spawned this task.
// A failure is written with a single storage call, without final_write's retries, and the result
// of that call is not checked.
boost::asio::awaitable<void> execute_detached(std::shared_ptr<Worker> worker, Json record,
                                              std::shared_ptr<storage::TriggerStorage> storage) {
  const std::string id = text_of(record, "id");
  auto done = co_await worker->execute(std::move(record));
  if (done) co_return;
  VQ_ERROR(kTarget, "Worker execution {} failed: {}", id, done.error());
  auto fail = [id, message = done.error()](storage::Store& store) { store.fail_execution(id, message); };
  co_await storage->run(std::move(fail));
}

}  // namespace

std::string new_worker_id() { return "worker_" + uuid_hex().substr(0, 8); }

Worker::Worker(std::shared_ptr<storage::TriggerStorage> storage, WorkerSettings settings, std::string worker_id)
    : storage_(std::move(storage)), settings_(settings), worker_id_(std::move(worker_id)) {}

boost::asio::awaitable<void> Worker::run(StopFlag stop) {
  VQ_INFO(kTarget, "Worker {} started", worker_id_);
  // A poll that fetched rows loops straight back without a pause, so a backlog drains at full
  // speed; only errors and empty polls wait.
  while (!stopped(stop)) {
    auto fetched = co_await poll_once();
    if (!fetched) {
      VQ_ERROR(kTarget, "Worker poll error: {}", fetched.error());
      co_await pause_for(settings_.poll_interval);
    } else if (*fetched == 0) {
      co_await pause_for(settings_.poll_interval);
    }
  }
  VQ_INFO(kTarget, "Worker {} stopped", worker_id_);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> Worker::poll_once() {
  // polls_ is bumped only when the check is enabled, so with the default of 20 the reap runs on
  // polls 0, 20, 40 and so on. A setting of 0 turns the check off.
  if (settings_.overdue_check_every > 0 && polls_++ % settings_.overdue_check_every == 0) {
    auto reap = [](storage::Store& store) { return store.fail_overdue_executions(std::chrono::system_clock::now()); };
    auto reaped = co_await storage_->run(std::move(reap));
    // An error from the reap is dropped here, and the poll goes on regardless.
    if (reaped && *reaped > 0) VQ_WARN(kTarget, "Worker: failed {} execution(s) running past their limit", *reaped);
  }
  auto poll = [limit = settings_.batch_size](storage::Store& store) { return store.poll_queued_executions(limit); };
  auto rows = co_await storage_->run(std::move(poll));
  if (!rows) co_return std::unexpected(rows.error().message);
  auto ex = co_await boost::asio::this_coro::executor;
  // Rows are claimed one at a time. A false claim means another claimer took the row, and the row
  // is skipped. A storage error ends the batch early, but tasks already spawned keep running.
  for (Json& record : *rows) {
    const std::string id = text_of(record, "id");
    auto claim = [id, worker = worker_id_](storage::Store& store) { return store.claim_execution(id, worker); };
    auto claimed = co_await storage_->run(std::move(claim));
    if (!claimed) co_return std::unexpected(claimed.error().message);
    if (!*claimed) continue;
    boost::asio::co_spawn(ex, execute_detached(shared_from_this(), std::move(record), storage_),
                          boost::asio::detached);
  }
  // The count includes rows lost to other claimers, so a batch in which none were won still counts
  // as non-empty and run polls again without pausing.
  co_return rows->size();
}

boost::asio::awaitable<std::expected<void, std::string>> Worker::final_write(
    std::function<void(storage::Store&)> write) {
  // A run's outcome is written at most three times before the error goes up:
  // a busy or briefly failing database must not leave the row "running".
  std::expected<void, vq_infra::sqlite::Error> done;
  // With a 500 ms pause the waits before attempts one to three are 0, 500 and 1000 ms. The functor
  // is copied on each attempt because run consumes its argument.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) co_await pause_for(settings_.write_retry_pause * attempt);
    auto work = write;
    done = co_await storage_->run(std::move(work));
    if (done) co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(done.error().message);
}

boost::asio::awaitable<std::expected<void, std::string>> Worker::execute(Json record) {
  const std::string id = text_of(record, "id");
  // A missing or non-object execution_data or params falls back to an empty object, and a missing
  // action defaults to agent_sse, so a bare row runs the agent with no parameters.
  const Json data = record.contains("execution_data") && record["execution_data"].is_object()
                        ? record["execution_data"]
                        : Json::object();
  const std::string action = text_of(data, "action", "agent_sse");
  const Json params = data.contains("params") && data["params"].is_object() ? data["params"] : Json::object();
  VQ_INFO(kTarget, "Worker {} executing exec={} action={}", worker_id_, id, action);

  if (action != "agent_sse") {
    VQ_WARN(kTarget, "Worker: unknown action '{}' for exec={}", action, id);
    std::function<void(storage::Store&)> fail = [id, message = "Unknown action: " + action](storage::Store& store) {
      store.fail_execution(id, message);
    };
    co_return co_await final_write(std::move(fail));
  }
  auto ran = co_await run_agent_sse(id, params);
  if (!ran) {
    VQ_ERROR(kTarget, "Worker: exec={} agent_sse error: {}", id, ran.error());
    std::function<void(storage::Store&)> fail = [id, message = ran.error()](storage::Store& store) {
      store.fail_execution(id, message);
    };
    co_return co_await final_write(std::move(fail));
  }
  Json result = Json::object();
  // The answer is stored under "result" as JSON text, and the usage is passed to
  // complete_execution alongside it.
  result["result"] = vq_infra::json::or_null(ran->answer);
  std::function<void(storage::Store&)> complete = [id, text = vq_infra::json::to_string(result), usage = ran->usage](storage::Store& store) {
    store.complete_execution(id, text, usage);
  };
  auto written = co_await final_write(std::move(complete));
  if (written) VQ_INFO(kTarget, "Worker: exec={} completed", id);
  co_return written;
}

}  // namespace vq_trigger
