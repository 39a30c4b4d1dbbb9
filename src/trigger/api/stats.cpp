// Health, statistics and the chat-message listing of the trigger API.
#include "infra/log/log.h"
#include "trigger/api/common.h"

#include <SQLiteCpp/Statement.h>
#include <date/date.h>

#include <chrono>

namespace vq_trigger::api {

namespace {

// Log target for this file.
constexpr const char* kTarget = "vq_trigger::api";

// RFC 3339 with "+00:00" and the fewest fraction digits (0, 3, 6 or 9) that
// show the time exactly.
std::string rfc3339_now() {
  using namespace std::chrono;
  // Seconds and the remaining nanoseconds are split so the fraction can be trimmed. For example,
  // 123000000 ns drops two groups of three zeros and prints ".123", 123456000 prints ".123456",
  // and exactly 0 prints no fraction.
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const auto secs = floor<seconds>(now);
  auto nanos = (now - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (nanos != 0) {
    int digits = 9;
    // Trimming stops at three digits, so milliseconds always show at least three.
    while (digits > 3 && nanos % 1000 == 0) {
      nanos /= 1000;
      digits -= 3;
    }
    // Zero padding keeps leading zeros: 5000000 ns trims to 5 with 3 digits and prints ".005".
    out += fmt::format(".{:0{}}", nanos, digits);
  }
  return out + "+00:00";
}

// Column numbers follow the SELECT in get_chat_messages. Nullable columns give null when empty,
// and the others give "".
Json message_object(SQLite::Statement& st) {
  const auto text = [&](int col, bool nullable) -> Json {
    auto c = st.getColumn(col);
    if (c.isNull()) return nullable ? Json(nullptr) : Json("");
    return c.getString();
  };
  Json o = Json::object();
  o["message_id"] = text(0, false);
  o["chat_id"] = text(1, false);
  o["session_id"] = text(2, true);
  o["message_type"] = text(3, true);
  o["role"] = text(4, true);
  o["content"] = text(5, false);
  o["display_content"] = text(6, false);
  o["raw_content"] = text(7, true);
  auto seq = st.getColumn(8);
  // A missing sequence number reads as 0.
  o["sequence_number"] = seq.isNull() ? 0 : seq.getInt64();
  o["timestamp"] = text(9, true);
  auto discarded = st.getColumn(10);
  // Only a non-zero integer counts as discarded; null, text or real values give false.
  o["is_discarded"] = discarded.isInteger() && discarded.getInt64() != 0;
  return o;
}

}  // namespace

// Every field but the timestamp is fixed; neither the database nor the scheduler is queried.
Answer health() {
  Json body = Json::object();
  body["status"] = "ok";
  body["timestamp"] = rfc3339_now();
  body["database"] = "sqlite";
  body["scheduler"] = "running";
  body["version"] = "0.1.0";
  return {200, std::move(body)};
}

asio::awaitable<Answer> get_stats(const TriggerManager& m) {
  auto count_all = [](storage::Store& store) {
    // All six counts run in one storage call: totals in 0 and 1, active counts in 2 and 3, then
    // tasks and executions.
    std::array<std::int64_t, 6> n{};
    n[0] = store.count("SELECT COUNT(*) FROM schedule_triggers");
    n[1] = store.count("SELECT COUNT(*) FROM webhook_triggers");
    n[2] = store.count("SELECT COUNT(*) FROM schedule_triggers WHERE status = 'active'");
    n[3] = store.count("SELECT COUNT(*) FROM webhook_triggers WHERE status = 'active'");
    n[4] = store.count("SELECT COUNT(*) FROM orvik_tasks");
    n[5] = store.count("SELECT COUNT(*) FROM executions");
    return n;
  };
  auto counts = co_await m.storage->run(std::move(count_all));
  // One failing count fails the whole answer with 500.
  if (!counts) co_return error_answer(500, "Stats query failed: " + counts.error().message);
  const auto& n = *counts;
  Json body = Json::object();
  body["total_triggers"] = n[0] + n[1];
  body["active_triggers"] = n[2] + n[3];
  // Every status other than 'active', such as paused or deleted, counts as inactive.
  body["inactive_triggers"] = n[0] + n[1] - n[2] - n[3];
  body["total_tasks"] = n[4];
  body["total_runs"] = n[5];
  co_return Answer{200, std::move(body)};
}

asio::awaitable<Answer> get_chat_messages(const TriggerManager& m, std::string chat_id) {
  // Without a message database the endpoint answers 503 without touching storage.
  if (!m.message_db)
    co_return error_answer(503, "Message DB is not configured. Provide message_db_path at startup.");
  auto pool = *m.message_db;
  auto read_chat = [chat_id](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT message_id, chat_id, session_id, message_type, role,\n"
                         "content, display_content, raw_content, sequence_number,\n"
                         "timestamp, is_discarded\n"
                         "FROM conversation_messages\n"
                         "WHERE chat_id = ?\n"
                         "ORDER BY sequence_number ASC, timestamp ASC");
    st.bind(1, chat_id);
    std::vector<Json> out;
    while (st.executeStep()) out.push_back(message_object(st));
    return out;
  };
  auto rows = co_await pool.run(std::move(read_chat));
  if (!rows) {
    VQ_ERROR(kTarget, "get_chat_messages query failed for {}: {}", chat_id, rows.error().message);
    co_return error_answer(500, "Failed to fetch messages: " + rows.error().message);
  }
  std::int64_t users = 0, assistants = 0, calls = 0, results = 0;
  Json data = Json::array();
  // Types outside these four count only toward total_messages. The type is read before the message
  // is moved into data.
  for (auto& message : *rows) {
    const Json& type = message["message_type"];
    if (type == "user_message") ++users;
    if (type == "assistant_response") ++assistants;
    if (type == "tool_call") ++calls;
    if (type == "tool_execution") ++results;
    data.push_back(std::move(message));
  }
  Json stats = Json::object();
  stats["total_messages"] = data.size();
  stats["user_messages"] = users;
  stats["assistant_responses"] = assistants;
  stats["tool_calls"] = calls;
  stats["tool_results"] = results;
  Json body = Json::object();
  body["success"] = true;
  body["chat_id"] = chat_id;
  body["data"] = std::move(data);
  body["stats"] = std::move(stats);
  co_return Answer{200, std::move(body)};
}

}  // namespace vq_trigger::api
