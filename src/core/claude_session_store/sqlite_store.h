#pragma once
// The SQLite back end: chains, legacy mapping and checkpoints in one
// database file, reached through one connection. Each opening moves mapping
// entries whose key has no chain into a one-record chain.
#include <filesystem>

#include "core/claude_session_store/store.h"
#include "infra/sqlite/pool.h"

namespace vq_core::claude_session_store {

class SqliteClaudeSessionStore final : public ClaudeSessionStore {
 public:
  // A path ending in ".db" is the database file; any other names the folder
  // that holds "claude_sessions.db".
  static std::filesystem::path database_path(const std::string& configured);
  static std::expected<std::unique_ptr<SqliteClaudeSessionStore>, StoreError> open(const std::string& configured);

  StoreResult<std::optional<std::string>> get_session(std::string storage_key) override;
  StoreResult<void> set_session(std::string storage_key, std::string claude_session_id) override;
  StoreResult<void> remove_session(std::string storage_key) override;
  StoreResult<std::vector<SessionRecord>> get_session_chain(std::string storage_key) override;
  StoreResult<void> append_session_record(std::string storage_key, SessionRecord record) override;
  StoreResult<void> truncate_session_chain(std::string storage_key, std::uint64_t from_index) override;
  StoreResult<void> clear_session_chain(std::string storage_key) override;
  StoreResult<void> set_checkpoint(std::string chat_id, std::string client_session_id,
                                   std::string checkpoint_uuid) override;
  StoreResult<std::optional<std::string>> get_checkpoint(std::string chat_id, std::string client_session_id) override;
  StoreResult<void> delete_checkpoints_for_chat(std::string chat_id) override;

 private:
  explicit SqliteClaudeSessionStore(vq_infra::sqlite::Pool pool) : pool_(std::move(pool)) {}
  template <class F>
  auto run(F work) -> StoreResult<typename std::invoke_result_t<F&, SQLite::Database&>::value_type>;

  // One connection: the pool's lease is the lock that serialises statements.
  vq_infra::sqlite::Pool pool_;
};

}  // namespace vq_core::claude_session_store
