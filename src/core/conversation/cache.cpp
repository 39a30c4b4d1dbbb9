/*
 * Implements the conversation caches: from_config picks the no-op or the in-memory cache. The
 * memory cache keeps, for each chat, a packed message list, an expiry time and a flag telling
 * whether the list is the chat's whole history. put replaces a chat's list, append extends only a
 * list already present, and get serves the newest messages of a live list or drops an expired one.
 * Packing and unpacking run outside the lock, which guards only the map and the sweep threshold.
 */
#include "core/conversation/cache.h"

#include <algorithm>
#include <mutex>

#include "infra/log/log.h"

namespace vq_core::conversation {

std::shared_ptr<ConversationCache> ConversationCache::from_config(const ConversationCacheSettings& settings) {
  constexpr const char* kTarget = "vq_core::conversation::service";
  switch (settings.cache_type) {
    case ConversationCacheSettings::CacheType::Disabled:
      VQ_INFO(kTarget, "Conversation cache: disabled");
      return std::make_shared<NoopConversationCache>();
    case ConversationCacheSettings::CacheType::Redis:
      // A Redis setting is served by the memory cache, with a warning.
      VQ_WARN(kTarget, "Conversation cache: redis requested but not implemented, using memory");
      return std::make_shared<MemoryConversationCache>();
    case ConversationCacheSettings::CacheType::Memory:
      break;
  }
  VQ_INFO(kTarget, "Conversation cache: memory (ttl={}s, max_messages={})", settings.ttl, settings.max_messages);
  return std::make_shared<MemoryConversationCache>();
}

MemoryConversationCache::Clock::time_point MemoryConversationCache::expiry(std::uint64_t ttl_seconds) {
  // A lifetime beyond what the clock can hold is cut to about a century.
  constexpr std::uint64_t kMaxTtl = 100ull * 365 * 24 * 3600;
  return Clock::now() + std::chrono::seconds(std::min(ttl_seconds, kMaxTtl));
}

std::shared_ptr<const MemoryConversationCache::Cached> MemoryConversationCache::pack(const MessageEntry& entry) {
  // The control block and the packed message both come from the cache's pool.
  return std::allocate_shared<const Cached>(std::pmr::polymorphic_allocator<Cached>(&memory_),
                                           Cached{PackedMessage(*entry.message, &memory_), entry.token_count});
}

std::optional<MessageList> MemoryConversationCache::get(const std::string& chat_id, std::size_t limit) {
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(chat_id);
    if (it == entries_.end()) return std::nullopt;
    if (Clock::now() < it->second.expires_at) {
      const auto& messages = it->second.messages;
      // A list cut to its newest messages cannot serve a larger limit: with 10 cached, no whole
      // history and a limit of 20, the call is a miss.
      if (messages.size() < limit && !it->second.whole_history) return std::nullopt;
      // Keeps the newest limit entries: with 10 cached and a limit of 4, the first 6 are skipped;
      // a limit of 0 gives an empty list.
      std::size_t skip = messages.size() > limit ? messages.size() - limit : 0;
      const std::vector<std::shared_ptr<const Cached>> hit(messages.begin() + static_cast<std::ptrdiff_t>(skip), messages.end());
      // The hit copies only shared pointers, so the lock is released before the unpacking, which
      // allocates.
      lock.unlock();
      MessageList list;
      list.reserve(hit.size());
      for (const auto& cached : hit)
        list.push_back({std::make_shared<const ConversationMessage>(cached->message.unpack()), cached->token_count});
      return list;
    }
  }
  // The shared lock's scope has ended and an exclusive one is taken fresh, so the entry must be
  // looked up again.
  std::unique_lock lock(mutex_);
  // Removed only if still expired: a put or append may have renewed it meanwhile.
  if (auto it = entries_.find(chat_id); it != entries_.end() && Clock::now() >= it->second.expires_at)
    entries_.erase(it);
  return std::nullopt;
}

void MemoryConversationCache::put(const std::string& chat_id, MessageList messages, std::uint64_t ttl_seconds,
                                  bool whole_history) {
  // Messages are packed before the lock is taken.
  CachedList packed(&memory_);
  packed.reserve(messages.size());
  for (const auto& entry : messages) packed.push_back(pack(entry));
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(chat_id); it != entries_.end()) {
    it->second = Entry{std::move(packed), expiry(ttl_seconds), whole_history};
  } else {
    entries_.emplace(chat_id, Entry{std::move(packed), expiry(ttl_seconds), whole_history});
  }
  // Sweeping on insert keeps chats nobody reads again from piling up in the map.
  if (entries_.size() >= sweep_at_) sweep_expired_locked();
}

void MemoryConversationCache::sweep_expired_locked() {
  const auto now = Clock::now();
  std::erase_if(entries_, [now](const auto& chat) { return now >= chat.second.expires_at; });
  // The next sweep comes once the map has doubled, and not before 64 chats: 40 left after a sweep
  // set the next one at 80, and 10 left set it at 64.
  sweep_at_ = std::max<std::size_t>(64, 2 * entries_.size());
}

void MemoryConversationCache::append(const std::string& chat_id, MessageEntry entry, std::size_t max,
                                     std::uint64_t ttl_seconds) {
  // Packed before locking, and dropped if the chat is not cached.
  auto packed = pack(entry);
  std::unique_lock lock(mutex_);
  auto it = entries_.find(chat_id);
  // An expired entry is kept, extended and renewed like a live one: every
  // stored message passes through here, so it has missed none.
  if (it == entries_.end()) return;
  auto& messages = it->second.messages;
  messages.push_back(std::move(packed));
  if (messages.size() > max) {
    // Keeps the newest max entries: with 76 entries and a max of 75, the oldest one goes. Once
    // messages are dropped, the list is no longer the whole history.
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(max));
    it->second.whole_history = false;
  }
  // Each append renews the lifetime, expired or not.
  it->second.expires_at = expiry(ttl_seconds);
}

std::size_t MemoryConversationCache::size() {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void MemoryConversationCache::invalidate(const std::string& chat_id) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(chat_id); it != entries_.end()) entries_.erase(it);
}

}  // namespace vq_core::conversation
