/*
 * Tests ConversationMemory both on a real SQLite-backed ConversationService in a temporary
 * directory and on its own with no service. Rows are written through the service, and load_history
 * then rebuilds typed items from each row's raw_content. Loading drops unreadable rows and honours
 * compaction markers and an optional restart session. get_messages and get_message_window pick a
 * token-limited window that cuts at round starts, shrinks a round that alone exceeds the budget
 * and keeps tool calls paired with results. Log capture checks the warning and info lines these
 * paths write.
 */
#include "core/conversation/memory.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "core/conversation/token_counter.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

using namespace vq_core::conversation;
using vq_infra::log::Level;
using vq_test::run_async;

namespace {

// Owns a temporary database and a service on it. The constructor creates chat "c" because every
// added message must refer to an existing conversation.
struct Store {
  vq_test::TempDir dir;
  std::string path = (dir.path() / "conv.db").string();
  std::shared_ptr<ConversationService> service;

  Store() {
    service = *run_async(ConversationService::create("sqlite://" + path));
    EXPECT_TRUE(run_async(service->create_conversation({.chat_id = "c"})));
  }
  // Stores one user row whose raw_content is the given text or null. Rebuilt items come from
  // raw_content alone, so the fixed content "x" never appears in a window.
  void add(const std::string& session, std::optional<std::string> raw) {
    EXPECT_TRUE(run_async(service->add_message({.chat_id = "c", .session_id = session, .app_id = "a",
                                                .message_type = "user_message", .role = "user", .content = "x",
                                                .raw_content = std::move(raw)})));
  }
  // Stores an item in its own JSON form, the form load_history reads back.
  void add_item(const std::string& session, const ConversationItem& item) { add(session, *item.to_json()); }
};

// Raw JSON of a round-starting user message, for rows that should load as that message.
std::string user_json(const std::string& content) { return *UserMessage(content, now_utc(), true).to_json(); }

// A budget of 0 means no limit here: every test that passes 0 gets every item back.
std::vector<Json> window(const ConversationMemory& memory, std::int32_t budget) {
  return run_async(memory.get_messages(budget));
}

std::vector<std::string> contents(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  // Missing or non-string content becomes "<null>", so a message with null content still yields an
  // entry to compare.
  for (const auto& m : messages) out.push_back(m.value("content", Json()).is_string() ? m["content"].get<std::string>() : "<null>");
  return out;
}

// round sets starts_new_round. The window only cuts where such a message begins a round.
std::unique_ptr<UserMessage> user(std::string content, bool round = true) {
  return std::make_unique<UserMessage>(std::move(content), now_utc(), round);
}

std::unique_ptr<PlanningDecision> answer(std::string text) {
  auto d = std::make_unique<PlanningDecision>();
  d->display_to_user = std::move(text);
  return d;
}

// The tool name defaults to read_file, which tool messages built from results then show as their
// name.
ToolCall call(std::string id, std::string name = "read_file") {
  ToolCall c;
  c.call_id = std::move(id);
  c.tool_name = std::move(name);
  return c;
}

// Each id gets a success result "ok" and a matching call, so rendering can find the tool name.
std::unique_ptr<ToolExeResults> native_results(std::vector<std::string> ids) {
  auto r = std::make_unique<ToolExeResults>();
  r->use_native_tool_calls = true;
  for (auto& id : ids) {
    r->tool_calls.push_back(call(id));
    r->results.push_back(ToolResult::make_success(id, "ok"));
  }
  return r;
}

}  // namespace

