// Create, list, get, update and delete scheduled tasks, and add a trigger.
#include "infra/log/log.h"
#include "trigger/api/common.h"
#include "trigger/api/task_rows.h"
#include "trigger/ids.h"
#include "trigger/schedule_utils.h"

namespace vq_trigger::api {

namespace {

constexpr const char* kTarget = "vq_trigger::api::orvik_tasks";
using storage::Store;
using vq_infra::json::or_null;
using vq_infra::sqlite::immediate_transaction;




// The task of the path, or the 404 answer for a missing or deleted one.
std::expected<Json, Answer> live_task(Store& store, const std::string& id, const char* not_found = "Not found") {
  // A soft-deleted task answers 404 just like a missing one; callers can pass their own message.
  auto task = store.get_orvik_task(id);
  if (!task || text_of(*task, "status") == "deleted") return std::unexpected(error_answer(404, not_found));
  return std::move(*task);
}

// Re-reads the task after a write: a vanished row is a 500 with `missing`, a deleted one a 404.
Answer task_answer(Store& store, const std::string& id, unsigned status, const char* missing) {
  auto task = store.get_orvik_task(id);
  if (!task) return error_answer(500, missing);
  auto response = build_orvik_task_response(store, *task);
  if (!response) return error_answer(404, "Not found");
  return {status, std::move(*response)};
}

// No project id means nothing to check; check_project_id gives refusal text for an invalid one,
// answered as 400.
std::optional<Answer> refuse_project_id(const OptText& project_id) {
  if (!project_id) return std::nullopt;
  if (auto refused = schedule_utils::check_project_id(*project_id)) return error_answer(400, *refused);
  return std::nullopt;
}

// A missing or empty workspace is filled as workspace_base + "/" + project only when both are set;
// base "/ws" and project "p1" give "/ws/p1". A non-object agent_config passes through unchanged,
// without the default model. The agent type and callback fall back to the settings, then to
// "coding_agent" and null.
Json create_action_config(const TriggerSettings& settings, const OrvikTaskCreate& b) {
  Json agent_config = b.agent_config.value_or(Json::object());
  if (agent_config.is_object()) {
    auto workspace = agent_config.find("workspace");
    const bool unset = workspace == agent_config.end() || (workspace->is_string() && workspace->get<std::string>().empty());
    if (unset && b.coding_project_id && settings.workspace_base)
      agent_config["workspace"] = *settings.workspace_base + "/" + *b.coding_project_id;
    apply_default_model(agent_config, settings.default_model);
  }
  Json params = Json::object();
  params["message"] = b.message;
  params["agent_type"] = b.agent_type ? *b.agent_type : settings.agent_type.value_or("coding_agent");
  params["agent_config"] = std::move(agent_config);
  params["context"] = b.context.value_or(nullptr);
  params["callback_url"] = b.callback_url ? Json(*b.callback_url) : or_null(settings.callback_url);
  params["task_type"] = b.task_type;
  params["base_url"] = "";
  Json action = Json::object();
  action["action"] = "agent_sse";
  action["params"] = std::move(params);
  return action;
}

// One trigger inside the create's transaction: a refused or failed trigger is
// rolled back alone and skipped.
void create_trigger_or_skip(Store& store, const TriggerSettings& settings, const TriggerConfig& config,
                            const std::string& orvik_id, const std::string& task_id, const std::string& status,
                            const OptText& project) {
  // The savepoint nests inside the caller's immediate transaction, so ROLLBACK TO undoes only this
  // trigger's writes and the task and its other triggers stay.
  store.db().exec("SAVEPOINT new_trigger");
  std::string failure;
  try {
    // A refusal returned by create_trigger and an exception thrown by it are handled the same way:
    // rolled back, logged and skipped.
    auto created = create_trigger(store, settings, config, orvik_id, task_id, status, project);
    if (!created) failure = created.error().text;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    store.db().exec("ROLLBACK TO new_trigger");
    VQ_WARN(kTarget, "create_orvik_task: failed to create trigger: {}", failure);
  }
  // ROLLBACK TO leaves the savepoint open, so RELEASE runs on both paths to close it.
  store.db().exec("RELEASE new_trigger");
}

// Creates the project's heartbeat task unless one that is not deleted
// exists. The check and the writes share one transaction, so two listings at
// once create one task.
void ensure_heartbeat(Store& store, const TriggerSettings& settings, const std::string& project,
                      const OptText& user_id, const OptText& chat_id) {
  // The id is generated before the check and simply goes unused when a heartbeat already exists.
  const std::string orvik_id = generate_id("bt");
  const bool created = immediate_transaction(store.db(), [&] {
    auto existing = store.list_orvik_tasks(
        {.coding_project_id = project, .task_type = "heartbeat", .limit = 1, .offset = 0});
    // Any existing heartbeat for the project, by the store's count, stops the creation.
    if (existing.total > 0) return false;
    const std::string task_id = generate_id("task");
    // The name uses the project's first 8 bytes, e.g. "heartbeat_proj1234" for "proj12345678".
    const std::string name = "heartbeat_" + first_bytes(project, 8);
    Json agent_config = Json::object();
    agent_config["human_user_id"] = or_null(user_id);
    // Without a workspace base the workspace is the bare project id.
    agent_config["workspace"] = settings.workspace_base ? *settings.workspace_base + "/" + project : project;
    if (chat_id) agent_config["original_chat_id"] = *chat_id;
    apply_default_model(agent_config, settings.default_model);
    Json params = Json::object();
    params["message"] = "heartbeat";
    params["agent_type"] = settings.agent_type.value_or("coding_agent");
    params["agent_config"] = std::move(agent_config);
    params["callback_url"] = or_null(settings.callback_url);
    params["task_type"] = "heartbeat";
    Json action = Json::object();
    action["action"] = "agent_sse";
    action["params"] = std::move(params);
    store.create_task(task_id, name, "agent_sse", action, true, 10);
    // The task starts paused, its trigger runs every 30 minutes, and both rules start inactive
    // until the task is resumed.
    store.create_orvik_task(orvik_id, name, task_id, "paused", "heartbeat", project, user_id);
    const std::string trigger_id = generate_id("trig");
    Json config = Json::object();
    config["schedule_type"] = "interval";
    config["schedule_value"] = "30m";
    store.create_schedule_trigger({.id = trigger_id, .name = "", .type = "schedule", .config = config,
                                   .event_topic = "trigger." + trigger_id, .status = "paused",
                                   .next_scheduled_time = std::nullopt, .timezone = std::nullopt,
                                   .orvik_task_id = orvik_id});
    // Its rule follows the task's pause and resume like any other trigger's,
    // so resuming the heartbeat task makes its schedule run it.
    store.create_rule({.id = generate_id("rule"), .event_topic = "trigger." + trigger_id, .task_id = task_id,
                       .orvik_task_id = orvik_id, .trigger_id = trigger_id, .rule_type = "schedule",
                       .active = false, .priority = 10});
    // Unlike the manual rule made by create_orvik_task, this one starts inactive, matching the
    // paused task.
    store.create_rule({.id = generate_id("rule"), .event_topic = "manual." + orvik_id, .task_id = task_id,
                       .orvik_task_id = orvik_id, .trigger_id = std::nullopt, .rule_type = "manual",
                       .active = false, .priority = 10});
    return true;
  });
  // Logged only when this call created the task, not when one already existed.
  if (created) VQ_INFO(kTarget, "Lazy-created heartbeat OrvikTask {} for project {}", orvik_id, project);
}

// Writes the body's action settings into the task row's action_config.
void update_action_config(Store& store, const std::string& task_id, const OrvikTaskUpdate& b) {
  // Nothing is read or written unless at least one of the five action fields is set; a missing
  // task row is skipped silently.
  if (!b.message && !b.agent_type && !b.agent_config && !b.context && !b.callback_url) return;
  auto row = store.get_task(task_id);
  if (!row) return;
  Json action = (*row)["action_config"];
  // Writes go into "params" when the action has it, otherwise into the action itself; a non-object
  // target is left as it is but still written back.
  Json& target = action.is_object() && action.contains("params") ? action["params"] : action;
  if (target.is_object()) {
    if (b.message) target["message"] = *b.message;
    if (b.agent_type) target["agent_type"] = *b.agent_type;
    // Each field is replaced whole: a new agent_config replaces the stored one rather than merging
    // into it.
    if (b.agent_config) target["agent_config"] = *b.agent_config;
    if (b.context) target["context"] = *b.context;
    if (b.callback_url) target["callback_url"] = *b.callback_url;
  }
  store.update_task_action_config(task_id, action);
}

// Any status other than "active" pauses the triggers and deactivates the rules; schedule triggers
// are addressed by "trigger_id", webhook triggers by "id".
void set_task_triggers_status(Store& store, const std::string& id, const std::string& status) {
  const bool active = status == "active";
  const std::string trigger_status = active ? "active" : "paused";
  for (const auto& t : store.list_schedule_triggers_by_orvik_task(id))
    store.update_schedule_trigger_status(text_of(t, "trigger_id"), trigger_status);
  for (const auto& t : store.list_webhook_triggers_by_orvik_task(id))
    store.update_webhook_trigger_status(text_of(t, "id"), trigger_status);
  store.set_rules_active_by_orvik_task(id, active);
}

}  // namespace

Answer error_answer(unsigned status, std::string text) {
  Json body = Json::object();
  body["error"] = std::move(text);
  return {status, std::move(body)};
}

asio::awaitable<Answer> create_orvik_task(const TriggerManager& m, OrvikTaskCreate b) {
  // The project id is checked before any storage work, so a refusal opens no connection.
  if (auto refused = refuse_project_id(b.coding_project_id)) co_return *refused;
  const TriggerSettings& settings = m.settings;
  auto work = [&settings, b = std::move(b)](Store& store) -> Answer {
    const std::string orvik_id = generate_id("bt");
    const std::string task_id = generate_id("task");
    // Without a name, the first 50 characters of the message become one.
    const std::string name = b.name ? *b.name : first_chars(b.message, 50);
    const std::string status = b.status.value_or("active");
    try {
      // The task row, the task, its triggers and its active manual rule commit together; a throw
      // outside a trigger's savepoint rolls all of it back and answers 500.
      immediate_transaction(store.db(), [&] {
        store.create_task(task_id, name, "agent_sse", create_action_config(settings, b), true, 10);
        store.create_orvik_task(orvik_id, name, task_id, status, b.task_type, b.coding_project_id, b.user_id);
        for (const auto& trigger : b.triggers)
          create_trigger_or_skip(store, settings, trigger, orvik_id, task_id, status, b.coding_project_id);
        store.create_rule({.id = generate_id("rule"), .event_topic = "manual." + orvik_id, .task_id = task_id,
                           .orvik_task_id = orvik_id, .trigger_id = std::nullopt, .rule_type = "manual",
                           .active = true, .priority = 10});
      });
    } catch (const std::exception& e) {
      VQ_ERROR(kTarget, "create_orvik_task: failed to create orvik_task: {}", e.what());
      return error_answer(500, e.what());
    }
    // Re-read after the commit so the 201 body shows the stored task with whichever triggers
    // survived.
    auto task = store.get_orvik_task(orvik_id);
    if (!task) return error_answer(500, "Failed to fetch created task");
    auto response = build_orvik_task_response(store, *task);
    if (!response) return error_answer(500, "Unexpected deleted status");
    return {201, std::move(*response)};
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> list_orvik_tasks(const TriggerManager& m, OrvikTaskListQuery q) {
  if (auto refused = refuse_project_id(q.coding_project_id)) co_return *refused;
  const TriggerSettings& settings = m.settings;
  auto work = [&settings, q = std::move(q)](Store& store) -> Answer {
    // Listing with a project filter first makes sure that project has a heartbeat task; a failure
    // there is logged and the listing goes on.
    if (q.coding_project_id) {
      try {
        ensure_heartbeat(store, settings, *q.coding_project_id, q.user_id, q.original_chat_id);
      } catch (const std::exception& e) {
        VQ_WARN(kTarget, "ensure_heartbeat: failed to create task for project {}: {}", *q.coding_project_id, e.what());
      }
    }
    storage::OrvikTaskList list;
    try {
      list = store.list_orvik_tasks({.status = q.status, .coding_project_id = q.coding_project_id,
                                     .user_id = q.user_id, .task_type = q.task_type, .limit = q.limit,
                                     .offset = q.offset});
    } catch (const std::exception& e) {
      VQ_ERROR(kTarget, "list_orvik_tasks: {}", e.what());
      return error_answer(500, e.what());
    }
    Json tasks = Json::array();
    for (const auto& task : list.tasks)
      if (auto response = build_orvik_task_response(store, task)) tasks.push_back(std::move(*response));
    Json body = Json::object();
    body["total"] = list.total;
    body["orvik_tasks"] = std::move(tasks);
    return {200, std::move(body)};
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> get_orvik_task(const TriggerManager& m, std::string id) {
  auto work = [id = std::move(id)](Store& store) -> Answer {
    auto task = live_task(store, id);
    if (!task) return task.error();
    // live_task has already rejected a deleted task, so the response builder is expected to give a
    // value here.
    return {200, *build_orvik_task_response(store, *task)};
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> update_orvik_task(const TriggerManager& m, std::string id, OrvikTaskUpdate b) {
  if (auto refused = refuse_project_id(b.coding_project_id)) co_return *refused;
  auto work = [id = std::move(id), b = std::move(b)](Store& store) -> Answer {
    // The existence check, the field updates, the action config and the trigger statuses share one
    // transaction, so a 404 writes nothing.
    auto found = immediate_transaction(store.db(), [&]() -> std::expected<void, Answer> {
      auto task = live_task(store, id);
      if (!task) return std::unexpected(task.error());
      store.update_orvik_task(id, {.name = b.name, .status = b.status, .task_type = b.task_type,
                                   .coding_project_id = b.coding_project_id, .user_id = b.user_id});
      update_action_config(store, text_of(*task, "task_id"), b);
      // A status change carries over to every schedule and webhook trigger and rule of the task.
      if (b.status) set_task_triggers_status(store, id, *b.status);
      return {};
    });
    if (!found) return found.error();
    return task_answer(store, id, 200, "Failed to fetch updated task");
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> delete_orvik_task(const TriggerManager& m, std::string id) {
  auto work = [id = std::move(id)](Store& store) -> Answer {
    // The triggers and the task are soft-deleted while the rules and the task row are removed; a
    // second delete finds the task deleted and answers 404.
    auto done = immediate_transaction(store.db(), [&]() -> std::expected<void, Answer> {
      auto task = live_task(store, id);
      if (!task) return std::unexpected(task.error());
      store.soft_delete_schedule_triggers_by_orvik_task(id);
      store.soft_delete_webhook_triggers_by_orvik_task(id);
      store.delete_rules_by_orvik_task(id);
      store.delete_task(text_of(*task, "task_id"));
      store.soft_delete_orvik_task(id);
      return {};
    });
    if (!done) return done.error();
    Json body = Json::object();
    body["id"] = id;
    body["status"] = "deleted";
    return {200, std::move(body)};
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> add_trigger(const TriggerManager& m, std::string id, TriggerConfig config) {
  const TriggerSettings& settings = m.settings;
  auto work = [&settings, id = std::move(id), config = std::move(config)](Store& store) -> Answer {
    auto added = immediate_transaction(store.db(), [&]() -> std::expected<void, Answer> {
      auto task = live_task(store, id);
      if (!task) return std::unexpected(task.error());
      // The new trigger takes the task's current status, so a paused task gets a paused trigger.
      const std::string status = opt_text_of(*task, "status").value_or("active");
      auto created = create_trigger(store, settings, config, id, text_of(*task, "task_id"), status,
                                    opt_text_of(*task, "coding_project_id"));
      // Unlike creation, a refused trigger fails the whole request with the refusal's own status.
      if (!created) return std::unexpected(error_answer(created.error().status, created.error().text));
      return {};
    });
    if (!added) return added.error();
    return task_answer(store, id, 201, "Failed to fetch updated task");
  };
  co_return co_await with_store(m, std::move(work));
}

}  // namespace vq_trigger::api
