/*
 * Builds the process's Claude session store from environment variables and keeps the shared
 * instance, along with helpers every back end uses: JSON conversion of a chain record, error text,
 * the current timestamp and the checkpoint key. create_claude_session_store reads the type and
 * path, lower-cases the type and opens either the JSON or the SQLite back end.
 * shared_claude_session_store runs that creation on the blocking pool and keeps only a successful
 * result.
 */
#include "core/claude_session_store/store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/agent_system/agent_message.h"
#include "core/claude_session_store/file_store.h"
#include "core/claude_session_store/sqlite_store.h"
#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/process/secret_settings.h"

namespace vq_core::claude_session_store {
namespace {

// This is the default path for both "file" and "json" when CLAUDE_SESSION_STORE_PATH is unset or
// not UTF-8.
constexpr std::string_view kDefaultPath = "project_database/claude_sessions.json";
// Where the SQLite back end keeps its database when no path is configured:
// beside the JSON back end's files, never in place of its sessions file.
constexpr std::string_view kDefaultSqlitePath = "project_database/claude_sessions.db";

// An unset variable, or one that is not UTF-8, reads as absent.
std::optional<std::string> env_text(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  if (value == nullptr || !vq_core::utils::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Each char is cast to unsigned char first, so bytes above 0x7F reach std::tolower as non-negative
// values, which it requires.
std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

SessionRecord SessionRecord::read_json(vq_infra::json::RecordReader& r) {
  SessionRecord record;
  // Both ids must be present. checkpoint_uuid and created_at become std::nullopt when absent,
  // which matches to_json leaving them out.
  record.claude_session_id = r.required<std::string>("claude_session_id");
  record.client_session_id = r.required<std::string>("client_session_id");
  record.checkpoint_uuid = r.field<std::optional<std::string>>("checkpoint_uuid", std::nullopt);
  record.created_at = r.field<std::optional<std::string>>("created_at", std::nullopt);
  return record;
}

Json SessionRecord::to_json() const {
  Json out = Json::object();
  out["claude_session_id"] = claude_session_id;
  out["client_session_id"] = client_session_id;
  vq_infra::json::set_if_present(out, "checkpoint_uuid", checkpoint_uuid);
  vq_infra::json::set_if_present(out, "created_at", created_at);
  return out;
}

std::string StoreError::display() const { return cause.empty() ? message : message + ": " + cause; }

std::string created_at_now() { return agent_system::rfc3339_utc(agent_system::utc_now()); }

// Reserving the joined size up front avoids regrowth. For example, chat "c1" and session "s2" give
// "c1:s2".
std::string checkpoint_key(std::string_view chat_id, std::string_view client_session_id) {
  std::string key;
  key.reserve(chat_id.size() + 1 + client_session_id.size());
  key.append(chat_id).append(":").append(client_session_id);
  return key;
}

std::expected<std::shared_ptr<ClaudeSessionStore>, StoreError> create_claude_session_store() {
  const std::optional<std::string> type_text = env_text("CLAUDE_SESSION_STORE_TYPE");
  const std::optional<std::string> path_text = env_text("CLAUDE_SESSION_STORE_PATH");
  // An unset or non-UTF-8 type reads as "file". Comparison is on the lower-cased text, so "SQLite"
  // or "JSON" select their back ends.
  const std::string type = ascii_lower(type_text.value_or("file"));
  if (type == "file" || type == "json") {
    // An open failure passes the back end's StoreError through unchanged. On success, its
    // unique_ptr becomes the shared_ptr the interface returns.
    auto store = FileClaudeSessionStore::open(std::string(path_text.value_or(std::string(kDefaultPath))));
    if (!store) return std::unexpected(store.error());
    return std::shared_ptr<ClaudeSessionStore>(std::move(*store));
  }
  if (type == "sqlite") {
    auto store = SqliteClaudeSessionStore::open(path_text.value_or(std::string(kDefaultSqlitePath)));
    if (!store) return std::unexpected(store.error());
    return std::shared_ptr<ClaudeSessionStore>(std::move(*store));
  }
  // The message quotes the type as it was given, before lower-casing.
  return std::unexpected(
      StoreError{"Unknown Claude session store type: " + type_text.value_or("") + ". Use: file, json, sqlite", ""});
}

boost::asio::awaitable<std::expected<std::shared_ptr<ClaudeSessionStore>, StoreError>> shared_claude_session_store() {
  // Creation touches the disk, so it runs on the blocking pool; uses that
  // arrive meanwhile wait on the mutex for its outcome.
  auto work = []() -> std::expected<std::shared_ptr<ClaudeSessionStore>, StoreError> {
    // These function-local statics are one mutex and one instance for the whole process. Holding
    // the lock across creation makes concurrent first callers wait, so only one store is ever
    // opened.
    static std::mutex mutex;
    static std::shared_ptr<ClaudeSessionStore> instance;  // guarded by mutex
    std::lock_guard lock(mutex);
    if (instance) return instance;
    auto created = create_claude_session_store();
    // A failure leaves instance null, so the next call tries creation again. The inner error's
    // display text becomes the outer error's cause.
    if (!created) return std::unexpected(StoreError{"Failed to create Claude session store", created.error().display()});
    instance = *created;
    return instance;
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

}  // namespace vq_core::claude_session_store