TEST(HistoryLoading, RebuildsItemsInOrderAndSkipsUnreadableRows) {
  Store store;
  PlanningDecision decision;
  decision.display_to_user = "done";
  decision.use_native_tool_calls = true;
  decision.tool_calls = {call("c1")};
  ToolExeResults results;
  results.results = {ToolResult::make_success("c1", "content")};
  results.execution_summary = Json{{"k", 1}};
  results.use_native_tool_calls = true;
  results.tool_calls = {call("c1")};
  // Seven rows in order: a readable user message, a null raw, non-JSON text, an unknown type, a
  // user message with numeric content, a decision and its results. Only rows 1, 6 and 7 rebuild,
  // giving 3 items, while the highest stored sequence is 7.
  store.add("s1", R"({"content":"question","type":"UserMessage"})");
  store.add("s1", std::nullopt);
  store.add("s1", "not json");
  store.add("s1", R"({"type":"Note"})");
  store.add("s1", R"({"type":"UserMessage","content":5})");
  store.add_item("s1", decision);
  store.add_item("s1", results);

  vq_infra::log::LogCapture capture;
  ConversationMemory memory("c", 20, store.service);
  ASSERT_TRUE(run_async(memory.load_history()));
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_TRUE(memory.conversation_created());
  // item_counter follows the items that loaded, 3, not the 7 stored rows.
  EXPECT_EQ(memory.item_counter(), 3);
  auto messages = window(memory, 0);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (Json{{"role", "user"}, {"content", "question"}}));
  EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["name"], "read_file");
  // Of the four skipped rows, only the unknown type logs a warning. The null, non-JSON and wrongly
  // typed rows are dropped silently.
  EXPECT_EQ(capture.messages(Level::Warn), (std::vector<std::string>{"Unknown conversation item type: Note"}));
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "History loaded: chat_id=c, loaded=3 messages (max_seq in DB=7)"),
            info.end());
}

TEST(HistoryLoading, AStoredToolCallWithARepeatedKeyIsLeftOut) {
  for (const char* type : {"PlanningDecision", "ToolExeResults"}) {
    const std::string text = std::string(R"({"type":")") + type +
                             R"(","tool_calls":[{"tool_name":"a","call_id":"c1","call_id":"c2"},)"
                             R"({"tool_name":"b","call_id":"c3","x":1,"x":2}]})";
    // rebuild_item gets the original text as well as the parsed value. A call in which the known
    // key call_id appears twice is left out, while a repeated unknown key x is harmless, so only
    // c3 remains.
    auto item = rebuild_item(Json::parse(text), text);
    ASSERT_TRUE(item) << type;
    const auto* decision = item->as<PlanningDecision>();
    const auto* results = item->as<ToolExeResults>();
    // The same text serves both item types; whichever as<> cast succeeds supplies the calls.
    const auto& calls = decision ? decision->tool_calls : results->tool_calls;
    ASSERT_EQ(calls.size(), 1u) << type;  // only unknown keys may repeat
    EXPECT_EQ(calls[0].call_id, "c3");
  }
}

TEST(HistoryLoading, EmptyChatLeavesFlagsAlone) {
  Store store;
  ConversationMemory memory("c", 20, store.service);
  ASSERT_TRUE(run_async(memory.load_history()));
  EXPECT_EQ(memory.size(), 0u);
  // With no stored rows, conversation_created stays false.
  EXPECT_FALSE(memory.conversation_created());
  // A null service makes loading a successful no-op.
  ConversationMemory without_service("c", 20, nullptr);
  EXPECT_TRUE(run_async(without_service.load_history()));
}

TEST(HistoryLoading, CompactionMarkerClearsEverythingBeforeIt) {
  Store store;
  store.add("s1", user_json("old 1"));
  store.add("s1", user_json("old 2"));
  // This row is a compaction marker: a non-round user message flagged is_compaction whose content
  // summarises the items it replaces.
  store.add("s1", R"({"content":"summary","timestamp":"2025-01-01T00:00:00+00:00","starts_new_round":false,)"
                  R"("type":"UserMessage","is_compaction":true,"original_item_count":2,"original_token_count":9})");
  store.add("s1", user_json("new"));
  ConversationMemory memory("c", 20, store.service);
  // An item appended before loading is gone afterwards as well. The marker drops everything before
  // it, leaving only "summary" and "new".
  memory.append(user("already here"), 0);
  ASSERT_TRUE(run_async(memory.load_history()));
  EXPECT_EQ(contents(window(memory, 0)), (std::vector<std::string>{"summary", "new"}));
  EXPECT_EQ(memory.item_counter(), 2);
}

TEST(HistoryLoading, RowLimitAndStartFromSession) {
  Store store;
  for (int i = 0; i < 6; ++i) store.add(i < 3 ? "s1" : "s2", user_json("m" + std::to_string(i)));
  // Nothing loads even though six rows exist.
  ConversationMemory limited("c", 0, store.service);  // 0 items x 50 rows
  ASSERT_TRUE(run_async(limited.load_history()));
  EXPECT_EQ(limited.size(), 0u);

  // Starting from session s2 loads only the rows before s2's first message, m0 to m2, and marks
  // all three s2 rows discarded in the database.
  ConversationMemory restart("c", 20, store.service, "s2");
  ASSERT_TRUE(run_async(restart.load_history()));
  EXPECT_EQ(contents(window(restart, 0)), (std::vector<std::string>{"m0", "m1", "m2"}));
  SQLite::Database db(store.path);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM conversation_messages WHERE is_discarded = 1").getInt(), 3);
  // The plain load now sees only what came before the restart point.
  ConversationMemory later("c", 20, store.service);
  ASSERT_TRUE(run_async(later.load_history()));
  EXPECT_EQ(later.size(), 3u);
}

