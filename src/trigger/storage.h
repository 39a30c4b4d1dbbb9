#pragma once
// The trigger store: every query of the task API over one pooled
// connection. Rows come back as ordered JSON objects read by key (NULL
// columns as null). The methods run synchronously on the connection they are
// given, so a caller can put several of them into one transaction; run them
// through TriggerStorage::run, which moves the work to the blocking pool.
#include "infra/async/notifier.h"
#include "infra/json/json.h"
#include "infra/sqlite/pool.h"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_trigger::storage {

using vq_infra::json::Json;
using OptText = std::optional<std::string>;

struct OrvikTaskList {
  std::vector<Json> tasks;
  std::int64_t total = 0;
};

struct OrvikTaskFilter {
  OptText status, coding_project_id, user_id, task_type;
  std::int64_t limit = 100, offset = 0;
};

struct OrvikTaskChange {
  OptText name, status, task_type, coding_project_id, user_id;
};

struct NewScheduleTrigger {
  std::string id, name, type;
  Json config;
  std::string event_topic, status;
  OptText next_scheduled_time, timezone, orvik_task_id;
};

struct NewWebhookTrigger {
  std::string id, token;
  OptText secret;
  std::string event_topic, task_id;
  OptText orvik_task_id;
  std::string status;
};

struct NewRule {
  std::string id, event_topic, task_id;
  OptText orvik_task_id, trigger_id;
  std::string rule_type;
  bool active = true;
  std::int64_t priority = 10;
};

class Store {
 public:
  explicit Store(SQLite::Database& db) : db_(db) {}
  SQLite::Database& db() { return db_; }

  // Orvik tasks
  std::optional<Json> get_orvik_task(const std::string& id);
  void create_orvik_task(const std::string& id, const std::string& name, const std::string& task_id,
                         const std::string& status, const std::string& task_type, const OptText& coding_project_id,
                         const OptText& user_id);
  OrvikTaskList list_orvik_tasks(const OrvikTaskFilter& filter);
  bool update_orvik_task(const std::string& id, const OrvikTaskChange& change);
  bool soft_delete_orvik_task(const std::string& id);

  // Task rows
  void create_task(const std::string& id, const std::string& name, const std::string& action_type,
                   const Json& action_config, bool is_active, std::int64_t priority);
  std::optional<Json> get_task(const std::string& id);
  void update_task_action_config(const std::string& id, const Json& action_config);
  void delete_task(const std::string& id);

  // Schedule, file-watch and event triggers
  void create_schedule_trigger(const NewScheduleTrigger& t);
  std::optional<Json> get_schedule_trigger(const std::string& id);
  std::vector<Json> list_schedule_triggers_by_orvik_task(const std::string& orvik_task_id);
  bool update_schedule_trigger_status(const std::string& id, const std::string& status);
  bool update_schedule_trigger_config(const std::string& id, const Json& config);
  void set_next_scheduled_time(const std::string& id, const OptText& next);
  void soft_delete_schedule_triggers_by_orvik_task(const std::string& orvik_task_id);
  std::vector<Json> list_active_schedule_triggers(const OptText& kind);
  std::vector<Json> list_schedule_triggers_changed_since(const std::string& since);

  // Webhook triggers (deleted rows are never found)
  void create_webhook_trigger(const NewWebhookTrigger& t);
  std::optional<Json> find_webhook_trigger_by_token(const std::string& token);
  std::optional<Json> get_webhook_trigger(const std::string& id);
  std::vector<Json> list_webhook_triggers_by_orvik_task(const std::string& orvik_task_id);
  bool update_webhook_trigger_status(const std::string& id, const std::string& status);
  void update_webhook_trigger_secret(const std::string& id, const OptText& secret);
  void soft_delete_webhook_triggers_by_orvik_task(const std::string& orvik_task_id);

  // Rules
  void create_rule(const NewRule& rule);
  void delete_rules_by_trigger(const std::string& trigger_id);
  void delete_rules_by_orvik_task(const std::string& orvik_task_id);
  void set_rules_active_by_orvik_task(const std::string& orvik_task_id, bool active);
  std::optional<std::string> find_manual_rule(const std::string& topic, bool active_only);
  void activate_rule(const std::string& id);
  bool has_rule_for_trigger(const std::string& trigger_id);

  // Events and runs
  void insert_event(const std::string& id, const std::string& topic, const Json& payload,
                    const std::string& trigger_id);
  // Whether any event was ever published for the trigger (events are kept).
  bool has_event_for_trigger(const std::string& trigger_id);
  std::vector<Json> list_executions(const OptText& trigger_id, const OptText& task_id, std::int64_t limit,
                                    std::int64_t offset);
  std::int64_t count_executions(const std::string& task_id);

  // The engine's loops
  std::vector<Json> poll_pending_events(std::int64_t limit);  // oldest first
  void set_event_status(const std::string& id, const char* status);  // 'processed' or 'ignored'
  std::vector<Json> active_rules_for_topic(const std::string& topic);  // highest priority first
  std::int64_t count_unfinished_executions(const std::string& task_id);
  void insert_execution(const std::string& id, const std::string& task_id, const std::string& event_id,
                        const std::string& execution_data);
  std::vector<Json> poll_queued_executions(std::int64_t limit);  // oldest first
  bool claim_execution(const std::string& id, const std::string& worker_id);
  void complete_execution(const std::string& id, const std::string& result, const Json& usage);
  bool fail_execution(const std::string& id, const std::string& message);
  // Fails every "running" row whose last write is older than its run's
  // timeout ("params.timeout", 300 s when absent) plus 60 s; gives how many.
  int fail_overdue_executions(std::chrono::system_clock::time_point now);
  std::int64_t count(const char* sql);

 private:
  SQLite::Database& db_;
};

// One row of each table as the ordered object callers read by key.
Json orvik_task_from_row(SQLite::Statement& st);
Json schedule_trigger_from_row(SQLite::Statement& st);
Json webhook_trigger_from_row(SQLite::Statement& st);

// The shared handle of the trigger database's pool.
class TriggerStorage {
 public:
  explicit TriggerStorage(vq_infra::sqlite::Pool pool) : pool_(std::move(pool)) {}

  // Runs `work(Store&)` on one connection on the blocking pool.
  template <class F>
  auto run(F work) {
    return pool_.run([work = std::move(work)](SQLite::Database& db) mutable {
      Store store(db);
      return work(store);
    });
  }
  // The same for the engine's busy writers (publications, routing): they
  // take turns here rather than in SQLite's busy wait, whose growing sleeps
  // leave the one that lost the lock idle long after it was free again.
  template <class F>
  auto run_in_turn(F work)
      -> boost::asio::awaitable<vq_infra::sqlite::detail::result_t<std::invoke_result_t<F&, Store&>>> {
    co_await turns_->lock();
    struct Release {
      vq_infra::async::AsyncMutex& turns;
      ~Release() { turns.unlock(); }
    } release{*turns_};
    co_return co_await run(std::move(work));
  }

  vq_infra::sqlite::Pool& pool() { return pool_; }

 private:
  vq_infra::sqlite::Pool pool_;
  std::shared_ptr<vq_infra::async::AsyncMutex> turns_ = std::make_shared<vq_infra::async::AsyncMutex>();
};

}  // namespace vq_trigger::storage
