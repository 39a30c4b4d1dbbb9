#pragma once
// The conversation database: tables `agents`, `conversations` and
// `conversation_messages` in one SQLite file, and every statement run on them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "infra/sqlite/pool.h"
#include "core/tools/result.h"

namespace vq_core::conversation {

// An error of the conversation store: the outermost message first, then its
// causes, joined by ": " in `message`.
struct ConversationError {
  std::string message;
};

// One stored row as the store hands it out.
struct ConversationMessage {
  std::optional<std::int64_t> sequence_number;
  std::string message_id;
  std::string chat_id;
  std::string session_id;
  std::string app_id;
  std::string message_type;
  std::string role;
  std::string content;
  std::optional<std::string> display_content;
  std::optional<std::string> raw_content;
  std::optional<nlohmann::ordered_json> metadata;
  std::optional<tools::Timestamp> timestamp;  // set by add_message only; reads do not select it
  bool is_discarded = false;

  bool operator==(const ConversationMessage&) const = default;
};

// The fields a caller gives when storing a message.
struct NewMessage {
  std::string chat_id;
  std::string session_id;
  std::string app_id;
  std::string message_type;
  std::string role;
  std::string content;
  std::optional<std::string> display_content;
  std::optional<std::string> raw_content;
};

// One row of `conversations`.
struct ConversationRecord {
  std::string chat_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> org_id;
  std::optional<std::string> app_id;  // "default_app" when absent
  std::optional<std::string> human_user_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> agent_engine;
  std::optional<std::string> title;
  bool is_active = true;
  std::optional<nlohmann::ordered_json> metadata;
};

// Reads a row of the twelve message columns (message_id ... metadata) by
// position. Required columns give the empty value for NULL; a value of the
// wrong storage class, or text that is not UTF-8, fails the row.
std::expected<ConversationMessage, std::string> read_message_row(const SQLite::Statement& row);

class SqliteConversationRepository {
 public:
  template <typename T>
  using Result = boost::asio::awaitable<std::expected<T, ConversationError>>;

  // Expands "~", creates the parent folder, opens the pool and the schema.
  static Result<std::shared_ptr<SqliteConversationRepository>> connect(std::string url);

  // Stores the row with the chat's next sequence number (assigned atomically).
  Result<ConversationMessage> add_message(NewMessage message);
  // The `limit` newest live rows, oldest first.
  Result<std::vector<ConversationMessage>> get_recent_messages(std::string chat_id, std::int64_t limit);
  // Live rows numbered below the session's first row, the newest `limit`, oldest first.
  Result<std::vector<ConversationMessage>> get_messages_before_session(std::string chat_id, std::string session_id,
                                                                        std::int64_t limit);
  // Discards the session's rows and every later row of the chat; the count of rows changed.
  Result<std::uint64_t> mark_sessions_discarded(std::string chat_id, std::string session_id);
  // The session of the chat's first row whose timestamp text is at or after `timestamp_text`.
  Result<std::optional<std::string>> find_session_after_timestamp(std::string chat_id, std::string timestamp_text);
  Result<void> create_conversation(ConversationRecord record);

  // Runs the schema statements (the column migration may fail harmlessly).
  static std::expected<void, std::string> initialize_schema(SQLite::Database& db);

  explicit SqliteConversationRepository(vq_infra::sqlite::Pool pool) : pool_(std::move(pool)) {}

 private:
  template <typename F>
  auto with_connection(F work) -> Result<typename std::invoke_result_t<F&, SQLite::Database&>::value_type>;

  vq_infra::sqlite::Pool pool_;
};

}  // namespace vq_core::conversation