TEST(MessageWindow, BudgetCutsAtRoundStarts) {
  ConversationMemory memory("c", 20, nullptr);
  memory.append(user("first question with a few more words in it"), 0);
  memory.append(user("second round"), 0);
  memory.append(answer("a reply that is somewhat longer than the others here"), 0);
  auto all = window(memory, 0);
  ASSERT_EQ(all.size(), 3u);
  // The budget is one token above the last two items, so the first item cannot fit as well. The
  // cut lands at index 1, where "second round" starts its round, as the info line reports.
  std::int32_t last_two = static_cast<std::int32_t>(UserMessage("second round", now_utc(), true).token_count() +
                                                     answer("a reply that is somewhat longer than the others here")->token_count());
  vq_infra::log::LogCapture capture;
  EXPECT_EQ(contents(window(memory, last_two + 1)),
            (std::vector<std::string>{"second round", "a reply that is somewhat longer than the others here"}));
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "[chat_id=c] cutoff_index0=1"), info.end());
  // A budget above the total keeps all three items.
  EXPECT_EQ(window(memory, 100000).size(), 3u);
}

TEST(MessageWindow, NewestItemAboveBudgetKeepsItsRound) {
  ConversationMemory memory("c", 20, nullptr);
  memory.append(user("old"), 0);
  memory.append(user("question"), 0);
  // Budget 5 is below the 400-char answer alone. Rather than returning nothing, the window keeps
  // the newest round whole, question plus answer, and logs one warning.
  memory.append(answer(std::string(400, 'z')), 0);
  vq_infra::log::LogCapture capture;
  EXPECT_EQ(contents(window(memory, 5)), (std::vector<std::string>{"question", std::string(400, 'z')}));
  EXPECT_EQ(capture.messages(Level::Warn).size(), 1u);

  // With no round start there is nowhere to cut, so both items come back despite the budget.
  ConversationMemory no_rounds("c", 20, nullptr);
  no_rounds.append(user("not a round", false), 0);
  no_rounds.append(answer(std::string(400, 'z')), 0);
  EXPECT_EQ(window(no_rounds, 5).size(), 2u);
}

TEST(MessageWindow, CutBeforeTheFirstRoundStartsAtIt) {
  ConversationMemory memory("c", 20, nullptr);
  memory.append(user("preamble", false), 0);
  memory.append(user("question"), 0);
  memory.append(answer("reply"), 0);
  // One token short of all three items, the cut would fall inside the non-round preamble. The
  // window instead starts at the first round start and drops only the preamble.
  std::int32_t budget = static_cast<std::int32_t>(user("question")->token_count() + answer("reply")->token_count() +
                                                  user("preamble", false)->token_count() - 1);
  EXPECT_EQ(contents(window(memory, budget)), (std::vector<std::string>{"question", "reply"}));
}

TEST(MessageWindow, MidRoundCutKeepsQuestionAndAnAssistantTurn) {
  ConversationMemory memory("c", 20, nullptr);
  memory.append(user("question"), 0);
  auto first = std::make_unique<PlanningDecision>();
  first->use_native_tool_calls = true;
  first->display_to_user = std::string(300, 'p');
  first->tool_calls = {call("a")};
  memory.append(std::move(first), 0);
  auto results = native_results({"a"});
  std::uint32_t result_tokens = results->token_count();
  std::string result_content = "ok";
  memory.append(std::move(results), 0);
  vq_infra::log::LogCapture capture;
  // The budget equals the tool result's tokens alone, so the newest round cannot fit. The window
  // shrinks that round instead of dropping it.
  auto messages = window(memory, static_cast<std::int32_t>(result_tokens));
  ASSERT_EQ(messages.size(), 3u);
  // Character count of the whole round: 8 for "question", 300 for the display text and 2 for "ok",
  // 310 in all. The note appended to the question reports this number.
  std::size_t total_round = 8 + 300 + result_content.size();
  EXPECT_EQ(messages[0]["content"],
            "question\n\n[Output truncated: " + std::to_string(total_round) + " chars to 2 chars]");
  EXPECT_EQ(messages[1]["role"], "assistant");
  // The assistant text is replaced by a marker while its tool_calls stay, so the call still pairs
  // with the tool result that follows.
  EXPECT_EQ(messages[1]["content"], "[Previous response truncated]");
  EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "a");
  EXPECT_EQ(messages[2]["tool_call_id"], "a");
  EXPECT_TRUE(capture.messages(Level::Warn).empty());  // every call still has its result
}

