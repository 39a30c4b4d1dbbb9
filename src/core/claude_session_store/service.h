#pragma once
// The request path's view of the Claude session store: the session a chat
// resumes, the record of each completed turn, and what a rewind reads and
// cuts. The storage key is always the chat id.
#include <memory>

#include "core/claude_session_store/store.h"

namespace vq_core::claude_session_store {

class ClaudeSessionService {
 public:
  explicit ClaudeSessionService(std::shared_ptr<ClaudeSessionStore> store) : store_(std::move(store)) {}
  // Over the process's one store (created on first use).
  static boost::asio::awaitable<std::expected<ClaudeSessionService, StoreError>> shared();

  StoreResult<std::optional<std::string>> get_session(std::string chat_id) const;
  // Appends the record of a completed turn (its time filled when absent).
  StoreResult<void> push_session_record(std::string chat_id, SessionRecord record, std::string org_id,
                                        std::string human_user_id, std::optional<std::string> app_id) const;
  StoreResult<std::vector<SessionRecord>> get_session_chain(std::string chat_id) const;
  StoreResult<std::optional<std::string>> get_checkpoint(std::string chat_id, std::string client_session_id) const;
  // Keeps the records before the first one of `target_client_session`; a
  // target the chain lacks changes nothing (a warning, not an error).
  StoreResult<void> truncate_chain_before(std::string chat_id, std::string target_client_session) const;

  const std::shared_ptr<ClaudeSessionStore>& store() const { return store_; }

 private:
  std::shared_ptr<ClaudeSessionStore> store_;
};

}  // namespace vq_core::claude_session_store
