/*
 * Turns pending events into executions. run repeats route_batches until the stop flag is set. Each
 * route_batches call runs one transaction in the storage's turn, polling batches of pending events
 * and routing each through route_event: every active rule on the event's topic whose task exists
 * and has no unfinished execution gets a new execution. That execution's data comes from
 * build_execution_data, which renders the task's action_config with the event payload through
 * render_payload_template.
 */
#include "trigger/router.h"

#include "infra/log/log.h"
#include "trigger/ids.h"

#include <optional>
#include <vector>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::router";
using storage::Json;

std::string trimmed(std::string_view s) {
  // The six ASCII whitespace characters, tested without a locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The placeholders of a text in order: each whole match and its key path,
// as the pattern \{\{payload\.([^}]+)\}\} finds them.
std::vector<std::pair<std::string, std::string>> placeholders(std::string_view text) {
  static constexpr std::string_view kOpen = "{{payload.";
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t from = 0;
  while ((from = text.find(kOpen, from)) != std::string_view::npos) {
    const std::size_t key_begin = from + kOpen.size();
    const std::size_t key_end = text.find('}', key_begin);
    // The key must be non-empty and its first '}' must begin "}}": "{{payload.a}x}}" and
    // "{{payload.}}" are not placeholders.
    if (key_end != std::string_view::npos && key_end > key_begin && text.substr(key_end, 2) == "}}") {
      found.emplace_back(std::string(text.substr(from, key_end + 2 - from)),
                         std::string(text.substr(key_begin, key_end - key_begin)));
      from = key_end + 2;
    } else {
      // Stepping one character keeps an opening that begins inside the rejected text findable.
      ++from;
    }
  }
  return found;
}

// Walks the dotted path through objects: "user.name" on {"user":{"name":"Ann"}} gives "Ann". A
// missing key, a non-object along the way (arrays included) or a null yields "", and a number or
// object yields its JSON text, such as 3 giving "3".
std::string lookup(const Json& payload, const std::string& path) {
  const Json* at = &payload;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = path.find('.', begin);
    const std::string part = path.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
    if (!at->is_object()) return {};
    const auto it = at->find(part);
    if (it == at->end()) return {};
    at = &*it;
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  if (at->is_null()) return {};
  if (at->is_string()) return at->get<std::string>();
  return vq_infra::json::to_string(*at);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Skipping past the inserted text stops a replacement that contains `from` from being replaced
    // again, which would never end.
    at += to.size();
  }
}

}  // namespace

Json render_payload_template(const Json& value, const Json& payload) {
  if (value.is_string()) {
    const std::string& original = value.get_ref<const std::string&>();
    std::string result = original;
    // The key is trimmed, so "{{payload. id }}" looks up "id"; replacing the whole match covers
    // every repeat of the same placeholder at once.
    for (const auto& [whole, key] : placeholders(original)) replace_all(result, whole, lookup(payload, trimmed(key)));
    return result;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(render_payload_template(element, payload));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = render_payload_template(it.value(), payload);
    return out;
  }
  // Numbers, booleans and null pass unchanged; object keys are never rendered.
  return value;
}

Json build_execution_data(const Json& task, const Json& payload, const Json& default_params) {
  const Json config = task.contains("action_config") ? task["action_config"] : Json::object();
  const Json rendered = render_payload_template(config, payload);
  // Precedence: a string "action" in the rendered config, then the task's string "action_type",
  // then "agent_sse".
  std::string action = "agent_sse";
  if (rendered.is_object() && rendered.contains("action") && rendered["action"].is_string())
    action = rendered["action"].get<std::string>();
  else if (task.contains("action_type") && task["action_type"].is_string())
    action = task["action_type"].get<std::string>();
  // Without a "params" member the whole rendered config, "action" key included, becomes the
  // params.
  Json params = rendered.is_object() && rendered.contains("params") ? rendered["params"] : rendered;
  // Non-object params (a string, say) get no defaults, payload or task name.
  if (params.is_object()) {
    // Defaults overwrite same-named params and "event_payload" overwrites any rendered one;
    // "task_name" is added only when absent, as "" when the name is not a string.
    for (auto it = default_params.begin(); it != default_params.end(); ++it) params[it.key()] = it.value();
    if (!payload.is_null()) params["event_payload"] = payload;
    if (!params.contains("task_name"))
      params["task_name"] = task.contains("name") && task["name"].is_string() ? task["name"] : Json("");
  }
  Json data = Json::object();
  data["action"] = action;
  data["params"] = std::move(params);
  return data;
}

