/*
 * Tests ConversationMemory against a real ConversationService stored in a SQLite file inside a
 * temporary folder. The Store fixture creates the service and the "chat-1" conversation row, hands
 * out memories bound to that chat with a chosen mode and an optional LocalContextWriter journal,
 * and reads results back through a separate SQLite connection and by scanning the journal files.
 * Tests run the memory's coroutines through run_async and check the stored rows and their sequence
 * numbers, the memory's counters and the log lines together. Items added before
 * set_conversation_created(true) wait in a pending queue until take_pending hands them out and
 * persist_item writes them.
 */
#include "core/conversation/memory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "infra/json/json.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

using namespace vq_core::conversation;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;
using vq_test::run_async;

namespace {

namespace asio = boost::asio;

// display_content and raw_content are optional because the columns can be NULL, which the tests
// keep distinct from an empty string.
struct Row {
  std::int64_t sequence_number;
  std::string message_type, role, content;
  std::optional<std::string> display_content, raw_content;
};

struct Store {
  vq_test::TempDir dir;
  std::string path = (dir.path() / "conv.db").string();
  std::shared_ptr<ConversationService> service = *run_async(ConversationService::create("sqlite://" + path));

  Store() { EXPECT_TRUE(run_async(service->create_conversation({.chat_id = "chat-1"}))); }

  // Each call makes a new memory over the same service; a journal writer is rooted at the
  // fixture's folder so journal() finds what it writes.
  std::shared_ptr<ConversationMemory> memory(std::string mode = "agent", bool journal = false) const {
    auto memory = std::make_shared<ConversationMemory>("chat-1", 50, service);
    memory->set_identity({.app_id = "app", .session_id = "s1", .mode = std::move(mode),
                          .local_context_writer = journal ? std::make_shared<LocalContextWriter>(dir.path()) : nullptr});
    return memory;
  }

  // Sorting by sequence_number lets tests index rows in the order they were added.
  std::vector<Row> rows() const {
    SQLite::Database db(path);
    SQLite::Statement q(db,
                        "SELECT sequence_number, message_type, role, content, display_content, raw_content "
                        "FROM conversation_messages WHERE chat_id = 'chat-1' ORDER BY sequence_number");
    std::vector<Row> out;
    auto optional_text = [&q](int i) {
      return q.getColumn(i).isNull() ? std::nullopt : std::optional<std::string>(q.getColumn(i).getString());
    };
    while (q.executeStep())
      out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                     q.getColumn(3).getString(), optional_text(4), optional_text(5)});
    return out;
  }

  // Concatenates every regular file under .velquin, so tests can search journal text without
  // naming the day's file.
  std::string journal() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / ".velquin"))
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
      }
    return all;
  }
};

// With the conversation not yet created, the first message produces no row and one pending item.
// After draining the queue, the tool results go straight to the store, giving sequence numbers 1
// and 2, size 2 and change_counter 2.
TEST(MemoryQueue, ItemsBeforeTheConversationRowWaitAndArePersistedInOrderLater) {
  LogCapture capture;
  Store store;
  auto memory = store.memory();
  EXPECT_TRUE(run_async(memory->add_user_message("first question")));
  EXPECT_TRUE(store.rows().empty());
  EXPECT_EQ(memory->pending_count(), 1u);
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Queued UserMessage to pending (conversation_created=false), pending_count=1"),
            info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Added UserMessage to memory queue, total items: 1, is_new_round: true"),
            info.end());

  memory->set_conversation_created(true);
  // Persisting the drained items before any new add keeps the queued user message at sequence 1.
  for (const auto& entry : memory->take_pending()) EXPECT_TRUE(run_async(memory->persist_item(*entry.item)));
  std::vector<ToolResult> results{ToolResult::make_success("c1", Json("ok"))};
  EXPECT_TRUE(run_async(memory->add_tool_results(results, {ToolCall{.tool_name = "read_file", .call_id = "c1"}}, true)));
  EXPECT_EQ(memory->pending_count(), 0u);
  EXPECT_EQ(memory->size(), 2u);
  EXPECT_EQ(memory->change_counter(), 2u);

  auto rows = store.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sequence_number, 1);
  EXPECT_EQ(rows[0].message_type, "user_message");
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, "first question");
  // For a user message the stored display text equals the content.
  EXPECT_EQ(rows[0].display_content, "first question");
  EXPECT_EQ(rows[1].sequence_number, 2);
  EXPECT_EQ(rows[1].message_type, "tool_execution");
  ASSERT_TRUE(rows[1].raw_content);
  // Tool results are stored with their structured form as JSON in raw_content, tagged by "type".
  EXPECT_EQ((*vq_infra::json::parse(*rows[1].raw_content))["type"], "ToolExeResults");
}

asio::awaitable<void> add_many(std::shared_ptr<ConversationMemory> memory, int from) {
  for (int i = 0; i < 5; ++i) (void)co_await memory->add_user_message("m" + std::to_string(from + i));
}

