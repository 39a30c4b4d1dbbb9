#pragma once
// The in-memory history of one chat: the item list the planning agent works
// from, filled from the conversation database and cut into token-bounded
// message windows for the model.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/conversation/models.h"
#include "core/conversation/service.h"

namespace vq_core::conversation {

struct MemoryEntry {
  std::shared_ptr<const ConversationItem> item;  // items never change, so entries share them
  std::uint32_t token_count = 0;                 // as recorded when added; 0 for loaded items
};

// Rebuilds an item from its stored JSON object (parsed from `text`), or nothing for a row that
// cannot give one (unknown or missing "type", a user message without text).
std::unique_ptr<ConversationItem> rebuild_item(const Json& stored, std::string_view text);

// Drops tool calls that no tool result answers and tool results that answer
// no call; an assistant message left with neither content nor calls goes too.
std::vector<Json> sanitize_tool_pairing(std::vector<Json> messages);

class ConversationMemory {
 public:
  ConversationMemory(std::string chat_id, std::size_t max_items, std::shared_ptr<ConversationService> service,
                     std::optional<std::string> start_from_session = std::nullopt);

  // Loads the stored history (cut before `start_from_session` when set).
  boost::asio::awaitable<std::expected<void, ConversationError>> load_history();

  // The newest items that fit `max_input_tokens` (0 or less: no limit) as
  // chat messages, oldest first, with tool pairing repaired.
  boost::asio::awaitable<std::vector<Json>> get_messages(std::int32_t max_input_tokens) const;
  // A copy of the item list, oldest first (items are shared, never copied).
  std::vector<MemoryEntry> entries() const;

  void append(std::unique_ptr<ConversationItem> item, std::uint32_t token_count);
  std::size_t size() const;
  bool conversation_created() const;
  std::int64_t item_counter() const;
  const std::string& chat_id() const { return chat_id_; }

 private:
  std::vector<Json> build_window(std::vector<MemoryEntry> items, std::int32_t max_input_tokens) const;

  std::string chat_id_;
  std::size_t max_items_;
  std::shared_ptr<ConversationService> service_;
  std::optional<std::string> start_from_session_;

  // Held only to copy or change the list, never across a suspension or
  // while counting tokens.
  mutable std::shared_mutex items_mutex_;
  std::deque<MemoryEntry> items_;
  bool conversation_created_ = false;
  std::int64_t item_counter_ = 0;
};

}  // namespace vq_core::conversation