TEST(MessageWindow, RepeatedCallsReturnTheSameWindow) {
  ConversationMemory memory("c", 20, nullptr);
  for (int i = 0; i < 30; ++i) {
    memory.append(user("question " + std::to_string(i)), 0);
    memory.append(answer("answer " + std::to_string(i)), 0);
  }
  // Windowing leaves memory unchanged: the same budget gives the same messages twice. At 200
  // tokens, fewer than all 60 messages come back.
  auto first = window(memory, 200);
  EXPECT_EQ(window(memory, 200), first);
  EXPECT_LT(first.size(), 60u);
}

// The window's token count is summed from the items' remembered counts; it
// must equal counting its messages afresh, also after a cut or a repair.
TEST(MessageWindow, TokensAreThoseOfTheMessagesGiven) {
  ConversationMemory memory("c", 50, nullptr);
  for (int i = 0; i < 10; ++i) {
    memory.append(user("question " + std::to_string(i)), 0);
    auto decision = std::make_unique<PlanningDecision>();
    decision->use_native_tool_calls = true;
    decision->display_to_user = std::string(40 + i, 'd');
    decision->tool_calls = {call("c" + std::to_string(i))};
    memory.append(std::move(decision), 0);
    // Rounds 0, 3, 6 and 9 keep a call with no result, so the window must drop those orphan calls
    // and its token total must match what is left.
    if (i % 3 != 0) memory.append(native_results({"c" + std::to_string(i)}), 0);  // others stay orphans
    memory.append(answer("answer " + std::to_string(i)), 0);
  }
  // The budgets run from unlimited, through several cut points, to above the total.
  for (std::int32_t budget : {0, 30, 120, 400, 100000}) {
    const MessageWindow got = run_async(memory.get_message_window(budget));
    EXPECT_EQ(got.messages, window(memory, budget)) << budget;
    EXPECT_EQ(got.tokens, token_counter::count_message_tokens(Json(got.messages))) << budget;
  }
}

TEST(ToolPairing, OrphansAreRemoved) {
  auto assistant = [](Json content, std::vector<std::string> ids) {
    Json calls = Json::array();
    for (auto& id : ids) calls.push_back(Json{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}});
    return Json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}};
  };
  auto tool = [](std::string id) { return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", "r"}}; };

  // A call with its matching result passes through unchanged and without a warning.
  std::vector<Json> paired = {assistant("x", {"a"}), tool("a")};
  vq_infra::log::LogCapture capture;
  EXPECT_EQ(sanitize_tool_pairing(paired), paired);
  EXPECT_TRUE(capture.messages(Level::Warn).empty());

  // Calls B to E have no result, and result Z has no call. Removing them leaves the first
  // assistant with call A. The "" and null assistants then have no content and are dropped with
  // one warning each. The empty-array one stays, without tool_calls. Z is dropped as well, leaving
  // three messages.
  auto repaired = sanitize_tool_pairing({assistant("x", {"A", "B"}), tool("A"), assistant("", {"C"}),
                                         assistant(nullptr, {"D"}), assistant(Json::array(), {"E"}), tool("Z")});
  ASSERT_EQ(repaired.size(), 3u);
  EXPECT_EQ(repaired[0]["tool_calls"].size(), 1u);
  EXPECT_EQ(repaired[0]["tool_calls"][0]["id"], "A");
  EXPECT_EQ(repaired[1], tool("A"));
  EXPECT_FALSE(repaired[2].contains("tool_calls"));  // non-string content counts as present
  auto warnings = capture.messages(Level::Warn);
  ASSERT_EQ(warnings.size(), 3u);
  // A single summary warning counts orphans on both sides and lists the orphan call ids in order.
  EXPECT_EQ(warnings[0], R"(Sanitizing tool pairing: 4 orphan tool_calls (ids={"B", "C", "D", "E"}), 1 orphan tool_results)");
  EXPECT_EQ(warnings[1], "Dropping assistant message with no content after removing all orphan tool_calls");
}
