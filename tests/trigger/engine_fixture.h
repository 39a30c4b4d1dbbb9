/*
 * Wraps one trigger manager over a database file in a temporary folder and lets tests run work
 * against its storage. reopen drops the current manager before creating another on the same file,
 * as a restart would. The with helper runs a callable on a Store inside the pool and turns a pool
 * error into an exception. It returns the callable's result unless that result is void. The add
 * and scalar helpers are all built on with.
 */
#pragma once
// A trigger database in a temporary folder with helpers to add tasks, rules
// and schedule triggers and to read executions back.
#include "infra/json/json.h"
#include "trigger/event_publisher.h"
#include "trigger/manager.h"

#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vq_test {

using vq_infra::json::Json;

struct EngineDb {
  // Declared before manager, so the manager is destroyed before the folder is removed.
  TempDir dir;
  std::shared_ptr<vq_trigger::TriggerManager> manager;

  EngineDb() { reopen(); }

  // Opens the database again as a restarted server does.
  void reopen() {
    // Releasing the old manager first means two managers never hold the file at once.
    manager.reset();
    vq_trigger::TriggerSettings settings;
    settings.db_path = (dir.path() / "trigger.db").string();
    auto m = vq_trigger::TriggerManager::create(settings);
    if (!m) throw std::runtime_error(m.error());
    manager = *m;
  }

  template <class F>
  auto with(F work) {
    auto out = manager->storage->pool().with([&](SQLite::Database& db) {
      vq_trigger::storage::Store store(db);
      return work(store);
    });
    if (!out) throw std::runtime_error(out.error().message);
    // The if constexpr lets the same helper serve callables that return nothing.
    if constexpr (!std::is_void_v<typename decltype(out)::value_type>) return *out;
  }

  void add_task(const std::string& id, const Json& action_config, const std::string& name = "Task") {
    with([&](auto& s) { s.create_task(id, name, "agent_sse", action_config, true, 10); });
  }
  void add_rule(const std::string& id, const std::string& topic, const std::string& task, std::int64_t priority = 10,
                bool active = true) {
    with([&](auto& s) {
      s.create_rule({.id = id, .event_topic = topic, .task_id = task, .rule_type = "schedule", .active = active,
                     .priority = priority});
    });
  }
  std::string scalar(const std::string& sql) {
    return with([&](auto& s) {
      SQLite::Statement st(s.db(), sql);
      // No row and a null first column both come back as the text "NULL", so callers can always
      // compare strings.
      if (!st.executeStep() || st.getColumn(0).isNull()) return std::string("NULL");
      return st.getColumn(0).getString();
    });
  }
};

}  // namespace vq_test