EventRouter::EventRouter(std::shared_ptr<storage::TriggerStorage> storage, RouterSettings settings,
                         std::shared_ptr<EventPublisher> publisher)
    : storage_(std::move(storage)), settings_(std::move(settings)), publisher_(std::move(publisher)) {}

boost::asio::awaitable<void> EventRouter::run(StopFlag stop) {
  VQ_INFO(kTarget, "Router started");
  while (!stopped(stop)) {
    auto taken = co_await route_batches(settings_.batches_per_commit);
    // After an error the loop pauses before trying again; after a non-empty pass it loops at once
    // to drain the backlog.
    if (!taken) {
      VQ_ERROR(kTarget, "Router error: {}", taken.error());
      co_await pause_for(settings_.poll_interval);
    } else if (*taken == 0 && publisher_) {
      const std::optional<vq_infra::async::Notifier::Duration> limit = settings_.poll_interval;
      // With a publisher, an announcement wakes the router early; otherwise it waits at most one
      // poll interval.
      co_await publisher_->announcements().wait(limit);
    } else if (*taken == 0) {
      co_await pause_for(settings_.poll_interval);
    }
  }
  VQ_INFO(kTarget, "Router stopped");
}

namespace {

// A missing or non-string "id" or "topic" throws here, which ends the whole pass with earlier
// events kept.
void route_event(storage::Store& store, const Json& event, const Json& default_params) {
  const std::string event_id = event["id"].get<std::string>();
  const std::string topic = event["topic"].get<std::string>();
  const auto rules = store.active_rules_for_topic(topic);
  if (rules.empty()) {
    store.set_event_status(event_id, "ignored");
    VQ_DEBUG(kTarget, "Router: no rule for topic={}", topic);
    return;
  }
  for (const Json& rule : rules) {
    const std::string rule_id = rule["id"].get<std::string>();
    const std::string task_id = rule["task_id"].get<std::string>();
    const auto task = store.get_task(task_id);
    if (!task) {
      VQ_WARN(kTarget, "Router: rule {} references missing task {}", rule_id, task_id);
      continue;
    }
    // One execution per task at a time: the rule is skipped, yet the event below is still marked
    // processed and is not routed again.
    if (store.count_unfinished_executions(task_id) > 0) {
      VQ_INFO(kTarget, "Router: task {} has queued/running execution, skipping event={}", task_id, event_id);
      continue;
    }
    const std::string exec_id = generate_id("exec");
    const Json data = build_execution_data(*task, event["payload"], default_params);
    store.insert_execution(exec_id, task_id, event_id, vq_infra::json::to_string(data));
    VQ_INFO(kTarget, "Router: event={} → rule={} → task={} → exec={}", event_id, rule_id, task_id, exec_id);
  }
  store.set_event_status(event_id, "processed");
}

}  // namespace

boost::asio::awaitable<std::expected<std::size_t, std::string>> EventRouter::route_batches(std::size_t most) {
  struct Routed {
    std::size_t taken = 0;
    std::optional<std::string> error;
  };
  // The work captures copies of the settings it needs and holds no pointer to the router.
  auto work = [most, limit = settings_.batch_size, defaults = settings_.default_params](storage::Store& store) {
    Routed routed;
    // IMMEDIATE takes the write lock at once, so every batch's polling, inserts and status updates
    // commit together.
    store.db().exec("BEGIN IMMEDIATE");
    try {
      for (std::size_t batch = 0; batch < most; ++batch) {
        const auto events = store.poll_pending_events(limit);
        routed.taken += events.size();
        for (const Json& event : events) route_event(store, event, defaults);
        // A short batch means the queue is drained: with most 3 and limit 100, batches of 100 then
        // 40 stop there with 140 taken.
        if (static_cast<std::int64_t>(events.size()) < limit) break;
      }
    } catch (const std::exception& e) {
      // What was routed before the failure is kept, as a statement of its own would be.
      routed.error = e.what();
    }
    try {
      store.db().exec("COMMIT");
    } catch (const std::exception& e) {
      // The failure already ended the transaction, or the commit failed:
      // nothing of it stays, and the events wait as pending.
      try {
        store.db().exec("ROLLBACK");
      } catch (const std::exception&) {
      }
      if (!routed.error) routed.error = e.what();
    }
    return routed;
  };
  auto routed = co_await storage_->run_in_turn(std::move(work));
  if (!routed) co_return std::unexpected(routed.error().message);
  // A routing error is reported even though earlier events committed, so run pauses instead of
  // treating the pass as a success.
  if (routed->error) co_return std::unexpected(*routed->error);
  co_return routed->taken;
}

}  // namespace vq_trigger
