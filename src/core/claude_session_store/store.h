#pragma once
// The Claude session store: per chat, the ordered chain of Claude Code
// sessions that served its turns (the next request resumes the last one; a
// rewind cuts the chain before an earlier turn), a legacy one-session
// mapping, and the checkpoint uuids Claude Code can rewind files to. Two back
// ends keep it: JSON files and SQLite; one instance serves the process.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json/json.h"
#include "infra/json/reader.h"

namespace vq_core::claude_session_store {

using Json = vq_infra::json::Json;

// One link of a chat's chain.
struct SessionRecord {
  static constexpr std::string_view json_name = "SessionRecord";
  std::string claude_session_id;
  std::string client_session_id;
  std::optional<std::string> checkpoint_uuid;
  std::optional<std::string> created_at;

  static SessionRecord read_json(vq_infra::json::RecordReader& r);
  // Absent optional members are left out.
  Json to_json() const;
  bool operator==(const SessionRecord&) const = default;
};

// A back end's failure: its own message ("Failed to read sessions file") and
// the underlying cause (the file system's, the reader's or SQLite's text).
struct StoreError {
  std::string message;
  std::string cause;
  // "message: cause", or the message alone when there is no cause.
  std::string display() const;
};

template <class T>
using StoreResult = boost::asio::awaitable<std::expected<T, StoreError>>;

// The current UTC time as stored in `created_at`.
std::string created_at_now();
// "<chat id>:<client session id>"; a chat's checkpoints share "<chat id>:".
std::string checkpoint_key(std::string_view chat_id, std::string_view client_session_id);

class ClaudeSessionStore {
 public:
  virtual ~ClaudeSessionStore() = default;

  // The last record's Claude session id; an empty chain falls back to the
  // legacy mapping in the JSON back end only.
  virtual StoreResult<std::optional<std::string>> get_session(std::string storage_key) = 0;
  virtual StoreResult<void> set_session(std::string storage_key, std::string claude_session_id) = 0;
  // Mapping and chain, then the chat's checkpoints.
  virtual StoreResult<void> remove_session(std::string storage_key) = 0;
  virtual StoreResult<std::vector<SessionRecord>> get_session_chain(std::string storage_key) = 0;
  // Fills an absent `created_at` with the current time.
  virtual StoreResult<void> append_session_record(std::string storage_key, SessionRecord record) = 0;
  // Keeps the first `from_index` records.
  virtual StoreResult<void> truncate_session_chain(std::string storage_key, std::uint64_t from_index) = 0;
  virtual StoreResult<void> clear_session_chain(std::string storage_key) = 0;
  virtual StoreResult<void> set_checkpoint(std::string chat_id, std::string client_session_id,
                                           std::string checkpoint_uuid) = 0;
  virtual StoreResult<std::optional<std::string>> get_checkpoint(std::string chat_id,
                                                                 std::string client_session_id) = 0;
  // Every checkpoint whose key starts with "<chat id>:", compared exactly.
  virtual StoreResult<void> delete_checkpoints_for_chat(std::string chat_id) = 0;
};

// Chooses the back end from CLAUDE_SESSION_STORE_TYPE ("file", "json" or
// "sqlite", any letter case; default "file") and CLAUDE_SESSION_STORE_PATH.
std::expected<std::shared_ptr<ClaudeSessionStore>, StoreError> create_claude_session_store();

// The process's one store, created on first use; a failed creation keeps
// nothing, so the next use tries again ("Failed to create Claude session
// store", caused by the creation's error).
boost::asio::awaitable<std::expected<std::shared_ptr<ClaudeSessionStore>, StoreError>> shared_claude_session_store();

}  // namespace vq_core::claude_session_store
