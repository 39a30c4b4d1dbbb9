#pragma once
// The trigger database's schema and its start-up repair.
#include <SQLiteCpp/Database.h>

#include <array>
#include <string_view>

namespace vq_trigger::db {

// The seven schema texts in creation order, each run as one batch. Every
// statement is IF NOT EXISTS: an existing file keeps its tables and rows.
extern const std::array<std::string_view, 7> kSchema;

void create_schema(SQLite::Database& db);

// Fails every execution a restart left "queued" or "running"; gives how many.
int reset_stale_executions(SQLite::Database& db);

}  // namespace vq_trigger::db