// All four tasks run on one executor and wait together, so their adds interleave at each co_await.
asio::awaitable<void> add_from_four_tasks(std::shared_ptr<ConversationMemory> memory) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, add_many(memory, 0), asio::deferred),
                                                   asio::co_spawn(ex, add_many(memory, 10), asio::deferred),
                                                   asio::co_spawn(ex, add_many(memory, 20), asio::deferred),
                                                   asio::co_spawn(ex, add_many(memory, 30), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

TEST(MemoryQueue, ConcurrentAddsGetDistinctConsecutiveSequenceNumbers) {
  Store store;
  auto memory = store.memory();
  memory->set_conversation_created(true);
  // Whatever the interleaving, the 20 stored rows must be numbered 1 to 20 with no gap or repeat.
  run_async(add_from_four_tasks(memory), 4);
  auto rows = store.rows();
  ASSERT_EQ(rows.size(), 20u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].sequence_number, static_cast<std::int64_t>(i + 1));
}

// Compaction replaces the twelve in-memory items with one, yet adds a thirteenth row rather than
// deleting the twelve stored ones. The marked row records the original count and the token figure
// passed in.
TEST(MemoryQueue, CompactionLeavesOneSummaryItemAndAMarkedRow) {
  Store store;
  auto memory = store.memory("agent", true);
  memory->set_conversation_created(true);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(run_async(memory->add_user_message("item " + std::to_string(i))));
  // A false result with an empty summary leaves all twelve items in place.
  EXPECT_FALSE(run_async(memory->replace_with_summary("", 900)));  // an empty summary wipes nothing
  EXPECT_EQ(memory->size(), 12u);
  EXPECT_TRUE(run_async(memory->replace_with_summary("S", 900)));
  EXPECT_EQ(memory->size(), 1u);
  auto history = run_async(memory->get_messages(0));
  const std::string expected = std::string(kCompactionLead) + "S" + std::string(kCompactionTail);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["content"], expected);
  // Pinning the wrapper lengths makes any change to the compaction lead or tail text show up here.
  EXPECT_EQ(kCompactionLead.size(), 155u);
  EXPECT_EQ(kCompactionTail.size(), 169u);

  auto rows = store.rows();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows.back().display_content, "[Conversation compacted]");
  auto stored = *vq_infra::json::parse(*rows.back().raw_content);
  EXPECT_EQ(stored["is_compaction"], true);
  EXPECT_EQ(stored["original_item_count"], 12);
  EXPECT_EQ(stored["original_token_count"], 900);
  std::vector<std::string> keys;
  // Walking the parsed object yields its keys in stored order, so this checks the exact key order
  // of the compaction record.
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "content", "starts_new_round", "is_compaction",
                                            "original_item_count", "original_token_count", "timestamp"}));

  // A memory loading the chat afterwards starts from the summary.
  auto reloaded = store.memory();
  EXPECT_TRUE(run_async(reloaded->load_history()));
  EXPECT_EQ(reloaded->size(), 1u);
}

// In "ask" mode the user message stays out of the journal. In "agent" mode one entry lists each
// result with a mark: c1 is matched to its call and named read_file, while c9 has no matching call
// and is named "unknown". These memories are never marked as created, yet their journal entries
// are still written.
TEST(MemoryQueue, JournalEntriesFollowTheModeAndNameEachToolResult) {
  Store store;
  auto asking = store.memory("ask", true);
  EXPECT_TRUE(run_async(asking->add_user_message("not journaled")));
  EXPECT_EQ(store.journal().find("not journaled"), std::string::npos);

  auto memory = store.memory("agent", true);
  std::vector<ToolResult> results{ToolResult::make_success("c1", Json("ok")), ToolResult::make_error("c9", "boom")};
  EXPECT_TRUE(run_async(memory->add_tool_results(results, {ToolCall{.tool_name = "read_file", .call_id = "c1"}}, false)));
  // An empty result list still writes an entry, "No tool results", making two entries in all.
  EXPECT_TRUE(run_async(memory->add_tool_results({}, {}, false)));
  const std::string journal = store.journal();
  EXPECT_NE(journal.find("\u2713 read_file, \u2717 unknown"), std::string::npos);
  EXPECT_NE(journal.find("No tool results"), std::string::npos);
  // Entry times are UTC written with "+00:00", as every stored time.
  std::size_t entries = 0;
  for (std::size_t at = 0; (at = journal.find(R"("timestamp":")", at)) != std::string::npos; ++entries) {
    // Thirteen is the length of the search key "timestamp":" so the position lands on the stamp's
    // first character.
    at += 13;
    const std::string stamp = journal.substr(at, journal.find('"', at) - at);
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    EXPECT_TRUE(parse_rfc3339(stamp)) << stamp;
  }
  EXPECT_EQ(entries, 2u);
}

// With a null service nothing is queued or stored; the message is kept in memory alone and an info
// line says so.
TEST(MemoryQueue, WithoutAStoreItemsStayInMemory) {
  LogCapture capture;
  auto memory = std::make_shared<ConversationMemory>("chat-1", 50, nullptr);
  EXPECT_TRUE(run_async(memory->add_user_message("hello")));
  EXPECT_EQ(memory->size(), 1u);
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "No conversation service, UserMessage stored in memory only"), info.end());
}

}  // namespace
