#pragma once
// The per-chat cache of recent stored messages in front of the conversation
// database.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversation/packed_message.h"
#include "core/conversation/repository.h"

namespace vq_core::conversation {

struct MessageEntry {
  std::shared_ptr<const ConversationMessage> message;
  std::uint32_t token_count = 0;
};
using MessageList = std::vector<MessageEntry>;

struct ConversationCacheSettings {
  enum class CacheType { Disabled, Memory, Redis };
  std::uint64_t ttl = 600;
  std::size_t max_messages = 75;
  CacheType cache_type = CacheType::Memory;
};

class ConversationCache {
 public:
  virtual ~ConversationCache() = default;
  virtual std::optional<MessageList> get(const std::string& chat_id, std::size_t limit) = 0;
  // `whole_history`: the list holds every live row of the chat (the read
  // that produced it returned fewer rows than its limit).
  virtual void put(const std::string& chat_id, MessageList messages, std::uint64_t ttl_seconds,
                   bool whole_history = false) = 0;
  virtual void append(const std::string& chat_id, MessageEntry entry, std::size_t max, std::uint64_t ttl_seconds) = 0;
  virtual void invalidate(const std::string& chat_id) = 0;

  static std::shared_ptr<ConversationCache> from_config(const ConversationCacheSettings& settings);
};

class NoopConversationCache final : public ConversationCache {
 public:
  std::optional<MessageList> get(const std::string&, std::size_t) override { return std::nullopt; }
  void put(const std::string&, MessageList, std::uint64_t, bool) override {}
  void append(const std::string&, MessageEntry, std::size_t, std::uint64_t) override {}
  void invalidate(const std::string&) override {}
};

// A map in process memory with a lifetime per chat. Messages are held packed
// (see PackedMessage) and unpacked for each reader. Critical sections only
// copy shared pointers, so a plain reader-writer lock is held for
// microseconds and never across a suspension.
class MemoryConversationCache final : public ConversationCache {
 public:
  // A list shorter than `limit` is a hit only when it is the whole history;
  // a list cut to the newest messages cannot answer a longer request.
  std::optional<MessageList> get(const std::string& chat_id, std::size_t limit) override;
  void put(const std::string& chat_id, MessageList messages, std::uint64_t ttl_seconds,
           bool whole_history = false) override;
  // Extends only a chat whose complete recent list is cached (expired or
  // not): a list started by an append would be served later as if it were
  // the whole history.
  void append(const std::string& chat_id, MessageEntry entry, std::size_t max, std::uint64_t ttl_seconds) override;
  void invalidate(const std::string& chat_id) override;
  // Chats held, expired or not.
  std::size_t size();

 private:
  using Clock = std::chrono::steady_clock;
  struct Cached {
    PackedMessage message;
    std::uint32_t token_count = 0;
  };
  using CachedList = std::pmr::vector<std::shared_ptr<const Cached>>;
  struct Entry {
    CachedList messages;
    Clock::time_point expires_at;
    bool whole_history = false;
  };
  static Clock::time_point expiry(std::uint64_t ttl_seconds);
  std::shared_ptr<const Cached> pack(const MessageEntry& entry);
  struct ByText {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };

  // Drops the expired chats once the map has doubled since the last sweep:
  // a chat nobody asks for again would otherwise be held for the life of
  // the server.
  void sweep_expired_locked();

  // The chats' blocks (map nodes, names, lists, messages) come from pools of
  // their own, packed side by side: made while a burst of other requests
  // runs, they would otherwise be scattered over the heap and keep its pages
  // once the burst's memory is given back. Blocks over 1 KiB, long message
  // texts, come from the heap directly. The pools keep their chunks for the
  // next chats: they stay at the most the cache has held at once, about 2 KB
  // a short chat with the chunks' unused room. Declared first: it outlives
  // the map.
  std::pmr::synchronized_pool_resource memory_{std::pmr::pool_options{0, 1024}};
  std::shared_mutex mutex_;  // guards entries_ and sweep_at_
  std::pmr::map<std::pmr::string, Entry, ByText> entries_{&memory_};
  std::size_t sweep_at_ = 64;
};

}  // namespace vq_core::conversation
