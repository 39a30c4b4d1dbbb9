/*
 * Implements every Store query on the one SQLite connection it holds, plus the row mappers that
 * turn result rows into JSON objects. Each method prepares one statement, binds values by 1-based
 * position, executes it, and maps each row by column index through text_or_null, text_or_empty or
 * parsed_or. Filters built at run time append a "col = ?" clause and push its value together, so
 * the placeholders and the value list stay in step. Triggers and orvik tasks are soft-deleted by
 * setting status 'deleted'. Task rows and rules are removed outright. Runs move through the engine
 * as pending events, then queued executions, then running rows, and end completed or failed.
 */
#include "trigger/storage.h"

#include "infra/sqlite/statement_cache.h"
#include "trigger/ids.h"
#include "trigger/schedule_utils.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdint>

namespace vq_trigger::storage {

namespace {

using vq_infra::json::to_string;
using vq_infra::sqlite::Prepared;

// Column order is positional: schedule_trigger_from_row reads indexes 0 to 10 in exactly this
// order, so adding or reordering a column means changing the mapper too. The trailing space lets
// callers append a WHERE clause directly.
constexpr const char* kScheduleColumns =
    "SELECT id, name, type, config, event_topic, status, next_scheduled_time, timezone, orvik_task_id, "
    "created_at, updated_at\n                 FROM schedule_triggers ";
// Read by webhook_trigger_from_row as indexes 0 to 8, in this order.
constexpr const char* kWebhookColumns =
    "SELECT id, token, secret, event_topic, task_id, orvik_task_id, status, created_at, updated_at\n"
    "                 FROM webhook_triggers ";
// Read by orvik_task_from_row as indexes 0 to 8, in this order.
constexpr const char* kOrvikColumns =
    "SELECT id, name, task_id, coding_project_id, user_id, status, task_type, created_at, updated_at\n"
    "             FROM orvik_tasks ";

// A NULL column becomes JSON null, while an empty text value stays "", so callers can tell the two
// apart.
Json text_or_null(SQLite::Statement& st, int col) {
  auto c = st.getColumn(col);
  if (c.isNull()) return nullptr;
  return c.getString();
}

// Used where callers want a string in every case: NULL and empty text both give "".
std::string text_or_empty(SQLite::Statement& st, int col) {
  auto c = st.getColumn(col);
  return c.isNull() ? std::string() : c.getString();
}

// Both a NULL column and text that fails to parse give the fallback. For example, a config column
// holding "{bad" reads as {} when the fallback is an empty object.
Json parsed_or(SQLite::Statement& st, int col, Json fallback) {
  auto c = st.getColumn(col);
  if (c.isNull()) return fallback;
  auto parsed = vq_infra::json::parse(c.getString());
  return parsed ? std::move(*parsed) : fallback;
}

// An empty optional binds SQL NULL; the one-argument bind sets NULL at that index.
void bind_opt(SQLite::Statement& st, int index, const OptText& value) {
  if (value)
    st.bind(index, *value);
  else
    st.bind(index);
}

// Steps until the statement has no more rows, calling the mapper on each current row; an empty
// result gives an empty vector.
template <class Map>
std::vector<Json> all_rows(SQLite::Statement& st, Map map) {
  std::vector<Json> rows;
  while (st.executeStep()) rows.push_back(map(st));
  return rows;
}

// Maps only the first row; any further matching rows are ignored, and no rows gives nullopt.
template <class Map>
std::optional<Json> one_row(SQLite::Statement& st, Map map) {
  if (!st.executeStep()) return std::nullopt;
  return map(st);
}

}  // namespace

// Indexes follow kOrvikColumns; every NULL column becomes null.
Json orvik_task_from_row(SQLite::Statement& st) {
  Json o = Json::object();
  o["id"] = text_or_null(st, 0);
  o["name"] = text_or_null(st, 1);
  o["task_id"] = text_or_null(st, 2);
  o["coding_project_id"] = text_or_null(st, 3);
  o["user_id"] = text_or_null(st, 4);
  o["status"] = text_or_null(st, 5);
  o["task_type"] = text_or_null(st, 6);
  o["created_at"] = text_or_null(st, 7);
  o["updated_at"] = text_or_null(st, 8);
  return o;
}

// Column 0 is written under both "trigger_id" and "id". The config text is parsed into an object,
// with {} when it is NULL or unparsable.
Json schedule_trigger_from_row(SQLite::Statement& st) {
  Json o = Json::object();
  o["trigger_id"] = text_or_null(st, 0);
  o["id"] = text_or_null(st, 0);
  o["name"] = text_or_null(st, 1);
  o["type"] = text_or_null(st, 2);
  o["config"] = parsed_or(st, 3, Json::object());
  o["event_topic"] = text_or_null(st, 4);
  o["status"] = text_or_null(st, 5);
  o["next_scheduled_time"] = text_or_null(st, 6);
  o["timezone"] = text_or_null(st, 7);
  o["orvik_task_id"] = text_or_null(st, 8);
  o["created_at"] = text_or_null(st, 9);
  o["updated_at"] = text_or_null(st, 10);
  return o;
}

Json webhook_trigger_from_row(SQLite::Statement& st) {
  Json o = Json::object();
  o["id"] = text_or_null(st, 0);
  o["token"] = text_or_null(st, 1);
  o["secret"] = text_or_null(st, 2);
  o["event_topic"] = text_or_null(st, 3);
  o["task_id"] = text_or_null(st, 4);
  o["orvik_task_id"] = text_or_null(st, 5);
  o["status"] = text_or_null(st, 6);
  o["created_at"] = text_or_null(st, 7);
  o["updated_at"] = text_or_null(st, 8);
  return o;
}

// ---- orvik tasks ----

std::optional<Json> Store::get_orvik_task(const std::string& id) {
  // No status filter here, so a soft-deleted task is still returned, with status "deleted".
  SQLite::Statement st(db_, std::string(kOrvikColumns) + "WHERE id = ?");
  st.bind(1, id);
  return one_row(st, orvik_task_from_row);
}

void Store::create_orvik_task(const std::string& id, const std::string& name, const std::string& task_id,
                              const std::string& status, const std::string& task_type,
                              const OptText& coding_project_id, const OptText& user_id) {
  SQLite::Statement st(db_,
                       "INSERT INTO orvik_tasks (id, name, task_id, status, task_type, coding_project_id, user_id, "
                       "created_at, updated_at)\n             VALUES (?,?,?,?,?,?,?,?,?)");
  // One timestamp is used for both created_at and updated_at, so a fresh row has them equal.
  const std::string now = now_timestamp();
  st.bind(1, id);
  st.bind(2, name);
  st.bind(3, task_id);
  st.bind(4, status);
  st.bind(5, task_type);
  bind_opt(st, 6, coding_project_id);
  bind_opt(st, 7, user_id);
  st.bind(8, now);
  st.bind(9, now);
  st.exec();
}

OrvikTaskList Store::list_orvik_tasks(const OrvikTaskFilter& f) {
  // With no status given, deleted rows are left out; with an explicit status, any value matches,
  // including "deleted".
  std::string filter = "WHERE ";
  std::vector<std::string> values;
  if (f.status) {
    filter += "status = ?";
    values.push_back(*f.status);
  } else {
    filter += "status != 'deleted'";
  }
  // Example: status unset, user_id "u1", task_type "a" gives "WHERE status != 'deleted' AND
  // user_id = ? AND task_type = ?" with values [u1, a].
  const auto add = [&](const char* column, const OptText& value) {
    if (!value) return;
    filter += std::string(" AND ") + column + " = ?";
    values.push_back(*value);
  };
  add("coding_project_id", f.coding_project_id);
  add("user_id", f.user_id);
  add("task_type", f.task_type);

  OrvikTaskList out;
  // The total counts every matching row, ignoring limit and offset, so a caller can page through
  // results.
  SQLite::Statement count(db_, "SELECT COUNT(*) FROM orvik_tasks " + filter);
  for (std::size_t i = 0; i < values.size(); ++i) count.bind(static_cast<int>(i + 1), values[i]);
  if (count.executeStep()) out.total = count.getColumn(0).getInt64();

  // The filter's placeholders come first, then LIMIT and OFFSET. With three filter values, limit
  // binds at 4 and offset at 5.
  SQLite::Statement page(db_, std::string(kOrvikColumns) + filter + " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  int index = 1;
  for (const auto& v : values) page.bind(index++, v);
  page.bind(index++, static_cast<int64_t>(f.limit));
  page.bind(index, static_cast<int64_t>(f.offset));
  out.tasks = all_rows(page, orvik_task_from_row);
  return out;
}

bool Store::update_orvik_task(const std::string& id, const OrvikTaskChange& c) {
  // updated_at is always set, so a change with every field empty still bumps it, and returns true
  // when the row exists.
  std::string sql = "UPDATE orvik_tasks SET updated_at = ?";
  std::vector<std::string> values{now_timestamp()};
  const auto add = [&](const char* column, const OptText& value) {
    if (!value) return;
    sql += std::string(", ") + column + " = ?";
    values.push_back(*value);
  };
  add("name", c.name);
  add("status", c.status);
  add("task_type", c.task_type);
  add("coding_project_id", c.coding_project_id);
  add("user_id", c.user_id);
  sql += " WHERE id = ?";
  // The id is pushed last to match the trailing "WHERE id = ?".
  values.push_back(id);
  SQLite::Statement st(db_, sql);
  for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
  // exec gives the number of changed rows; false means no row has this id.
  return st.exec() > 0;
}

bool Store::soft_delete_orvik_task(const std::string& id) {
  // The row is kept with status "deleted". Calling this again on a deleted task still returns
  // true.
  return update_orvik_task(id, OrvikTaskChange{.status = "deleted"});
}

// ---- task rows ----

void Store::create_task(const std::string& id, const std::string& name, const std::string& action_type,
                        const Json& action_config, bool is_active, std::int64_t priority) {
  const std::string config = to_string(action_config);
  SQLite::Statement st(db_,
                       "INSERT INTO tasks (id, name, action_type, action_config, is_active, priority, created_at)\n"
                       "             VALUES (?,?,?,?,?,?,?)");
  st.bind(1, id);
  st.bind(2, name);
  st.bind(3, action_type);
  st.bind(4, config);
  // Booleans are stored as 1 or 0; get_task reads any non-zero value as true.
  st.bind(5, is_active ? 1 : 0);
  st.bind(6, static_cast<int64_t>(priority));
  st.bind(7, now_timestamp());
  st.exec();
}

std::optional<Json> Store::get_task(const std::string& id) {
  Prepared prepared(db_,
                    "SELECT id, name, action_type, action_config, is_active, priority, created_at\n"
                    "             FROM tasks WHERE id = ?");
  SQLite::Statement& st = *prepared;
  st.bind(1, id);
  return one_row(st, [](SQLite::Statement& s) {
    Json o = Json::object();
    // Unlike the trigger mappers, NULL text columns come back here as "" rather than null.
    o["id"] = text_or_empty(s, 0);
    o["name"] = text_or_empty(s, 1);
    o["action_type"] = text_or_empty(s, 2);
    o["action_config"] = parsed_or(s, 3, Json::object());
    o["is_active"] = s.getColumn(4).getInt64() != 0;
    o["priority"] = s.getColumn(5).getInt64();
    o["created_at"] = text_or_empty(s, 6);
    return o;
  });
}

// updated_at is not touched, and the result does not report whether a row matched.
void Store::update_task_action_config(const std::string& id, const Json& action_config) {
  SQLite::Statement st(db_, "UPDATE tasks SET action_config = ? WHERE id = ?");
  st.bind(1, to_string(action_config));
  st.bind(2, id);
  st.exec();
}

// A hard delete, unlike the soft deletes used for triggers and orvik tasks.
void Store::delete_task(const std::string& id) {
  SQLite::Statement st(db_, "DELETE FROM tasks WHERE id = ?");
  st.bind(1, id);
  st.exec();
}

// ---- schedule triggers ----

void Store::create_schedule_trigger(const NewScheduleTrigger& t) {
  const std::string config = to_string(t.config);
  SQLite::Statement st(db_,
                       "INSERT INTO schedule_triggers\n             (id, name, type, config, event_topic, status, "
                       "next_scheduled_time, timezone, orvik_task_id, created_at, updated_at)\n"
                       "             VALUES (?,?,?,?,?,?,?,?,?,?,?)");
  const std::string now = now_timestamp();
  st.bind(1, t.id);
  st.bind(2, t.name);
  st.bind(3, t.type);
  st.bind(4, config);
  st.bind(5, t.event_topic);
  st.bind(6, t.status);
  // next_scheduled_time is NULL when absent, for example for a trigger written paused.
  bind_opt(st, 7, t.next_scheduled_time);
  // A missing timezone is stored as "UTC".
  st.bind(8, t.timezone.value_or("UTC"));
  bind_opt(st, 9, t.orvik_task_id);
  st.bind(10, now);
  st.bind(11, now);
  st.exec();
}

std::optional<Json> Store::get_schedule_trigger(const std::string& id) {
  // No status filter, so deleted triggers are returned as well.
  SQLite::Statement st(db_, std::string(kScheduleColumns) + "WHERE id = ?");
  st.bind(1, id);
  return one_row(st, schedule_trigger_from_row);
}

std::vector<Json> Store::list_schedule_triggers_by_orvik_task(const std::string& orvik_task_id) {
  // Oldest first; deleted rows are excluded.
  SQLite::Statement st(db_, std::string(kScheduleColumns) +
                                "WHERE orvik_task_id = ? AND status != 'deleted' ORDER BY created_at ASC");
  st.bind(1, orvik_task_id);
  return all_rows(st, schedule_trigger_from_row);
}

bool Store::update_schedule_trigger_status(const std::string& id, const std::string& status) {
  // Returns false when no row has this id. A deleted row also matches, since there is no status
  // condition.
  SQLite::Statement st(db_, "UPDATE schedule_triggers SET status = ?, updated_at = ? WHERE id = ?");
  st.bind(1, status);
  st.bind(2, now_timestamp());
  st.bind(3, id);
  return st.exec() > 0;
}

bool Store::update_schedule_trigger_config(const std::string& id, const Json& config) {
  const std::string text = to_string(config);
  SQLite::Statement st(db_, "UPDATE schedule_triggers SET config = ?, updated_at = ? WHERE id = ?");
  st.bind(1, text);
  st.bind(2, now_timestamp());
  st.bind(3, id);
  return st.exec() > 0;
}

void Store::set_next_scheduled_time(const std::string& id, const OptText& next) {
  // updated_at is left alone, so writing the next run does not make the row show up in
  // list_schedule_triggers_changed_since.
  SQLite::Statement st(db_, "UPDATE schedule_triggers SET next_scheduled_time = ? WHERE id = ?");
  bind_opt(st, 1, next);
  st.bind(2, id);
  st.exec();
}

void Store::soft_delete_schedule_triggers_by_orvik_task(const std::string& orvik_task_id) {
  // Rows that are already deleted keep their old updated_at.
  SQLite::Statement st(db_,
                       "UPDATE schedule_triggers SET status = 'deleted', updated_at = ? WHERE orvik_task_id = ? AND "
                       "status != 'deleted'");
  st.bind(1, now_timestamp());
  st.bind(2, orvik_task_id);
  st.exec();
}

// With a kind, only rows of that type are returned; without one, every active row is. Both lists
// are newest first.
std::vector<Json> Store::list_active_schedule_triggers(const OptText& kind) {
  if (kind) {
    SQLite::Statement st(db_, std::string(kScheduleColumns) +
                                  "WHERE status = 'active' AND type = ? ORDER BY created_at DESC");
    st.bind(1, *kind);
    return all_rows(st, schedule_trigger_from_row);
  }
  SQLite::Statement st(db_, std::string(kScheduleColumns) + "WHERE status = 'active' ORDER BY created_at DESC");
  return all_rows(st, schedule_trigger_from_row);
}

std::vector<Json> Store::list_schedule_triggers_changed_since(const std::string& since) {
  // Compares the stored text with a strict greater-than, so a row stamped exactly `since` is not
  // returned. A NULL updated_at falls back to created_at. All statuses are included, so pauses and
  // deletions are seen as changes.
  SQLite::Statement st(db_, std::string(kScheduleColumns) +
                                "WHERE COALESCE(updated_at, created_at) > ? ORDER BY COALESCE(updated_at, "
                                "created_at) ASC");
  st.bind(1, since);
  return all_rows(st, schedule_trigger_from_row);
}

// ---- webhook triggers ----

void Store::create_webhook_trigger(const NewWebhookTrigger& t) {
  SQLite::Statement st(db_,
                       "INSERT INTO webhook_triggers (id, token, secret, event_topic, task_id, orvik_task_id, "
                       "status, created_at, updated_at)\n             VALUES (?,?,?,?,?,?,?,?,?)");
  const std::string now = now_timestamp();
  st.bind(1, t.id);
  st.bind(2, t.token);
  // A missing secret is stored as NULL.
  bind_opt(st, 3, t.secret);
  st.bind(4, t.event_topic);
  st.bind(5, t.task_id);
  bind_opt(st, 6, t.orvik_task_id);
  st.bind(7, t.status);
  st.bind(8, now);
  st.bind(9, now);
  st.exec();
}

std::optional<Json> Store::find_webhook_trigger_by_token(const std::string& token) {
  // A deleted trigger's token is never matched; if several rows match, only the first is returned.
  SQLite::Statement st(db_, std::string(kWebhookColumns) + "WHERE token = ? AND status != 'deleted'");
  st.bind(1, token);
  return one_row(st, webhook_trigger_from_row);
}

std::optional<Json> Store::get_webhook_trigger(const std::string& id) {
  SQLite::Statement st(db_, std::string(kWebhookColumns) + "WHERE id = ? AND status != 'deleted'");
  st.bind(1, id);
  return one_row(st, webhook_trigger_from_row);
}

std::vector<Json> Store::list_webhook_triggers_by_orvik_task(const std::string& orvik_task_id) {
  SQLite::Statement st(db_, std::string(kWebhookColumns) +
                                "WHERE orvik_task_id = ? AND status != 'deleted' ORDER BY created_at ASC");
  st.bind(1, orvik_task_id);
  return all_rows(st, webhook_trigger_from_row);
}

bool Store::update_webhook_trigger_status(const std::string& id, const std::string& status) {
  // There is no status condition, so this can change a deleted row, unlike the getters.
  SQLite::Statement st(db_, "UPDATE webhook_triggers SET status = ?, updated_at = ? WHERE id = ?");
  st.bind(1, status);
  st.bind(2, now_timestamp());
  st.bind(3, id);
  return st.exec() > 0;
}

void Store::update_webhook_trigger_secret(const std::string& id, const OptText& secret) {
  SQLite::Statement st(db_, "UPDATE webhook_triggers SET secret = ?, updated_at = ? WHERE id = ?");
  // An empty optional clears the secret to NULL.
  bind_opt(st, 1, secret);
  st.bind(2, now_timestamp());
  st.bind(3, id);
  st.exec();
}

void Store::soft_delete_webhook_triggers_by_orvik_task(const std::string& orvik_task_id) {
  SQLite::Statement st(db_,
                       "UPDATE webhook_triggers SET status = 'deleted', updated_at = ? WHERE orvik_task_id = ? AND "
                       "status != 'deleted'");
  st.bind(1, now_timestamp());
  st.bind(2, orvik_task_id);
  st.exec();
}

// ---- rules ----

void Store::create_rule(const NewRule& r) {
  SQLite::Statement st(db_,
                       "INSERT INTO rules (id, event_topic, task_id, orvik_task_id, trigger_id, rule_type, is_active, "
                       "priority, created_at)\n             VALUES (?,?,?,?,?,?,?,?,?)");
  st.bind(1, r.id);
  st.bind(2, r.event_topic);
  st.bind(3, r.task_id);
  // Optional links are bound as NULL when absent.
  bind_opt(st, 4, r.orvik_task_id);
  bind_opt(st, 5, r.trigger_id);
  st.bind(6, r.rule_type);
  st.bind(7, r.active ? 1 : 0);
  st.bind(8, static_cast<int64_t>(r.priority));
  st.bind(9, now_timestamp());
  st.exec();
}

// Hard delete of every rule pointing at the trigger.
void Store::delete_rules_by_trigger(const std::string& trigger_id) {
  SQLite::Statement st(db_, "DELETE FROM rules WHERE trigger_id = ?");
  st.bind(1, trigger_id);
  st.exec();
}

void Store::delete_rules_by_orvik_task(const std::string& orvik_task_id) {
  SQLite::Statement st(db_, "DELETE FROM rules WHERE orvik_task_id = ?");
  st.bind(1, orvik_task_id);
  st.exec();
}

void Store::set_rules_active_by_orvik_task(const std::string& orvik_task_id, bool active) {
  // Manual rules are left unchanged; only the other rule types are switched on or off.
  SQLite::Statement st(db_, "UPDATE rules SET is_active = ? WHERE orvik_task_id = ? AND rule_type != 'manual'");
  st.bind(1, active ? 1 : 0);
  st.bind(2, orvik_task_id);
  st.exec();
}

std::optional<std::string> Store::find_manual_rule(const std::string& topic, bool active_only) {
  // With active_only false, an inactive manual rule is found as well, which activate_rule can then
  // switch on. Without an ORDER BY, which match comes back is not fixed.
  SQLite::Statement st(db_, active_only
                                ? "SELECT id FROM rules WHERE event_topic = ? AND rule_type = 'manual' AND is_active = "
                                  "1 LIMIT 1"
                                : "SELECT id FROM rules WHERE event_topic = ? AND rule_type = 'manual' LIMIT 1");
  st.bind(1, topic);
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

void Store::activate_rule(const std::string& id) {
  SQLite::Statement st(db_, "UPDATE rules SET is_active = 1 WHERE id = ?");
  st.bind(1, id);
  st.exec();
}

bool Store::has_rule_for_trigger(const std::string& trigger_id) {
  SQLite::Statement st(db_, "SELECT 1 FROM rules WHERE trigger_id = ? LIMIT 1");
  st.bind(1, trigger_id);
  // True as soon as one row exists; the row itself is never read.
  return st.executeStep();
}

// ---- events and runs ----

void Store::insert_event(const std::string& id, const std::string& topic, const Json& payload,
                         const std::string& trigger_id) {
  const std::string text = to_string(payload);
  Prepared prepared(db_,
                    "INSERT INTO events (id, topic, payload, trigger_id, status, created_at)\n"
                    "             VALUES (?,?,?,?,'pending',?)");
  SQLite::Statement& st = *prepared;
  st.bind(1, id);
  st.bind(2, topic);
  st.bind(3, text);
  st.bind(4, trigger_id);
  st.bind(5, now_timestamp());
  st.exec();
}

bool Store::has_event_for_trigger(const std::string& trigger_id) {
  // Counts events of any status; one row is enough.
  Prepared prepared(db_, "SELECT 1 FROM events WHERE trigger_id = ? LIMIT 1");
  SQLite::Statement& st = *prepared;
  st.bind(1, trigger_id);
  return st.executeStep();
}

std::vector<Json> Store::list_executions(const OptText& trigger_id, const OptText& task_id, std::int64_t limit,
                                         std::int64_t offset) {
  // The LEFT JOIN keeps executions that have no matching event; for those, ev_trigger_id is ""
  // through COALESCE.
  std::string sql =
      "SELECT ex.id, ex.task_id, ex.event_id, ex.status,\n"
      "ex.execution_data, ex.result, ex.error_msg,\n"
      "ex.prompt_tokens, ex.completion_tokens, ex.total_tokens,\n"
      "ex.cached_tokens, ex.cache_creation_tokens,\n"
      "ex.max_input_tokens, ex.cost,\n"
      "ex.created_at, ex.updated_at,\n"
      "COALESCE(e.trigger_id, '') as ev_trigger_id\n"
      "FROM executions ex LEFT JOIN events e ON ex.event_id = e.id";
  // Conditions are added in the same order as the binds below: trigger first, then task.
  std::vector<std::string> conditions;
  // Filtering on e.trigger_id drops executions without an event row, because their joined value is
  // NULL.
  if (trigger_id) conditions.emplace_back("e.trigger_id = ?");
  if (task_id) conditions.emplace_back("ex.task_id = ?");
  if (!conditions.empty()) {
    sql += " WHERE " + conditions[0];
    for (std::size_t i = 1; i < conditions.size(); ++i) sql += " AND " + conditions[i];
  }
  sql += " ORDER BY ex.created_at DESC LIMIT ? OFFSET ?";
  SQLite::Statement st(db_, sql);
  int index = 1;
  if (trigger_id) st.bind(index++, *trigger_id);
  if (task_id) st.bind(index++, *task_id);
  st.bind(index++, static_cast<int64_t>(limit));
  st.bind(index, static_cast<int64_t>(offset));
  return all_rows(st, [](SQLite::Statement& s) {
    const auto integer = [&](int col) -> Json {
      auto c = s.getColumn(col);
      if (c.isNull()) return nullptr;
      return c.getInt64();
    };
    const auto real = [&](int col) -> Json {
      auto c = s.getColumn(col);
      if (c.isNull()) return nullptr;
      return c.getDouble();
    };
    Json o = Json::object();
    o["run_id"] = text_or_empty(s, 0);
    o["task_id"] = text_or_empty(s, 1);
    o["event_id"] = text_or_empty(s, 2);
    // Only an object with a string "action" supplies the action. NULL, unparsable or otherwise
    // shaped data gives "agent_sse".
    Json data = parsed_or(s, 4, nullptr);
    o["action"] = data.is_object() && data.contains("action") && data["action"].is_string() ? data["action"]
                                                                                           : Json("agent_sse");
    o["status"] = text_or_empty(s, 3);
    o["result"] = parsed_or(s, 5, nullptr);
    o["error"] = text_or_null(s, 6);
    o["prompt_tokens"] = integer(7);
    o["completion_tokens"] = integer(8);
    o["total_tokens"] = integer(9);
    o["cached_tokens"] = integer(10);
    o["cache_creation_tokens"] = integer(11);
    // Columns 12 and 13 are read as doubles; columns 7 to 11 are read as integers; NULL stays null
    // in both cases.
    o["max_input_tokens"] = real(12);
    o["cost"] = real(13);
    // started_at comes from created_at, ended_at from updated_at (null when NULL), and trigger_id
    // from the joined event.
    o["started_at"] = text_or_empty(s, 14);
    o["ended_at"] = text_or_null(s, 15);
    o["trigger_id"] = text_or_empty(s, 16);
    return o;
  });
}

std::int64_t Store::count_executions(const std::string& task_id) {
  SQLite::Statement st(db_, "SELECT COUNT(*) FROM executions WHERE task_id = ?");
  st.bind(1, task_id);
  // COUNT always yields one row; the 0 branch only covers a statement that returns none.
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

// Runs whatever SQL text it is given and returns the first column of the first row as an integer,
// or 0 when there is no row.
std::int64_t Store::count(const char* sql) {
  SQLite::Statement st(db_, sql);
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

// ---- the engine's loops ----

std::vector<Json> Store::poll_pending_events(std::int64_t limit) {
  Prepared prepared(db_,
                    "SELECT id, topic, payload, trigger_id, status, created_at\n"
                    "FROM events WHERE status = 'pending' ORDER BY created_at ASC LIMIT ?");
  SQLite::Statement& st = *prepared;
  st.bind(1, limit);
  return all_rows(st, [](SQLite::Statement& s) {
    Json o = Json::object();
    o["id"] = text_or_empty(s, 0);
    o["topic"] = text_or_empty(s, 1);
    o["payload"] = parsed_or(s, 2, Json::object());
    // A NULL trigger_id stays null; the other columns become "".
    o["trigger_id"] = text_or_null(s, 3);
    o["status"] = text_or_empty(s, 4);
    o["created_at"] = text_or_empty(s, 5);
    return o;
  });
}

void Store::set_event_status(const std::string& id, const char* status) {
  // Sets the status whatever the current value is.
  Prepared prepared(db_, "UPDATE events SET status = ? WHERE id = ?");
  SQLite::Statement& st = *prepared;
  st.bind(1, status);
  st.bind(2, id);
  st.exec();
}

std::vector<Json> Store::active_rules_for_topic(const std::string& topic) {
  Prepared prepared(db_,
                    "SELECT id, event_topic, task_id, orvik_task_id, trigger_id, rule_type, is_active, "
                    "priority, created_at\nFROM rules WHERE event_topic = ? AND is_active = 1 ORDER BY priority "
                    "DESC");
  SQLite::Statement& st = *prepared;
  st.bind(1, topic);
  return all_rows(st, [](SQLite::Statement& s) {
    Json o = Json::object();
    o["id"] = text_or_empty(s, 0);
    o["event_topic"] = text_or_empty(s, 1);
    o["task_id"] = text_or_empty(s, 2);
    o["orvik_task_id"] = text_or_null(s, 3);
    o["trigger_id"] = text_or_null(s, 4);
    o["rule_type"] = text_or_empty(s, 5);
    o["is_active"] = s.getColumn(6).getInt64() != 0;
    o["priority"] = s.getColumn(7).getInt64();
    o["created_at"] = text_or_empty(s, 8);
    return o;
  });
}

std::int64_t Store::count_unfinished_executions(const std::string& task_id) {
  Prepared prepared(db_,
                    "SELECT COUNT(*) FROM executions WHERE task_id = ? AND status IN ('queued', 'running') LIMIT 1");
  SQLite::Statement& st = *prepared;
  st.bind(1, task_id);
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

void Store::insert_execution(const std::string& id, const std::string& task_id, const std::string& event_id,
                             const std::string& execution_data) {
  Prepared prepared(db_,
                    "INSERT INTO executions (id, task_id, event_id, status, execution_data, created_at, "
                    "updated_at)\nVALUES (?,?,?,'queued',?,?,?)");
  SQLite::Statement& st = *prepared;
  const std::string now = now_timestamp();
  st.bind(1, id);
  st.bind(2, task_id);
  st.bind(3, event_id);
  st.bind(4, execution_data);
  st.bind(5, now);
  st.bind(6, now);
  st.exec();
}

std::vector<Json> Store::poll_queued_executions(std::int64_t limit) {
  Prepared prepared(db_,
                    "SELECT id, task_id, event_id, status, execution_data\n"
                    "FROM executions WHERE status = 'queued' ORDER BY created_at ASC LIMIT ?");
  SQLite::Statement& st = *prepared;
  st.bind(1, limit);
  return all_rows(st, [](SQLite::Statement& s) {
    Json o = Json::object();
    o["id"] = s.getColumn(0).getString();
    o["task_id"] = s.getColumn(1).getString();
    o["event_id"] = s.getColumn(2).getString();
    o["status"] = s.getColumn(3).getString();
    o["execution_data"] = parsed_or(s, 4, Json::object());
    return o;
  });
}

bool Store::claim_execution(const std::string& id, const std::string& worker_id) {
  // Succeeds only while the row is still 'queued', so when two workers claim the same id only one
  // sees a change count above 0.
  Prepared prepared(db_,
                    "UPDATE executions SET status = 'running', worker_id = ?, updated_at = ?\n"
                    "WHERE id = ? AND status = 'queued'");
  SQLite::Statement& st = *prepared;
  st.bind(1, worker_id);
  st.bind(2, now_timestamp());
  st.bind(3, id);
  return st.exec() > 0;
}

void Store::complete_execution(const std::string& id, const std::string& result, const Json& usage) {
  Prepared prepared(db_,
                    "UPDATE executions SET status = 'completed', result = ?, updated_at = ?,\n"
                    "prompt_tokens = ?, completion_tokens = ?, total_tokens = ?,\n"
                    "cached_tokens = ?, cache_creation_tokens = ?, max_input_tokens = ?, cost = ?\n"
                    "WHERE id = ?");
  SQLite::Statement& st = *prepared;
  st.bind(1, result);
  st.bind(2, now_timestamp());
  int index = 3;
  // An integer is bound only when it fits in int64. For example, 42 is stored, while 2^63, 3.5 or
  // "42" become NULL.
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens", "cached_tokens",
                          "cache_creation_tokens"}) {
    const auto it = usage.find(key);
    if (it != usage.end() && it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
      st.bind(index, it->get<std::int64_t>());
    else
      st.bind(index);
    ++index;
  }
  // Any JSON number is stored as a double, so a cost of 1 becomes 1.0; a missing or non-numeric
  // value becomes NULL.
  for (const char* key : {"max_input_tokens", "cost"}) {
    const auto it = usage.find(key);
    if (it != usage.end() && it->is_number())
      st.bind(index, it->get<double>());
    else
      st.bind(index);
    ++index;
  }
  // After 2 fixed, 5 integer and 2 real binds, index is 10, the WHERE id placeholder.
  st.bind(index, id);
  st.exec();
}

bool Store::fail_execution(const std::string& id, const std::string& message) {
  // Returns false when no row has this id; the current status is not checked.
  Prepared prepared(db_, "UPDATE executions SET status = 'failed', error_msg = ?, updated_at = ? WHERE id = ?");
  SQLite::Statement& st = *prepared;
  st.bind(1, message);
  st.bind(2, now_timestamp());
  st.bind(3, id);
  return st.exec() > 0;
}

int Store::fail_overdue_executions(std::chrono::system_clock::time_point now) {
  struct Overdue {
    std::string id, updated_at;
    std::uint64_t limit_secs;
  };
  // Candidates are collected while the SELECT steps and updated only after it has finished.
  std::vector<Overdue> overdue;
  SQLite::Statement st(db_, "SELECT id, execution_data, updated_at FROM executions WHERE status = 'running'");
  while (st.executeStep()) {
    const std::string updated = text_or_empty(st, 2);
    const auto since = schedule_utils::parse_run_time(updated);
    // A row whose updated_at does not parse is skipped, so it is never failed here.
    if (!since) continue;
    const Json data = parsed_or(st, 1, Json::object());
    // Default timeout in seconds when the run's data gives none.
    std::uint64_t timeout = 300;
    const auto params = data.is_object() ? data.find("params") : data.end();
    if (params != data.end() && params->is_object()) {
      const auto t = params->find("timeout");
      // Only non-negative integers count; negatives, fractions and strings keep 300. The value is
      // capped at 10,000,000,000 so adding 60 and converting to seconds stays in range.
      if (t != params->end() && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)))
        timeout = std::min<std::uint64_t>(t->get<std::uint64_t>(), 10'000'000'000ull);
    }
    // Example: the default of 300 gives a limit of 360 s, so a row last written 400 s ago is
    // overdue and one written 360 s ago is not.
    const std::uint64_t limit = timeout + 60;
    if (schedule_utils::run_time_of(now) - *since > std::chrono::seconds(limit)) overdue.push_back({st.getColumn(0).getString(), updated, limit});
  }
  int failed = 0;
  for (const auto& row : overdue) {
    // Only while the row still shows the write we judged it by: a run that
    // finished meanwhile keeps its outcome.
    SQLite::Statement up(db_,
                         "UPDATE executions SET status = 'failed', error_msg = ?, updated_at = ? WHERE id = ? AND "
                         "status = 'running' AND updated_at = ?");
    // The message names the limit including the 60 s of grace, for example 360s by default.
    up.bind(1, "Execution still running after its limit of " + std::to_string(row.limit_secs) + "s");
    up.bind(2, now_timestamp());
    up.bind(3, row.id);
    up.bind(4, row.updated_at);
    // Adds only rows that actually changed, so the result can be smaller than the number of
    // candidates.
    failed += up.exec();
  }
  return failed;
}

}  // namespace vq_trigger::storage
