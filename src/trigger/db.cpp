/*
 * Holds the trigger database schema as seven SQL batches, plus the start-up step that fails
 * executions left unfinished. create_schema runs the batches in array order on an open connection.
 * Each statement uses IF NOT EXISTS, so running it on an existing database changes nothing.
 * reset_stale_executions is one UPDATE that marks each queued or running execution failed, with a
 * fixed message and the current timestamp.
 */
#include "trigger/db.h"

#include "trigger/ids.h"

#include <SQLiteCpp/Statement.h>

#include <string>

namespace vq_trigger::db {

// An entry may hold several statements separated by semicolons, all run by one exec. No table
// declares foreign keys, so ids such as task_id and orvik_task_id are linked only by the code that
// writes them. Timestamps are stored as TEXT.
const std::array<std::string_view, 7> kSchema = {
    R"(CREATE TABLE IF NOT EXISTS schedule_triggers (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    type TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}',
    event_topic TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    next_scheduled_time TEXT,
    timezone TEXT DEFAULT 'UTC',
    orvik_task_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS webhook_triggers (
    id TEXT PRIMARY KEY NOT NULL,
    token TEXT NOT NULL UNIQUE,
    secret TEXT,
    event_topic TEXT NOT NULL,
    task_id TEXT NOT NULL,
    orvik_task_id TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_webhook_triggers_token ON webhook_triggers(token);
CREATE INDEX IF NOT EXISTS idx_webhook_triggers_orvik_task_id ON webhook_triggers(orvik_task_id))",
    R"(CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY NOT NULL,
    topic TEXT NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    trigger_id TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_status_created_at ON events(status, created_at))",
    R"(CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    action_type TEXT NOT NULL,
    action_config TEXT NOT NULL DEFAULT '{}',
    is_active INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 10,
    created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS rules (
    id TEXT PRIMARY KEY NOT NULL,
    event_topic TEXT NOT NULL,
    task_id TEXT NOT NULL,
    orvik_task_id TEXT,
    trigger_id TEXT,
    rule_type TEXT NOT NULL DEFAULT 'schedule',
    is_active INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 10,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rules_event_topic ON rules(event_topic, is_active);
CREATE INDEX IF NOT EXISTS idx_rules_task_id ON rules(task_id);
CREATE INDEX IF NOT EXISTS idx_rules_orvik_task_id ON rules(orvik_task_id))",
    R"(CREATE TABLE IF NOT EXISTS orvik_tasks (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    task_id TEXT NOT NULL UNIQUE,
    coding_project_id TEXT,
    user_id TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    task_type TEXT NOT NULL DEFAULT 'general',
    created_at TEXT NOT NULL,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_orvik_tasks_user_id ON orvik_tasks(user_id);
CREATE INDEX IF NOT EXISTS idx_orvik_tasks_coding_project_id ON orvik_tasks(coding_project_id))",
    R"(CREATE TABLE IF NOT EXISTS executions (
    id TEXT PRIMARY KEY NOT NULL,
    task_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    worker_id TEXT,
    execution_data TEXT,
    result TEXT,
    error_msg TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    total_tokens INTEGER,
    cached_tokens INTEGER,
    cache_creation_tokens INTEGER,
    max_input_tokens REAL,
    cost REAL,
    created_at TEXT NOT NULL,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_executions_task_status ON executions(task_id, status))",
};

void create_schema(SQLite::Database& db) {
  // Each view is copied into a std::string because a string_view need not be null-terminated. A
  // failing batch throws, and the later batches do not run.
  for (const auto text : kSchema) db.exec(std::string(text));
}

int reset_stale_executions(SQLite::Database& db) {
  // Rows in any other status keep it, and retry_count is left as it is.
  SQLite::Statement st(db,
                       "UPDATE executions SET status = 'failed', error_msg = ?, updated_at = ?\n"
                       "             WHERE status IN ('queued', 'running')");
  st.bind(1, "Server restarted while execution was in progress");
  st.bind(2, now_timestamp());
  // exec returns the number of rows changed, which is zero when nothing was in progress.
  return st.exec();
}

}  // namespace vq_trigger::db
