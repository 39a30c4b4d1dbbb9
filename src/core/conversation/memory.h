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
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/conversation/local_context_writer.h"
#include "core/conversation/models.h"
#include "core/conversation/service.h"

namespace vq_core::conversation {

struct MemoryEntry {
  std::shared_ptr<const ConversationItem> item;  // items never change, so entries share them
  std::uint32_t token_count = 0;                 // as recorded when added; 0 for loaded items
  std::uint64_t seq = 0;                         // order of entry into the memory, from 1
};

// Where a memory's items go besides the list: the rows' ids, and the journal.
struct MemoryIdentity {
  std::string app_id;
  std::string session_id;
  std::string mode;  // "ask" writes no journal entries for added items
  std::shared_ptr<const LocalContextWriter> local_context_writer;
  // Written into the conversation's row when it is created.
  std::optional<std::string> agent_id;
  std::optional<std::string> org_id;
  std::optional<std::string> human_user_id;
};

// The text a compaction puts in place of the history, around the summary.
inline constexpr std::string_view kCompactionLead =
    "[This session is being continued from a previous conversation that ran out of context. The summary below "
    "covers the earlier portion of the conversation.]\n\n";
inline constexpr std::string_view kCompactionTail =
    "\n\n[Please continue the conversation from where we left it off without asking the user any further "
    "questions. Continue with the last task that you were asked to work on.]";
// The row type of an item kind ("user_message", ..., "unknown").
std::string_view stored_message_type(std::string_view item_type);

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

  // Set once before the memory is shared.
  void set_identity(MemoryIdentity identity) { identity_ = std::move(identity); }
  void set_conversation_created(bool created);
  // Creates the chat's conversation row (one that already exists counts as
  // created), then writes the items that waited for it, in order. A row
  // that cannot be made leaves the items waiting. Failures are only logged.
  boost::asio::awaitable<void> mark_conversation_created();
  // The items that wait for the conversation's row, taken out.
  std::vector<MemoryEntry> take_pending();
  std::size_t pending_count() const;
  std::uint64_t change_counter() const;
  // The sequence number of the newest item (0 when empty): what a compaction
  // that reads the history now may later replace.
  std::uint64_t newest_seq() const;

  // Adds an item at the end: journal entry, list, and the database row (or
  // the pending list while the conversation's row does not exist yet).
  boost::asio::awaitable<std::expected<void, ConversationError>> add_item(std::unique_ptr<ConversationItem> item);
  boost::asio::awaitable<std::expected<void, ConversationError>> add_user_message(std::string text);
  boost::asio::awaitable<std::expected<void, ConversationError>> add_tool_results(std::vector<ToolResult> results,
                                                                                 std::vector<ToolCall> tool_calls,
                                                                                 bool use_native_tool_calls);
  // Writes one item as a row of the conversation database.
  boost::asio::awaitable<std::expected<void, ConversationError>> persist_item(const ConversationItem& item);
  // Replaces the items up to `through_seq` (all items when absent) by one
  // user message carrying `summary`; items added after that point stay,
  // after the summary. An empty summary replaces nothing.
  boost::asio::awaitable<std::expected<void, std::string>> replace_with_summary(
      std::string summary, std::uint64_t original_token_count, std::optional<std::uint64_t> through_seq = std::nullopt);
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
  std::uint64_t next_seq_ = 0;
  std::uint64_t change_counter_ = 0;
  std::vector<MemoryEntry> pending_;
  MemoryIdentity identity_;
};

}  // namespace vq_core::conversation
