/*
 * Fronts the SQLite conversation repository with a message cache. Writes go to the database first
 * and are then appended to the cache. Reads of recent messages try the cache before the database
 * and fill it on a miss, and discards mark rows in the database and then drop the chat's cached
 * entry. create picks the database URL (the given one, else the configured URL, else the SQLite
 * file at the configured path), makes the folder for that file, builds the cache and connects the
 * repository. Reads before a session and conversation creation go straight to the repository, and
 * repository errors are passed back as they come.
 */
#include "core/conversation/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "infra/async/blocking.h"
#include "infra/fs/home.h"
#include "infra/log/log.h"
#include "infra/time/utc_format.h"

namespace vq_core::conversation {
namespace {

constexpr const char* kTarget = "vq_core::conversation::service";

// Moves each row into its own shared pointer to a const message, the entry form the cache and
// callers hold.
MessageList shared_entries(std::vector<ConversationMessage> rows) {
  MessageList list;
  list.reserve(rows.size());
  for (auto& row : rows) list.push_back({std::make_shared<const ConversationMessage>(std::move(row)), 0});
  return list;
}

}  // namespace

ConversationStoreSettings ConversationStoreSettings::from_config(
    const config::domains::conversation::ConversationRepoConfig& config) {
  using Kind = config::domains::conversation::CacheKind;
  ConversationStoreSettings settings;
  settings.repository_type = config.repository_type;
  settings.database_path = config.sqlite_database_path;
  settings.database_url = config.database_url();
  settings.cache.ttl = config.cache.ttl_secs;
  settings.cache.max_messages = static_cast<std::size_t>(config.cache.max_messages);
  // Any cache kind other than Disabled or Redis maps to the in-memory cache.
  settings.cache.cache_type = config.cache.kind == Kind::Disabled ? ConversationCacheSettings::CacheType::Disabled
                              : config.cache.kind == Kind::Redis  ? ConversationCacheSettings::CacheType::Redis
                                                                   : ConversationCacheSettings::CacheType::Memory;
  return settings;
}

std::string discard_timestamp_text(double seconds) {
  using namespace std::chrono;
  std::int64_t whole = 0;
  // The range checks come before the cast because converting NaN or a double outside the int64
  // range to an integer is undefined; NaN counts as 0 and huge values saturate, while in-range
  // values truncate toward zero, so 12.9 gives 12 and -3.7 gives -3.
  if (std::isnan(seconds)) whole = 0;
  else if (seconds >= 9.2233720368547758e18) whole = std::numeric_limits<std::int64_t>::max();
  else if (seconds <= -9.2233720368547758e18) whole = std::numeric_limits<std::int64_t>::min();
  else whole = static_cast<std::int64_t>(std::trunc(seconds));
  // Years 1 to 9999 have the four-digit form the stored timestamps use.
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  // A time outside years 1 to 9999, including both saturated values, is replaced by the current
  // time rather than formatted.
  sys_seconds at = whole < kFirst || whole > kLast ? floor<std::chrono::seconds>(system_clock::now())
                                                   : sys_seconds{std::chrono::seconds{whole}};
  return vq_infra::time::format_utc(at, "%Y-%m-%d %H:%M:%S");
}

ConversationService::Result<std::shared_ptr<ConversationService>> ConversationService::create(
    std::optional<std::string> database_url, ConversationStoreSettings settings) {
  VQ_INFO(kTarget, "Initializing ConversationService");
  std::string url;
  // With a URL given, the folder step below is skipped; only the configured SQLite path gets its
  // folder made here.
  if (database_url) {
    url = *database_url;
    VQ_INFO(kTarget, "Using provided database URL: {}", vq_infra::log::redact_url(url));
  } else {
    url = settings.database_url.value_or(
        config::domains::conversation::ConversationRepoConfig::sqlite_url(settings.database_path));
    VQ_INFO(kTarget, "Using database URL from config: {}", vq_infra::log::redact_url(url));
    if (settings.repository_type == "sqlite") {
      // The same home folder the configured URL was expanded with.
      const std::string path = vq_infra::fs::expand_tilde(settings.database_path, vq_infra::fs::HomeRule::Variable);
      std::filesystem::path parent = std::filesystem::path(path).parent_path();
      // Folder creation touches the file system, so it runs off the event loop; an empty parent,
      // as for a bare file name, needs no folder.
      std::error_code ec = co_await vq_infra::blocking([&parent] {
        std::error_code error;
        if (!parent.empty()) std::filesystem::create_directories(parent, error);  // server-owned: the configured database
        return error;
      });
      // A failed folder creation is only logged; the connect below decides whether the store
      // opens.
      if (ec) VQ_WARN(kTarget, "Failed to create database directory {}: {}", parent.string(), ec.message());
    }
  }
  auto cache = ConversationCache::from_config(settings.cache);
  auto repository = co_await SqliteConversationRepository::connect(url);
  if (!repository) co_return std::unexpected(repository.error());
  co_return std::make_shared<ConversationService>(std::move(*repository), std::move(cache), settings.cache);
}

ConversationService::Result<void> ConversationService::add_message(NewMessage message) {
  auto stored = co_await repository_->add_message(std::move(message));
  if (!stored) co_return std::unexpected(stored.error());
  // The chat id is copied first because the stored row is moved into the cache entry.
  std::string chat_id = stored->chat_id;
  // The cache is touched only after the insert succeeded, so a failed insert leaves it unchanged.
  cache_->append(chat_id, {std::make_shared<const ConversationMessage>(std::move(*stored)), 0},
                 cache_settings_.max_messages, cache_settings_.ttl);
  co_return std::expected<void, ConversationError>{};
}

ConversationService::Result<MessageList> ConversationService::get_messages(std::string chat_id, std::int64_t limit) {
  // A negative limit becomes 0 for the cache lookup but reaches the repository unchanged.
  std::size_t cache_limit = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  if (auto cached = cache_->get(chat_id, cache_limit)) {
    VQ_INFO(kTarget, "Cache hit: chat_id={}, {} messages", chat_id, cached->size());
    co_return std::move(*cached);
  }
  VQ_INFO(kTarget, "Cache miss: chat_id={}, loading from DB", chat_id);
  auto rows = co_await repository_->get_recent_messages(chat_id, limit);
  if (!rows) co_return std::unexpected(rows.error());
  // The rows are the chat's whole live history when the limit is negative or the database returned
  // fewer than asked: limit 50 with 30 rows gives true, with 50 rows false, and the cache is told
  // which.
  bool whole_history = limit < 0 || rows->size() < static_cast<std::size_t>(limit);
  MessageList list = shared_entries(std::move(*rows));
  cache_->put(chat_id, list, cache_settings_.ttl, whole_history);
  co_return list;
}

ConversationService::Result<MessageList> ConversationService::get_messages_before_session(std::string chat_id,
                                                                                          std::string session_id,
                                                                                          std::int64_t limit) {
  auto rows = co_await repository_->get_messages_before_session(std::move(chat_id), std::move(session_id), limit);
  if (!rows) co_return std::unexpected(rows.error());
  co_return shared_entries(std::move(*rows));
}

ConversationService::Result<void> ConversationService::create_conversation(ConversationRecord record) {
  co_return co_await repository_->create_conversation(std::move(record));
}

ConversationService::Result<DiscardResult> ConversationService::discard_sessions_from(
    std::string chat_id, std::string session_id, std::optional<double> fallback_timestamp) {
  VQ_INFO(kTarget, "Attempting to discard sessions from {} in chat {}", session_id, chat_id);
  auto marked = co_await repository_->mark_sessions_discarded(chat_id, session_id);
  if (!marked) co_return std::unexpected(marked.error());
  // Rows of the session changed, so the cached history no longer matches the database and is
  // dropped.
  if (*marked > 0) {
    VQ_INFO(kTarget, "Discarded {} messages from session {}", *marked, session_id);
    cache_->invalidate(chat_id);
    co_return DiscardResult{"session_based", std::nullopt, static_cast<std::uint32_t>(*marked), true};
  }
  VQ_WARN(kTarget, "Session {} not found in conversation. This may happen due to network sync issues.", session_id);
  if (!fallback_timestamp) {
    VQ_WARN(kTarget, "Session {} not found and no fallback timestamp provided. Conversation discard skipped.",
            session_id);
    co_return DiscardResult{"session_based", "not_found", 0, false};
  }
  VQ_INFO(kTarget, "Falling back to timestamp-based discard: {}", *fallback_timestamp);
  auto result = co_await discard_from_timestamp(std::move(chat_id), *fallback_timestamp);
  if (!result) co_return std::unexpected(result.error());
  // This overwrites a "not_found" from the timestamp search, so the fallback field reads
  // "timestamp" either way; target_found and discarded tell the outcomes apart.
  result->fallback = "timestamp";
  co_return std::move(*result);
}

ConversationService::Result<DiscardResult> ConversationService::discard_from_timestamp(std::string chat_id,
                                                                                       double timestamp) {
  VQ_INFO(kTarget, "Finding session to discard from timestamp {} in chat {}", timestamp, chat_id);
  double seconds = timestamp;
  // For example 1.7e12 becomes 1.7e9 seconds; anything below 10^12 is used as seconds already.
  if (timestamp >= 1e12) {
    seconds = timestamp / 1000.0;
    VQ_DEBUG(kTarget, "Converted millisecond timestamp {} to seconds: {}", timestamp, seconds);
  }
  VQ_DEBUG(kTarget, "Finding first session after timestamp {} in chat {}", seconds, chat_id);
  auto session = co_await repository_->find_session_after_timestamp(chat_id, discard_timestamp_text(seconds));
  if (!session) co_return std::unexpected(session.error());
  if (!*session) {
    VQ_WARN(kTarget, "No session found at or after timestamp {:.2f} in chat {}.", seconds, chat_id);
    co_return DiscardResult{"timestamp_based", "not_found", 0, false};
  }
  VQ_INFO(kTarget, "Found session {} at or after timestamp {:.2f}", **session, seconds);
  auto marked = co_await repository_->mark_sessions_discarded(chat_id, **session);
  if (!marked) co_return std::unexpected(marked.error());
  VQ_INFO(kTarget, "Discarded {} messages from session {}", *marked, **session);
  // The cache entry is dropped here even when no row was changed.
  cache_->invalidate(chat_id);
  co_return DiscardResult{"timestamp_based", std::nullopt, static_cast<std::uint32_t>(*marked), true};
}

}  // namespace vq_core::conversation
