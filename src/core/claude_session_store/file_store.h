#pragma once
// The JSON-file back end: `claude_sessions.json` (legacy mapping and chains)
// and `claude_checkpoints.json` beside it. Nothing is cached: every operation
// reads its file whole, and every change writes it whole again through a
// temporary file renamed over the old one, so a save that dies half way
// leaves the previous file intact.
#include <filesystem>
#include <shared_mutex>

#include "core/claude_session_store/store.h"

namespace vq_core::claude_session_store {

class FileClaudeSessionStore final : public ClaudeSessionStore {
 public:
  // `path` with an extension is the sessions file; otherwise a folder that
  // holds it. The sessions file's folder is created ("Failed to create
  // directory: <folder>").
  static std::expected<std::unique_ptr<FileClaudeSessionStore>, StoreError> open(const std::filesystem::path& path);

  const std::filesystem::path& sessions_path() const { return sessions_path_; }
  const std::filesystem::path& checkpoints_path() const { return checkpoints_path_; }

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
  FileClaudeSessionStore(std::filesystem::path sessions, std::filesystem::path checkpoints)
      : sessions_path_(std::move(sessions)), checkpoints_path_(std::move(checkpoints)) {}

  std::filesystem::path sessions_path_;
  std::filesystem::path checkpoints_path_;
  // Held on the blocking pool's threads around each operation's file work:
  // shared to read, exclusive from a change's load to the end of its save.
  std::shared_mutex sessions_lock_;
  std::shared_mutex checkpoints_lock_;
};

}  // namespace vq_core::claude_session_store
