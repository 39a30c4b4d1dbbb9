/*
 * Writes one trigger of a scheduled task and the rule that routes its events, and builds the
 * config JSON stored for each trigger kind. create_trigger checks the values its kind needs,
 * writes a schedule-table row (schedule, event or file watch) or a webhook row, then one rule on
 * that trigger's topic, all on the caller's connection. The schedule_config, file_watch_config and
 * event_config builders are also used when a trigger is edited. first_chars and first_bytes cut
 * UTF-8 text only at character boundaries, and apply_default_model fills in a model preference the
 * agent config lacks.
 */
#include "trigger/api/task_rows.h"

#include "trigger/ids.h"
#include "trigger/schedule_utils.h"

namespace vq_trigger::api {

namespace {

// An absent list gives null, while a present empty list gives [].
Json optional_list(const std::optional<std::vector<std::string>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Each step passes a lead byte and its continuation bytes, so "héllo" with n = 2 stops after the
// two bytes of "é" and gives "hé". n = 0 gives "".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string first_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
  return std::string(text.substr(0, n));
}

// Does nothing without a default model or when agent_config is not an object. An additionalParams
// that is not an object, or one that already has a model, is left unchanged.
void apply_default_model(Json& agent_config, const OptText& default_model) {
  if (!default_model || !agent_config.is_object()) return;
  if (!agent_config.contains("additionalParams")) agent_config["additionalParams"] = Json::object();
  Json& params = agent_config["additionalParams"];
  if (params.is_object() && !params.contains("preferred_llm_model")) params["preferred_llm_model"] = *default_model;
}

Json schedule_config(const TriggerConfig& c, const Json& timezone) {
  Json config = Json::object();
  config["schedule_type"] = c.schedule_type;
  config["schedule_value"] = c.schedule_value;
  // The timezone is stored as given, null included.
  config["timezone"] = timezone;
  return config;
}

Json file_watch_config(const TriggerConfig& c, const std::vector<std::string>& resolved, const Json& task_id) {
  Json config = Json::object();
  config["schedule_type"] = "file_watch";
  config["paths"] = c.paths;
  config["resolved_paths"] = resolved;
  config["patterns"] = optional_list(c.patterns);
  config["ignore_patterns"] = optional_list(c.ignore_patterns);
  config["event_types"] = optional_list(c.event_types);
  config["recursive"] = c.recursive;
  // Passing null leaves the task_id key out entirely.
  if (!task_id.is_null()) config["task_id"] = task_id;
  return config;
}

Json event_config(const TriggerConfig& c) {
  Json config = Json::object();
  config["schedule_type"] = "event";
  config["event_topic"] = c.event_topic;
  // An absent filter is stored as null.
  config["event_filter"] = c.event_filter.value_or(nullptr);
  return config;
}

std::expected<std::string, Refusal> create_trigger(storage::Store& store, const TriggerSettings& settings,
                                                   const TriggerConfig& c, const std::string& orvik_task_id,
                                                   const std::string& task_id, const std::string& task_status,
                                                   const OptText& coding_project_id) {
  // The trigger is "active" only for an active task; any other task status gives "paused", and the
  // rule's active flag follows the same test.
  const bool active = task_status == "active";
  const std::string status = active ? "active" : "paused";
  const std::string trigger_id = generate_id("trig");
  std::string topic;
  switch (c.kind) {
    case TriggerKind::Schedule: {
      // A schedule that never yields a moment would sit in the table without firing.
      auto next = schedule_utils::compute_next_run(c.schedule_type, c.schedule_value, true, c.timezone);
      if (!next) return std::unexpected(Refusal{400, "schedule has no next run: " + c.schedule_type + " " + c.schedule_value});
      topic = "trigger." + trigger_id;
      store.create_schedule_trigger({.id = trigger_id, .name = "", .type = "schedule",
                                     .config = schedule_config(c, vq_infra::json::or_null(c.timezone)),
                                     .event_topic = topic, .status = status,
                                     .next_scheduled_time = active ? next : std::nullopt,
                                     .timezone = c.timezone, .orvik_task_id = orvik_task_id});
      break;
    }
    case TriggerKind::Webhook: {
      // An absent secret is allowed and leaves webhook calls unsigned; an empty one is refused.
      if (c.secret && c.secret->empty())
        return std::unexpected(Refusal{400, "webhook secret must not be empty"});
      // Topics by kind: "trigger.<tid>", "webhook.<task>.<tid>", the body's own topic for events,
      // and "file_watch.<task>.<tid>".
      topic = "webhook." + orvik_task_id + "." + trigger_id;
      store.create_webhook_trigger({.id = trigger_id, .token = webhook_token(), .secret = c.secret,
                                    .event_topic = topic, .task_id = task_id, .orvik_task_id = orvik_task_id,
                                    .status = status});
      break;
    }
    case TriggerKind::Event: {
      topic = c.event_topic;
      store.create_schedule_trigger({.id = trigger_id, .name = "", .type = "event", .config = event_config(c),
                                     .event_topic = topic, .status = status, .next_scheduled_time = std::nullopt,
                                     .timezone = std::nullopt, .orvik_task_id = orvik_task_id});
      break;
    }
    case TriggerKind::FileWatch: {
      auto resolved = schedule_utils::resolve_watch_paths(c.paths, coding_project_id, settings.workspace_base);
      // A path that cannot be resolved refuses the request with 500 here.
      if (!resolved) return std::unexpected(Refusal{500, resolved.error()});
      topic = "file_watch." + orvik_task_id + "." + trigger_id;
      store.create_schedule_trigger({.id = trigger_id, .name = "", .type = "file_watch",
                                     .config = file_watch_config(c, *resolved, task_id), .event_topic = topic,
                                     .status = status, .next_scheduled_time = std::nullopt,
                                     .timezone = std::nullopt, .orvik_task_id = orvik_task_id});
      break;
    }
  }
  // Every refusal returns before any write, so a rule is only written after its trigger. The rule
  // type is the kind's variant name.
  store.create_rule({.id = generate_id("rule"), .event_topic = topic, .task_id = task_id,
                     .orvik_task_id = orvik_task_id, .trigger_id = trigger_id,
                     .rule_type = std::string(vq_infra::json::variant_name(c.kind)), .active = active,
                     .priority = 10});
  return trigger_id;
}

}  // namespace vq_trigger::api
