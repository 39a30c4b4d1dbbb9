// Changing and removing one trigger of a scheduled task.
#include "trigger/api/common.h"
#include "trigger/api/task_rows.h"
#include "trigger/ids.h"
#include "trigger/schedule_utils.h"

#include <SQLiteCpp/Statement.h>

namespace vq_trigger::api {

namespace {

using storage::Store;
using vq_infra::sqlite::immediate_transaction;



using Step = std::expected<void, Answer>;

// Only a body of the stored kind is accepted. The trigger's config is then rewritten for that
// kind, and a schedule also gets a new next time and zone column.
Step update_schedule_kind(Store& store, const TriggerSettings& settings, const Json& task, const Json& trigger,
                          const TriggerConfig& c) {
  const std::string tid = text_of(trigger, "trigger_id");
  const std::string stored_type = text_of(trigger, "type");
  const std::string body_type(vq_infra::json::variant_name(c.kind));
  // A body of another kind would leave a trigger whose config its engine cannot read.
  if (stored_type != body_type)
    return std::unexpected(error_answer(400, "Trigger " + tid + " is a " + stored_type + " trigger, not " + body_type));
  switch (c.kind) {
    case TriggerKind::Schedule: {
      // Without a zone in the body the trigger keeps the one it has.
      Json zone = c.timezone ? Json(*c.timezone) : trigger["config"].value("timezone", Json(nullptr));
      std::optional<std::string> zone_text = zone.is_string() ? std::optional(zone.get<std::string>()) : std::nullopt;
      auto next = schedule_utils::compute_next_run(c.schedule_type, c.schedule_value, true, zone_text);
      // A schedule with no next run is refused before anything is written.
      if (!next)
        return std::unexpected(error_answer(400, "schedule has no next run: " + c.schedule_type + " " + c.schedule_value));
      store.update_schedule_trigger_config(tid, schedule_config(c, zone));
      // The next time is written whatever the trigger's status is. With no zone text the timezone
      // column gets "UTC", even though the config keeps null.
      SQLite::Statement st(store.db(), "UPDATE schedule_triggers SET next_scheduled_time = ?, timezone = ? WHERE id = ?");
      st.bind(1, *next);
      st.bind(2, zone_text.value_or("UTC"));
      st.bind(3, tid);
      st.exec();
      return {};
    }
    case TriggerKind::FileWatch: {
      // The watch paths resolve against the task's project when it has a text id, and without one
      // otherwise.
      auto project = task.value("coding_project_id", Json(nullptr));
      auto resolved = schedule_utils::resolve_watch_paths(
          c.paths, project.is_string() ? std::optional(project.get<std::string>()) : std::nullopt,
          settings.workspace_base);
      // Unlike creation, a path that cannot be resolved here gives 400.
      if (!resolved) return std::unexpected(error_answer(400, resolved.error()));
      // null leaves task_id out of the rewritten config.
      store.update_schedule_trigger_config(tid, file_watch_config(c, *resolved, nullptr));
      return {};
    }
    case TriggerKind::Event:
      store.update_schedule_trigger_config(tid, event_config(c));
      return {};
    // update_trigger sends webhook bodies to update_webhook first, so this case only ends the
    // switch.
    case TriggerKind::Webhook:
      break;
  }
  return {};
}

// The trigger must belong to the task. With no secret in the body nothing changes, an empty one is
// refused, and otherwise the stored secret is replaced.
Step update_webhook(Store& store, const std::string& id, const std::string& tid, const TriggerConfig& c) {
  auto trigger = store.get_webhook_trigger(tid);
  if (!trigger || text_of(*trigger, "orvik_task_id") != id)
    return std::unexpected(error_answer(404, "Webhook trigger not found"));
  // Leaving out the secret keeps it; an empty one would accept any caller.
  if (!c.secret) return {};
  if (c.secret->empty()) return std::unexpected(error_answer(400, "webhook secret must not be empty"));
  store.update_webhook_trigger_secret(tid, c.secret);
  return {};
}

}  // namespace

// settings is captured by reference, so `m` must outlive the store work.
asio::awaitable<Answer> update_trigger(const TriggerManager& m, std::string id, std::string tid, TriggerConfig c) {
  const TriggerSettings& settings = m.settings;
  auto work = [&settings, id = std::move(id), tid = std::move(tid),
                                    c = std::move(c)](Store& store) -> Answer {
    // The checks and writes share one immediate transaction; an error Step returns before any
    // later write.
    auto changed = immediate_transaction(store.db(), [&]() -> Step {
      auto task = store.get_orvik_task(id);
      if (!task || text_of(*task, "status") == "deleted")
        return std::unexpected(error_answer(404, "OrvikTask not found"));
      // The body's kind picks the table, so a webhook id sent with a schedule body gives "Trigger
      // not found".
      if (c.kind == TriggerKind::Webhook) return update_webhook(store, id, tid, c);
      auto trigger = store.get_schedule_trigger(tid);
      if (!trigger || text_of(*trigger, "orvik_task_id") != id)
        return std::unexpected(error_answer(404, "Trigger not found"));
      return update_schedule_kind(store, settings, *task, *trigger, c);
    });
    if (!changed) return changed.error();
    // The task is read again after the transaction. If it is now deleted, the response builder
    // gives nothing and the answer is 404.
    auto task = store.get_orvik_task(id);
    if (!task) return error_answer(500, "Failed to fetch updated task");
    auto response = build_orvik_task_response(store, *task);
    if (!response) return error_answer(404, "Not found");
    return {200, std::move(*response)};
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> delete_trigger(const TriggerManager& m, std::string id, std::string tid) {
  auto work = [id = std::move(id), tid = std::move(tid)](Store& store) -> Answer {
    auto removed = immediate_transaction(store.db(), [&]() -> Step {
      auto task = store.get_orvik_task(id);
      if (!task || text_of(*task, "status") == "deleted") return std::unexpected(error_answer(404, "Not found"));
      // The schedule table is searched first, then the webhook table. A trigger of another task
      // falls through to the 404.
      if (auto t = store.get_schedule_trigger(tid); t && text_of(*t, "orvik_task_id") == id) {
        // Rules are removed, and the trigger row is kept with the status "deleted".
        store.delete_rules_by_trigger(tid);
        store.update_schedule_trigger_status(tid, "deleted");
        return {};
      }
      if (auto t = store.get_webhook_trigger(tid); t && text_of(*t, "orvik_task_id") == id) {
        store.delete_rules_by_trigger(tid);
        store.update_webhook_trigger_status(tid, "deleted");
        return {};
      }
      return std::unexpected(error_answer(404, "Trigger not found in OrvikTask"));
    });
    if (!removed) return removed.error();
    Json body = Json::object();
    body["trigger_id"] = tid;
    body["status"] = "deleted";
    return {200, std::move(body)};
  };
  co_return co_await with_store(m, std::move(work));
}

}  // namespace vq_trigger::api
