#include "core/llm/request_logger/sqlite_repository.h"

#include "core/llm/chat_message_json.h"
#include "infra/json/json.h"
#include "infra/json/reader.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/sqlite/statement_cache.h"
#include "infra/sqlite/url.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace vq_core::llm {
namespace {

constexpr const char* kTarget = "vq_core::llm::request_logger::repositories::sqlite";
namespace sqlite = vq_infra::sqlite;
using SQLite::Database;
using SQLite::Statement;

// Every statement uses IF NOT EXISTS, so the script is rerun safely on each open. Times are stored
// as log_time_text strings, which is why the filters compare times as text. request_id is unique
// only in llm_requests, so one request may have several response rows.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS llm_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL UNIQUE,
    chat_id TEXT,
    session_id TEXT,
    human_user_id TEXT,
    message_id TEXT,
    agent_id TEXT,
    model_name TEXT NOT NULL,
    provider TEXT,
    messages TEXT NOT NULL,
    request_params TEXT,
    request_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_requests_chat_id ON llm_requests(chat_id);
CREATE INDEX IF NOT EXISTS idx_requests_session_id ON llm_requests(session_id);
CREATE INDEX IF NOT EXISTS idx_requests_human_user_id ON llm_requests(human_user_id);
CREATE INDEX IF NOT EXISTS idx_requests_request_time ON llm_requests(request_time);
CREATE INDEX IF NOT EXISTS idx_requests_model_name ON llm_requests(model_name);

CREATE TABLE IF NOT EXISTS llm_responses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    response_text TEXT,
    finish_reason TEXT,
    prompt_tokens INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    cached_tokens INTEGER DEFAULT 0,
    cache_creation_tokens INTEGER DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    cost REAL,
    response_time_ms INTEGER,
    success INTEGER NOT NULL DEFAULT 1,
    error_message TEXT,
    response_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (request_id) REFERENCES llm_requests(request_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_responses_request_id ON llm_responses(request_id);
CREATE INDEX IF NOT EXISTS idx_responses_response_time ON llm_responses(response_time);
CREATE INDEX IF NOT EXISTS idx_responses_success ON llm_responses(success);

CREATE TABLE IF NOT EXISTS llm_session_summaries (
    session_id TEXT PRIMARY KEY,
    total_requests INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    cached_tokens INTEGER DEFAULT 0,
    cache_creation_tokens INTEGER DEFAULT 0,
    total_cost REAL DEFAULT 0.0,
    first_request_time DATETIME,
    last_request_time DATETIME,
    models_used TEXT
);
CREATE INDEX IF NOT EXISTS idx_session_last_request ON llm_session_summaries(last_request_time);
)sql";

// The SQLite error's message becomes the single cause beneath the given message.
LogError failed(std::string message, const sqlite::Error& cause) { return LogError{std::move(message), {cause.message}}; }

// Converts a pool result to a LogResult, prefixing any failure with the message. The void case
// yields an empty success.
template <class T>
LogResult<T> lift(std::string message, std::expected<T, sqlite::Error> result) {
  if (!result) return std::unexpected(failed(std::move(message), result.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

// Texts of a row are bound without a copy: they outlive the statement's run,
// each row binds every parameter anew, and a statement given back to its
// cache drops its bindings. The copies cost some 2,500 instructions a
// model call.
void bind_text(Statement& statement, int index, const std::string& value) { statement.bindNoCopy(index, value); }

// An absent value binds SQL NULL.
void bind_text(Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) bind_text(statement, index, *value);
  else statement.bind(index);
}

// Only the leading tilde of "~", "~/…" or "~\…" is replaced, and only when HOME is set. Afterwards
// every backslash becomes a slash. With HOME=/home/u, "~\logs\a.db" becomes "/home/u/logs/a.db",
// while "~user/a.db" is left as is.
std::string expand_home(std::string path) {
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    if (const char* home = vq_infra::process::env_setting("HOME")) path.replace(0, 1, home);
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Lenient column readers: NULL or a value of another type gives the default.
std::int64_t int_or_zero(const Statement& row, int index) {
  auto column = row.getColumn(index);
  // Only SQLITE_INTEGER is read, so a text such as "5" gives 0.
  return column.getType() == SQLITE_INTEGER ? column.getInt64() : 0;
}
double real_or_zero(const Statement& row, int index) {
  auto column = row.getColumn(index);
  int type = column.getType();
  // Integer-typed values are accepted too, so whole-number costs stored as integers still count.
  return type == SQLITE_FLOAT || type == SQLITE_INTEGER ? column.getDouble() : 0.0;
}
std::optional<std::string> text_or_none(const Statement& row, int index) {
  auto column = row.getColumn(index);
  if (column.getType() != SQLITE_TEXT) return std::nullopt;
  return column.getString();
}
std::optional<LogTime> time_or_none(const Statement& row, int index) {
  auto text = text_or_none(row, index);
  // A text that does not parse as a time gives none rather than failing the read.
  return text ? parse_log_time(*text) : std::nullopt;
}
// Required columns throw, which fails the whole read.
std::string required_text(const Statement& row, int index) {
  auto text = text_or_none(row, index);
  if (!text) throw std::runtime_error(fmt::format("column {} is not text", row.getColumnName(index)));
  return *text;
}
LogTime required_time(const Statement& row, int index) {
  auto time = parse_log_time(required_text(row, index));
  if (!time) throw std::runtime_error(fmt::format("column {} is not a time", row.getColumnName(index)));
  return *time;
}

// " AND "-joined conditions after "WHERE 1=1", with their values in order.
struct Conditions {
  std::string sql;
  std::vector<std::string> values;
  void add(const char* condition, const std::optional<std::string>& value) {
    if (!value) return;
    sql += " AND ";
    sql += condition;
    values.push_back(*value);
  }
  void add(const char* condition, const std::optional<LogTime>& time) {
    if (time) add(condition, std::optional<std::string>(log_time_text(*time)));
  }
  void bind(Statement& statement) const {
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
  }
};

// The eleven placeholders match insert_request's bind indices 1 to 11 in column order.
constexpr const char* kInsertRequest =
    "INSERT INTO llm_requests (request_id, chat_id, session_id, human_user_id, message_id, "
    "agent_id, model_name, provider, messages, request_params, request_time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertResponse =
    "INSERT INTO llm_responses (request_id, response_text, finish_reason, prompt_tokens, "
    "completion_tokens, cached_tokens, cache_creation_tokens, total_tokens, cost, "
    "response_time_ms, success, error_message, response_time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// An existing row keeps its first request time and its model list.
constexpr const char* kUpsertSession =
    "INSERT INTO llm_session_summaries (session_id, total_requests, total_tokens, prompt_tokens, "
    "completion_tokens, cached_tokens, cache_creation_tokens, total_cost, first_request_time, "
    "last_request_time, models_used) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(session_id) DO UPDATE SET total_requests = total_requests + 1, "
    "total_tokens = total_tokens + excluded.total_tokens, "
    "prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
    "completion_tokens = completion_tokens + excluded.completion_tokens, "
    "cached_tokens = cached_tokens + excluded.cached_tokens, "
    "cache_creation_tokens = cache_creation_tokens + excluded.cache_creation_tokens, "
    "total_cost = total_cost + excluded.total_cost, last_request_time = excluded.last_request_time "
    "RETURNING total_requests";

// Writes a JSON array by appending each message. A comma goes before every message except the
// first, detected by the text being longer than "[", and no messages gives "[]".
std::string messages_text(const LLMRequestRecord& request) {
  std::string text = "[";
  for (const auto& message : request.messages) {
    if (text.size() > 1) text += ',';
    message.append_json(text);
  }
  text += ']';
  return text;
}

// The writers below run a statement prepared from the matching SQL above,
// fresh or reused. A reused statement may carry the failure of the row
// before it, which is not this row's: tryReset clears it without throwing.
void insert_request(Statement& statement, const LLMRequestRecord& request, const std::string& messages) {
  statement.tryReset();
  // This local must stay alive until exec below, because bind_text binds without copying.
  const std::string requested_at = log_time_text(log_time(request.request_time));
  bind_text(statement, 1, request.request_id);
  bind_text(statement, 2, request.chat_id);
  bind_text(statement, 3, request.session_id);
  bind_text(statement, 4, request.human_user_id);
  bind_text(statement, 5, request.message_id);
  bind_text(statement, 6, request.agent_id);
  bind_text(statement, 7, request.model_name);
  bind_text(statement, 8, request.provider);
  bind_text(statement, 9, messages);
  bind_text(statement, 10, request.request_params);
  bind_text(statement, 11, requested_at);
  statement.exec();
}

void insert_response(Statement& statement, const LLMResponseLog& response) {
  statement.tryReset();
  const std::string responded_at = log_time_text(response.response_time);
  const auto& counts = response.token_counts;
  bind_text(statement, 1, response.request_id);
  bind_text(statement, 2, response.response_text);
  bind_text(statement, 3, response.finish_reason);
  statement.bind(4, static_cast<std::int64_t>(counts.prompt_tokens));
  statement.bind(5, static_cast<std::int64_t>(counts.completion_tokens));
  statement.bind(6, static_cast<std::int64_t>(counts.cached_tokens));
  statement.bind(7, static_cast<std::int64_t>(counts.cache_creation_tokens));
  // The sum is taken in 64 bits, so two large 32-bit counts cannot wrap. Cache counts are not
  // added because the prompt count already includes them, so 120 prompt and 30 completion tokens
  // store 150.
  statement.bind(8, static_cast<std::int64_t>(counts.prompt_tokens) + counts.completion_tokens);
  if (response.cost) statement.bind(9, *response.cost);
  else statement.bind(9);
  if (response.response_time_ms) statement.bind(10, static_cast<std::int64_t>(*response.response_time_ms));
  else statement.bind(10);
  // success is stored as 1 or 0, the two values the usage query counts.
  statement.bind(11, response.success ? 1 : 0);
  bind_text(statement, 12, response.error_message);
  bind_text(statement, 13, responded_at);
  statement.exec();
}

// The session's request count after the upsert.
std::int64_t upsert_session(Statement& statement, const SessionUsage& usage) {
  statement.tryReset();
  // The same time fills first_request_time and last_request_time for a new row. On conflict only
  // last_request_time takes it.
  const std::string now = log_time_text(log_time(std::chrono::system_clock::now()));
  const auto& counts = usage.counts;
  statement.bind(1, usage.session_id);
  statement.bind(2, static_cast<std::int64_t>(counts.prompt_tokens) + counts.completion_tokens);
  statement.bind(3, static_cast<std::int64_t>(counts.prompt_tokens));
  statement.bind(4, static_cast<std::int64_t>(counts.completion_tokens));
  statement.bind(5, static_cast<std::int64_t>(counts.cached_tokens));
  statement.bind(6, static_cast<std::int64_t>(counts.cache_creation_tokens));
  statement.bind(7, usage.cost);
  statement.bind(8, now);
  statement.bind(9, now);
  // The model list is a one-element JSON array such as ["m"]. It is kept only when the row is
  // created.
  statement.bind(10, vq_infra::json::to_string(vq_infra::json::Json::array({usage.model})));
  // executeStep yields the RETURNING row with the session's new request count, which is 1 for a
  // freshly created row; 0 if no row comes back.
  return statement.executeStep() ? statement.getColumn(0).getInt64() : 0;
}

// A batch's statements, taken on first use from the connection's prepared
// ones: batches of a row or two, as sequential calls give, spent more on
// preparing the statements than on writing the rows.
struct BatchStatements {
  Database& db;
  std::optional<sqlite::Prepared> request, response, session;
  // Prepares a slot's statement only on its first use in the batch. A batch of request rows alone
  // never prepares the response or session statements.
  Statement& get(std::optional<sqlite::Prepared>& slot, const char* sql) {
    if (!slot) slot.emplace(db, sql);
    return **slot;
  }
};

// Each failure is logged and swallowed, so the rest of the batch still runs in the same
// transaction. A failed response insert returns before its session upsert, so totals move only
// with their row. If a response's request row is absent, the foreign key makes that response
// insert fail as well.
void write_row(BatchStatements& statements, const LogWrite& row) {
  if (const auto* request = std::get_if<LLMRequestRecord>(&row)) {
    try {
      insert_request(statements.get(statements.request, kInsertRequest), *request, messages_text(*request));
    } catch (const std::exception& e) {
      VQ_WARN(kTarget, "Failed to insert request log {}: {}", request->request_id, e.what());
    }
    return;
  }
  const auto& outcome = std::get<LoggedOutcome>(row);
  try {
    insert_response(statements.get(statements.response, kInsertResponse), outcome.row);
  } catch (const std::exception& e) {
    VQ_WARN(kTarget, "Failed to insert response log {}: {}", outcome.row.request_id, e.what());
    return;
  }
  if (!outcome.session) return;
  try {
    upsert_session(statements.get(statements.session, kUpsertSession), *outcome.session);
  } catch (const std::exception& e) {
    VQ_WARN(kTarget, "Failed to update session summary {}: {}", outcome.session->session_id, e.what());
  }
}

}  // namespace

boost::asio::awaitable<LogResult<std::shared_ptr<SqliteLLMLogRepository>>> SqliteLLMLogRepository::open(
    std::string database_path) {
  // The path may be a URL, so it is redacted before logging.
  VQ_INFO(kTarget, "Initializing SQLite LLM log repository: {}", vq_infra::log::redact_url(database_path));
  std::string path = expand_home(std::move(database_path));
  // A plain path is opened as a file path. Spelling it as "sqlite:///" + path
  // would make a relative path absolute (rooted at "/").
  sqlite::UrlTarget target{path, {}};
  if (path.starts_with("sqlite://")) {
    auto parsed = sqlite::parse_url(path);
    if (!parsed) co_return std::unexpected(LogError{parsed.error().message, {}});
    target = std::move(*parsed);
  }
  // These options are set after parsing, so they replace whatever the URL gave for the same
  // fields.
  target.options.max_connections = 10;
  target.options.foreign_keys = true;
  // Two commits per model call: an fsync each would cost more than the call's
  // own overhead; the log may lose its last rows on a power cut.
  target.options.sync_on_checkpoint_only = true;
  target.options.acquire_timeout = std::chrono::seconds(30);
  target.options.idle_timeout = std::chrono::minutes(10);
  target.options.max_lifetime = std::chrono::minutes(30);

  auto parent = std::filesystem::path(target.path).parent_path();
  // ":memory:" and bare file names such as "logs.db", whose parent is empty, skip directory
  // creation.
  if (target.path != ":memory:" && !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) co_return std::unexpected(LogError{"Failed to create directory: " + parent.string(), {ec.message()}});
    VQ_DEBUG(kTarget, "Ensured parent directory exists: {}", parent.string());
  }
  VQ_DEBUG(kTarget, "Using SQLite database file: {}", target.path);

  // Opened once at start-up, before any request is served.
  auto pool = sqlite::Pool::open(target.path, target.options);
  if (!pool) co_return std::unexpected(failed("Failed to connect to SQLite database", pool.error()));

  VQ_DEBUG(kTarget, "Running LLM logging database migrations...");
  // exec runs the whole multi-statement schema script in one call.
  auto migrate = [](Database& db) { db.exec(kSchema); };
  auto migrated = co_await pool->run(std::move(migrate));
  if (!migrated) co_return std::unexpected(failed("Failed to run migrations", migrated.error()));
  VQ_INFO(kTarget, "LLM logging database migrations completed");
  VQ_INFO(kTarget, "SQLite LLM log repository initialized successfully");
  co_return std::make_shared<SqliteLLMLogRepository>(std::move(*pool));
}

boost::asio::awaitable<LogResult<std::string>> SqliteLLMLogRepository::log_request(LLMRequestRecord request) {
  // The message JSON is built before the pool run, outside the lock. request is captured by
  // reference, which stays valid because the coroutine frame lives across the co_await. The
  // statement is prepared anew for each call, unlike in write_batch.
  auto insert = [this, &request, text = messages_text(request)](Database& db) {
    std::lock_guard lock(write_mutex_);
    Statement statement(db, kInsertRequest);
    insert_request(statement, request, text);
  };
  auto written = lift("Failed to insert request log", co_await pool_.run(std::move(insert)));
  if (!written) co_return std::unexpected(std::move(written.error()));
  VQ_DEBUG(kTarget, "Logged request: {}", request.request_id);
  // The returned id is the record's own request_id, not the table's integer id.
  co_return request.request_id;
}

boost::asio::awaitable<LogResult<void>> SqliteLLMLogRepository::log_response(LLMResponseLog response) {
  auto insert = [this, &response](Database& db) {
    std::lock_guard lock(write_mutex_);
    Statement statement(db, kInsertResponse);
    insert_response(statement, response);
  };
  auto written = lift("Failed to insert response log", co_await pool_.run(std::move(insert)));
  if (written) VQ_DEBUG(kTarget, "Logged response for request: {}", response.request_id);
  co_return written;
}

void SqliteLLMLogRepository::write_batch(std::vector<LogWrite>& rows) {
  // An empty batch returns without taking a connection or opening a transaction.
  if (rows.empty()) return;
  // One transaction for the whole batch: a commit per row would bound the
  // log at a few thousand rows a second.
  auto write = [this, &rows](Database& db) {
    std::lock_guard lock(write_mutex_);
    // Rows failing inside write_row do not abort the transaction. Only a failure of the
    // transaction or connection reaches the warning below, and then the whole batch is reported.
    sqlite::immediate_transaction(db, [&] {
      BatchStatements statements{db, {}, {}, {}};
      for (const auto& row : rows) write_row(statements, row);
    });
  };
  // pool_.with runs write on the calling thread and returns its result at once, so write_batch
  // returns only after the batch has committed or failed.
  if (auto written = pool_.with(write); !written)
    VQ_WARN(kTarget, "Failed to write {} request log rows: {}", rows.size(), written.error().message);
}

boost::asio::awaitable<LogResult<UsageAggregate>> SqliteLLMLogRepository::get_usage_stats(LLMLogFilter filter) {
  // Filters on chat, session, user, model and the inclusive time range; limit is not used here.
  // The inner join counts response rows with their request, so requests without a response are
  // left out.
  Conditions where;
  where.add("req.chat_id = ?", filter.chat_id);
  where.add("req.session_id = ?", filter.session_id);
  where.add("req.human_user_id = ?", filter.human_user_id);
  where.add("req.model_name = ?", filter.model_name);
  where.add("req.request_time >= ?", filter.start_time);
  where.add("req.request_time <= ?", filter.end_time);
  auto query = [&where](Database& db) {
    Statement statement(
        db,
        "SELECT COUNT(*) AS total_requests, "
        "SUM(CASE WHEN r.success = 1 THEN 1 ELSE 0 END) AS successful_requests, "
        "SUM(CASE WHEN r.success = 0 THEN 1 ELSE 0 END) AS failed_requests, "
        "COALESCE(SUM(r.total_tokens), 0) AS total_tokens, "
        "COALESCE(SUM(r.prompt_tokens), 0) AS prompt_tokens, "
        "COALESCE(SUM(r.completion_tokens), 0) AS completion_tokens, "
        "COALESCE(SUM(r.cached_tokens), 0) AS cached_tokens, "
        "COALESCE(SUM(r.cache_creation_tokens), 0) AS cache_creation_tokens, "
        "COALESCE(SUM(r.cost), 0.0) AS total_cost, "
        "COALESCE(AVG(r.response_time_ms), 0.0) AS avg_response_time_ms, "
        "MIN(req.request_time) AS start_time, MAX(req.request_time) AS end_time "
        "FROM llm_responses r JOIN llm_requests req ON r.request_id = req.request_id WHERE 1=1" +
            where.sql);
    where.bind(statement);
    UsageAggregate stats;
    // An aggregate over no rows still yields one row. COUNT gives 0, the NULL CASE sums become 0
    // through int_or_zero, and MIN and MAX give NULL, so both times stay none.
    if (!statement.executeStep()) return stats;
    stats.total_requests = int_or_zero(statement, 0);
    stats.successful_requests = int_or_zero(statement, 1);
    stats.failed_requests = int_or_zero(statement, 2);
    stats.total_tokens = int_or_zero(statement, 3);
    stats.prompt_tokens = int_or_zero(statement, 4);
    stats.completion_tokens = int_or_zero(statement, 5);
    stats.cached_tokens = int_or_zero(statement, 6);
    stats.cache_creation_tokens = int_or_zero(statement, 7);
    stats.total_cost = real_or_zero(statement, 8);
    stats.avg_response_time_ms = real_or_zero(statement, 9);
    stats.start_time = time_or_none(statement, 10);
    stats.end_time = time_or_none(statement, 11);
    return stats;
  };
  co_return lift("Failed to fetch usage stats", co_await pool_.run(std::move(query)));
}

boost::asio::awaitable<LogResult<std::vector<RequestDetail>>> SqliteLLMLogRepository::get_request_details(
    LLMLogFilter filter) {
  // Only chat, session and the time range filter details. The user and model fields of the filter
  // are not applied here.
  Conditions where;
  where.add("req.chat_id = ?", filter.chat_id);
  where.add("req.session_id = ?", filter.session_id);
  where.add("req.request_time >= ?", filter.start_time);
  where.add("req.request_time <= ?", filter.end_time);
  std::string sql =
      "SELECT req.request_id, req.chat_id, req.model_name, req.messages, req.request_time, r.response_text, "
      "r.response_time, r.prompt_tokens, r.completion_tokens, r.cached_tokens, r.cache_creation_tokens, r.cost, "
      "r.response_time_ms, r.success, r.error_message FROM llm_requests req LEFT JOIN llm_responses r "
      "ON req.request_id = r.request_id WHERE 1=1" +
      where.sql + " ORDER BY req.request_time DESC";
  // The limit is written into the SQL as a number, not a placeholder, so the bound values keep
  // their positions. Because of the LEFT JOIN, a request without a response appears with NULL
  // response columns, read as zeros, no cost and success false.
  if (filter.limit) sql += fmt::format(" LIMIT {}", *filter.limit);
  bool bad_messages = false;
  auto query = [&](Database& db) {
    Statement statement(db, sql);
    where.bind(statement);
    std::vector<RequestDetail> details;
    while (statement.executeStep()) {
      RequestDetail detail;
      detail.request_id = required_text(statement, 0);
      detail.chat_id = text_or_none(statement, 1);
      detail.model_name = required_text(statement, 2);
      auto messages = read_chat_messages(required_text(statement, 3));
      // On unreadable messages the loop stops and returns the rows read so far. The flag, checked
      // after the pool run, turns that partial list into an error.
      if (!messages) {
        bad_messages = true;
        return details;
      }
      detail.messages = std::move(*messages);
      detail.request_time = required_time(statement, 4);
      detail.response_text = text_or_none(statement, 5);
      detail.response_time = time_or_none(statement, 6);
      // The 64-bit counts are narrowed to 32 bits for RequestDetail.
      detail.prompt_tokens = static_cast<std::int32_t>(int_or_zero(statement, 7));
      detail.completion_tokens = static_cast<std::int32_t>(int_or_zero(statement, 8));
      detail.cached_tokens = static_cast<std::int32_t>(int_or_zero(statement, 9));
      detail.cache_creation_tokens = static_cast<std::int32_t>(int_or_zero(statement, 10));
      // Unlike real_or_zero, a NULL cost stays none, so an unknown cost is kept apart from a zero
      // one.
      if (auto c = statement.getColumn(11); c.getType() == SQLITE_FLOAT || c.getType() == SQLITE_INTEGER)
        detail.cost = c.getDouble();
      if (auto c = statement.getColumn(12); c.getType() == SQLITE_INTEGER) detail.response_time_ms = c.getInt64();
      detail.success = int_or_zero(statement, 13) != 0;
      detail.error_message = text_or_none(statement, 14);
      details.push_back(std::move(detail));
    }
    return details;
  };
  auto details = lift("Failed to fetch request details", co_await pool_.run(std::move(query)));
  if (details && bad_messages) co_return std::unexpected(LogError{"Failed to deserialize messages", {}});
  co_return details;
}

boost::asio::awaitable<LogResult<std::optional<SessionSummary>>> SqliteLLMLogRepository::get_session_summary(
    std::string session_id) {
  auto query = [&session_id](Database& db) -> std::optional<SessionSummary> {
    Statement statement(db,
                        "SELECT session_id, total_requests, total_tokens, prompt_tokens, completion_tokens, "
                        "cached_tokens, cache_creation_tokens, total_cost, first_request_time, last_request_time, "
                        "models_used FROM llm_session_summaries WHERE session_id = ?");
    statement.bind(1, session_id);
    // A missing session is not an error; it yields an empty optional.
    if (!statement.executeStep()) return std::nullopt;
    SessionSummary summary;
    summary.session_id = required_text(statement, 0);
    summary.total_requests = static_cast<std::int32_t>(int_or_zero(statement, 1));
    summary.total_tokens = int_or_zero(statement, 2);
    summary.prompt_tokens = int_or_zero(statement, 3);
    summary.completion_tokens = int_or_zero(statement, 4);
    summary.cached_tokens = int_or_zero(statement, 5);
    summary.cache_creation_tokens = int_or_zero(statement, 6);
    summary.total_cost = real_or_zero(statement, 7);
    summary.first_request_time = required_time(statement, 8);
    summary.last_request_time = required_time(statement, 9);
    // A NULL model list reads as "[]". An unreadable one leaves models_used empty rather than
    // failing the read.
    auto models = vq_infra::json::read<std::vector<std::string>>(text_or_none(statement, 10).value_or("[]"));
    if (models) summary.models_used = std::move(*models);
    return summary;
  };
  co_return lift("Failed to fetch session summary", co_await pool_.run(std::move(query)));
}

boost::asio::awaitable<LogResult<void>> SqliteLLMLogRepository::update_session_summary(std::string session_id,
                                                                                      TokenCounts counts, double cost,
                                                                                      std::string model) {
  SessionUsage usage{std::move(session_id), counts, cost, std::move(model)};
  auto upsert = [this, &usage](Database& db) {
    std::lock_guard lock(write_mutex_);
    Statement statement(db, kUpsertSession);
    return upsert_session(statement, usage);
  };
  auto total = co_await pool_.run(std::move(upsert));
  // The pool's message is passed on without a prefix, unlike the errors built by lift.
  if (!total) co_return std::unexpected(LogError{total.error().message, {}});
  // The RETURNING count is 1 only for a row the upsert created, which picks between the two debug
  // messages.
  if (*total == 1) VQ_DEBUG(kTarget, "Created new session summary for: {}", usage.session_id);
  else VQ_DEBUG(kTarget, "Updated session summary for: {}", usage.session_id);
  co_return LogResult<void>{};
}

}  // namespace vq_core::llm
