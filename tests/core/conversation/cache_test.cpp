#include "core/conversation/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "infra/log/capture.h"

using namespace vq_core::conversation;

namespace {

MessageEntry entry(std::string content) {
  auto message = std::make_shared<ConversationMessage>();
  message->content = std::move(content);
  return {message, 0};
}

MessageList list_of(int count) {
  MessageList list;
  for (int i = 0; i < count; ++i) list.push_back(entry(std::to_string(i)));
  return list;
}

std::vector<std::string> contents(const std::optional<MessageList>& list) {
  std::vector<std::string> out;
  for (const auto& e : *list) out.push_back(e.message->content);
  return out;
}

}  // namespace

TEST(ConversationCache, GetPutAndLimits) {
  MemoryConversationCache cache;
  EXPECT_FALSE(cache.get("c", 10));
  cache.put("c", {entry("a"), entry("b"), entry("c")}, 600, /*whole_history=*/true);
  EXPECT_EQ(contents(cache.get("c", 2)), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(contents(cache.get("c", 10)), (std::vector<std::string>{"a", "b", "c"}));
  cache.put("empty", {}, 600, true);
  ASSERT_TRUE(cache.get("empty", 50));
  EXPECT_TRUE(cache.get("empty", 50)->empty());
  cache.invalidate("c");
  cache.invalidate("never");
  EXPECT_FALSE(cache.get("c", 10));
}

TEST(ConversationCache, AppendCapsAndNeverStartsAPartialList) {
  MemoryConversationCache cache;
  cache.put("c", list_of(100), 600);
  EXPECT_EQ(cache.get("c", 100)->size(), 100u);
  cache.append("c", entry("new"), 75, 600);
  auto kept = contents(cache.get("c", 75));
  ASSERT_EQ(kept.size(), 75u);
  EXPECT_EQ(kept.front(), "26");
  EXPECT_EQ(kept.back(), "new");
  // Trimmed to the newest 75, the list cannot answer a request for more.
  EXPECT_FALSE(cache.get("c", 1000));

  cache.append("fresh", entry("only"), 75, 600);
  EXPECT_FALSE(cache.get("fresh", 10));

  cache.put("zero", list_of(3), 600, true);
  cache.append("zero", entry("x"), 0, 600);
  EXPECT_FALSE(cache.get("zero", 10));
  EXPECT_TRUE(cache.get("zero", 0)->empty());
}

TEST(ConversationCache, ExpiredEntries) {
  MemoryConversationCache cache;
  cache.put("c", list_of(2), 0, true);
  EXPECT_FALSE(cache.get("c", 10));
  cache.append("c", entry("late"), 75, 600);  // the get removed the expired entry: nothing to extend
  EXPECT_FALSE(cache.get("c", 10));
  // Not read while expired: an append keeps the entry, extends it and renews its lifetime.
  cache.put("kept", list_of(2), 0, true);
  cache.append("kept", entry("late"), 75, 600);
  EXPECT_EQ(contents(cache.get("kept", 10)), (std::vector<std::string>{"0", "1", "late"}));
  cache.put("huge", list_of(1), UINT64_MAX, true);
  EXPECT_TRUE(cache.get("huge", 10));
}

TEST(ConversationCache, FromConfigChoosesTheImplementation) {
  vq_infra::log::LogCapture capture;
  auto redis = ConversationCache::from_config({.cache_type = ConversationCacheSettings::CacheType::Redis});
  EXPECT_NE(dynamic_cast<MemoryConversationCache*>(redis.get()), nullptr);
  EXPECT_EQ(capture.messages(vq_infra::log::Level::Warn),
            (std::vector<std::string>{"Conversation cache: redis requested but not implemented, using memory"}));
  auto none = ConversationCache::from_config({.cache_type = ConversationCacheSettings::CacheType::Disabled});
  none->put("c", list_of(1), 600, true);
  EXPECT_FALSE(none->get("c", 10));
}

// Chats nobody asks for again do not stay for the life of the server: their
// expired entries go when the map has grown, and live ones stay.
TEST(ConversationCache, ExpiredChatsAreLetGoAsNewOnesArrive) {
  MemoryConversationCache cache;
  const MessageEntry held = entry("kept by the cache");
  for (int i = 0; i < 100; ++i) cache.put("gone" + std::to_string(i), {held}, /*ttl_seconds=*/0, true);
  cache.put("live", {held}, 600, true);
  for (int i = 0; i < 200; ++i) cache.put("new" + std::to_string(i), list_of(1), 600, true);
  EXPECT_EQ(cache.size(), 201u) << "the live chat and the new ones";
  EXPECT_EQ(contents(cache.get("live", 10)), (std::vector<std::string>{"kept by the cache"}));
  EXPECT_EQ(cache.get("new0", 10)->size(), 1u);
}

// A chat outlives its agent by minutes: the cache holds its own compact copy
// of each message, not the object the caller made (whose separate strings
// were scattered over the heap while other requests ran), and reads give
// every field back as it was.
TEST(ConversationCache, HoldsItsOwnCopyAndReadsBackEveryField) {
  ConversationMessage full;
  full.sequence_number = 7;
  full.message_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  full.chat_id = "chat-with-a-long-identifier";
  full.session_id = "s";
  full.app_id = "app";
  full.message_type = "text";
  full.role = "assistant";
  full.content = std::string(5000, 'x') + "\xc3\xa9";
  full.display_content = "";  // present and empty: not the same as absent
  full.raw_content = std::string(100, 'r') + " and the rest of the raw answer";
  full.metadata = nlohmann::ordered_json{{"z", 1}, {"a", {"b", nullptr}}};
  full.timestamp = vq_core::tools::Timestamp(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  full.is_discarded = true;
  ConversationMessage bare;
  bare.role = "user";

  MemoryConversationCache cache;
  auto first = std::make_shared<ConversationMessage>(full);
  auto second = std::make_shared<ConversationMessage>(bare);
  cache.put("c", {{first, 3}}, 600, true);
  cache.append("c", {second, 0}, 75, 600);
  EXPECT_EQ(first.use_count(), 1) << "the cache keeps no share of the caller's message";
  EXPECT_EQ(second.use_count(), 1);

  auto read = cache.get("c", 10);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(*(*read)[0].message, full);
  EXPECT_EQ((*read)[0].token_count, 3u);
  EXPECT_EQ(*(*read)[1].message, bare);
  EXPECT_FALSE((*read)[1].message->display_content);
  EXPECT_NE(cache.get("c", 10)->front().message, (*read)[0].message) << "each reader gets its own";
}
