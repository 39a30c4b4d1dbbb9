#pragma once
// The process-wide front of the conversation store: one repository and one
// cache, shared by reference among all users.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/conversation/cache.h"
#include "core/config/domains/conversation.h"
#include "core/conversation/repository.h"

namespace vq_core::conversation {

// Where the store lives when no URL is given, and how it caches.
struct ConversationStoreSettings {
  std::string repository_type = "sqlite";
  std::string database_path = "~/.velquin/conversations/chat_conversations.db";
  // The configured URL; absent: the SQLite file at database_path.
  std::optional<std::string> database_url;
  ConversationCacheSettings cache;

  static ConversationStoreSettings from_config(const config::domains::conversation::ConversationRepoConfig& config);
};

struct DiscardResult {
  std::string method;                    // "session_based" or "timestamp_based"
  std::optional<std::string> fallback;   // "timestamp" or "not_found"
  std::uint32_t discarded = 0;
  bool target_found = false;
};

// The text a time is compared with the stored timestamps by: seconds since
// the epoch (10^12 and above counting as milliseconds is the caller's step),
// cut to whole seconds, as "%Y-%m-%d %H:%M:%S" in UTC.
std::string discard_timestamp_text(double seconds);

class ConversationService {
 public:
  template <typename T>
  using Result = boost::asio::awaitable<std::expected<T, ConversationError>>;

  // Opens the store at `database_url`, or at the configured location.
  static Result<std::shared_ptr<ConversationService>> create(std::optional<std::string> database_url,
                                                             ConversationStoreSettings settings = {});

  ConversationService(std::shared_ptr<SqliteConversationRepository> repository,
                      std::shared_ptr<ConversationCache> cache, ConversationCacheSettings cache_settings)
      : repository_(std::move(repository)), cache_(std::move(cache)), cache_settings_(cache_settings) {}

  Result<void> add_message(NewMessage message);
  Result<MessageList> get_messages(std::string chat_id, std::int64_t limit);
  Result<MessageList> get_messages_before_session(std::string chat_id, std::string session_id, std::int64_t limit);
  Result<void> create_conversation(ConversationRecord record);

  // Discards from the first row of the session on; without rows, from the
  // first session at or after `fallback_timestamp` when one is given.
  Result<DiscardResult> discard_sessions_from(std::string chat_id, std::string session_id,
                                              std::optional<double> fallback_timestamp);
  // Discards from the first session that has a row at or after `timestamp`
  // (seconds, or milliseconds from 10^12 on).
  Result<DiscardResult> discard_from_timestamp(std::string chat_id, double timestamp);

  SqliteConversationRepository& repository() { return *repository_; }

 private:
  std::shared_ptr<SqliteConversationRepository> repository_;
  std::shared_ptr<ConversationCache> cache_;
  ConversationCacheSettings cache_settings_;
};

}  // namespace vq_core::conversation
