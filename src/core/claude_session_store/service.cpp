/*
 * Gives the request path a thin layer over one ClaudeSessionStore, with the chat id as the storage
 * key. Most methods forward straight to the store. push_session_record fills the record's time and
 * logs only after a successful append. truncate_chain_before reads the chain, finds the target's
 * position and truncates from there.
 */
#include "core/claude_session_store/service.h"

#include <algorithm>

#include "core/utils/utf8.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"

namespace vq_core::claude_session_store {
namespace {
constexpr const char* kTarget = "vq_core::claude_session_store::service";

// At most the first 12 characters.
std::string short_id(std::string_view id) {
  std::size_t end = 0;
  for (int chars = 0; chars < 12 && end < id.size(); ++chars) end = utils::ceil_char_boundary(id, end + 1);
  return std::string(id.substr(0, end));
}
}  // namespace

boost::asio::awaitable<std::expected<ClaudeSessionService, StoreError>> ClaudeSessionService::shared() {
  auto store = co_await shared_claude_session_store();
  // A store error passes through unchanged.
  if (!store) co_return std::unexpected(store.error());
  co_return ClaudeSessionService(std::move(*store));
}

StoreResult<std::optional<std::string>> ClaudeSessionService::get_session(std::string chat_id) const {
  co_return co_await store_->get_session(std::move(chat_id));
}

StoreResult<void> ClaudeSessionService::push_session_record(std::string chat_id, SessionRecord record,
                                                            std::string org_id, std::string human_user_id,
                                                            std::optional<std::string> app_id) const {
  if (!record.created_at) record.created_at = created_at_now();
  // Both ids are taken before `record` is moved into the append, because the log line needs them
  // afterwards.
  const std::string claude = short_id(record.claude_session_id);
  const std::string client = record.client_session_id;
  auto appended = co_await store_->append_session_record(chat_id, std::move(record));
  // On failure nothing is logged and the store's error is returned.
  if (!appended) co_return appended;
  VQ_INFO(kTarget, "Pushed session record for chat_id={}: claude={}, client={}, org_id={}, human_user_id={}, app_id={}",
          chat_id, claude, client, org_id, human_user_id, vq_infra::text::debug_opt(app_id));
  co_return appended;
}

StoreResult<std::vector<SessionRecord>> ClaudeSessionService::get_session_chain(std::string chat_id) const {
  co_return co_await store_->get_session_chain(std::move(chat_id));
}

StoreResult<std::optional<std::string>> ClaudeSessionService::get_checkpoint(std::string chat_id,
                                                                            std::string client_session_id) const {
  co_return co_await store_->get_checkpoint(std::move(chat_id), std::move(client_session_id));
}

StoreResult<void> ClaudeSessionService::truncate_chain_before(std::string chat_id,
                                                              std::string target_client_session) const {
  auto chain = co_await store_->get_session_chain(chat_id);
  if (!chain) co_return std::unexpected(chain.error());
  // This is the first record with that client session id.
  auto found = std::ranges::find(*chain, target_client_session, &SessionRecord::client_session_id);
  if (found == chain->end()) {
    VQ_WARN(kTarget, "Target client_session_id={} not found in chain for chat_id={} (chain length={})",
            target_client_session, chat_id, chain->size());
    // A missing target succeeds without touching the store.
    co_return std::expected<void, StoreError>{};
  }
  // The index of the match is the truncation point. For example, chain [a, b, c] with target b
  // gives 1, leaving [a], and a target at index 0 empties the chain.
  const auto position = static_cast<std::uint64_t>(found - chain->begin());
  auto cut = co_await store_->truncate_session_chain(chat_id, position);
  if (!cut) co_return cut;
  VQ_INFO(kTarget, "Truncated session chain for chat_id={} to {} records (before client_session={})", chat_id,
          position, target_client_session);
  co_return cut;
}

}  // namespace vq_core::claude_session_store
