// One contract, run against both back ends of the Claude session store; the
// differences the two are meant to have are rows of one table.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/deferred.hpp>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "core/claude_session_store/file_store.h"
#include "core/claude_session_store/sqlite_store.h"
#include "infra/log/capture.h"
#include "core/claude_session_store/run_store.h"
#include "support/temp_dir.h"

namespace vq_core::claude_session_store {
namespace {

namespace asio = boost::asio;
using Chain = std::vector<SessionRecord>;

// Test parameter: File runs every test against FileClaudeSessionStore, Sqlite against
// SqliteClaudeSessionStore.
enum class Backend { File, Sqlite };

// Gives each instantiated test the suffix File or Sqlite in its name instead of the parameter's
// index, so a failure shows which back end it came from.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::File ? "File" : "Sqlite";
}

using testing::run;

// Unwraps a store result. An error becomes a non-fatal failure carrying the error's display text,
// and for a non-void T a default-constructed T is returned so the test can go on reading it; for
// void nothing is returned.
template <class T>
T ok(std::expected<T, StoreError> result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  // The if constexpr is needed because neither T{} nor *result exists when T is void.
  if constexpr (!std::is_void_v<T>) return result ? std::move(*result) : T{};
}

class StoreContract : public ::testing::TestWithParam<Backend> {
 public:
  // (Re)opens the store over the same files, as a restart of the process does.
  std::shared_ptr<ClaudeSessionStore> reopen() {
    store_.reset();
    if (GetParam() == Backend::File) {
      // Both back ends get the same path under the fixture's temporary folder, so a reopen sees
      // what the previous instance wrote.
      auto opened = FileClaudeSessionStore::open(dir_.path() / "store");
      EXPECT_TRUE(opened.has_value());
      store_ = std::move(*opened);
    } else {
      auto opened = SqliteClaudeSessionStore::open((dir_.path() / "store").string());
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
      store_ = std::move(*opened);
    }
    return store_;
  }
  void SetUp() override { reopen(); }

  ClaudeSessionStore& s() { return *store_; }
  // Builds the record from its four fields in order and fails the test on an error; leaving
  // created empty lets the store stamp the time itself, which the check of chain[1].created_at
  // relies on.
  void append(const std::string& key, const std::string& claude, const std::string& client,
              std::optional<std::string> checkpoint = std::nullopt, std::optional<std::string> created = std::nullopt) {
    ok(run(s().append_session_record(key, SessionRecord{claude, client, std::move(checkpoint), std::move(created)})));
  }
  // Reduces a chain to its session ids in chain order, so a whole chain can be compared with a
  // literal list.
  std::vector<std::string> claude_ids(const std::string& key) {
    std::vector<std::string> ids;
    for (const auto& r : ok(run(s().get_session_chain(key)))) ids.push_back(r.claude_session_id);
    return ids;
  }

  vq_test::TempDir dir_;
  std::shared_ptr<ClaudeSessionStore> store_;
};

TEST_P(StoreContract, AnEmptyStoreHasNothingForAnyKey) {
  EXPECT_EQ(ok(run(s().get_session("chat"))), std::nullopt);
  EXPECT_TRUE(ok(run(s().get_session_chain("chat"))).empty());
  EXPECT_EQ(ok(run(s().get_checkpoint("chat", "c1"))), std::nullopt);
}

TEST_P(StoreContract, AppendsKeepOrderAndFieldsAndTheLastOneIsResumed) {
  append("chat", "s1", "c1", "uuid-1", "2026-01-02T03:04:05+00:00");
  append("chat", "s2", "c2");
  append("other", "x1", "");
  // get_session resolves to the id of the last appended record, here s2.
  EXPECT_EQ(ok(run(s().get_session("chat"))), "s2");
  reopen();  // what was stored outlives the instance
  auto chain = ok(run(s().get_session_chain("chat")));
  ASSERT_EQ(chain.size(), 2u);
  // The first record is compared whole after the reopen, so all four fields must survive storage.
  EXPECT_EQ(chain[0], (SessionRecord{"s1", "c1", "uuid-1", "2026-01-02T03:04:05+00:00"}));
  EXPECT_EQ(chain[1].claude_session_id, "s2");
  EXPECT_EQ(chain[1].checkpoint_uuid, std::nullopt);
  ASSERT_TRUE(chain[1].created_at.has_value());  // the time of the append
  // The pattern accepts whole seconds or a fraction of exactly 3, 6 or 9 digits, and only the
  // +00:00 offset.
  EXPECT_TRUE(std::regex_match(*chain[1].created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << *chain[1].created_at;
  EXPECT_EQ(claude_ids("other"), std::vector<std::string>{"x1"});
}

TEST_P(StoreContract, TruncationKeepsTheFirstRecordsAndNumberingStaysContiguous) {
  struct Case {
    std::uint64_t from_index;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all{"s0", "s1", "s2", "s3", "s4"};
  // from_index is the first position removed: 0 removes all five, 2 keeps s0 and s1, and 5 and 9,
  // at or past the end, remove nothing.
  for (const Case& c : {Case{0, {}}, Case{2, {"s0", "s1"}}, Case{5, all}, Case{9, all}}) {
    SCOPED_TRACE(c.from_index);
    // A key per case keeps each case's five records apart from the others.
    const std::string key = "chat-" + std::to_string(c.from_index);
    for (const auto& id : all) append(key, id, "c-" + id);
    ok(run(s().truncate_session_chain(key, c.from_index)));
    EXPECT_EQ(claude_ids(key), c.kept);
    // An append after truncation must land right after the kept records. For from_index 2 the
    // chain becomes s0, s1, next, with no gap left by the removed ones.
    append(key, "next", "c-next");  // goes after what was kept
    auto expected = c.kept;
    expected.push_back("next");
    EXPECT_EQ(claude_ids(key), expected);
    EXPECT_EQ(ok(run(s().get_session(key))), "next");
  }
  ok(run(s().truncate_session_chain("no-chain", 0)));
  EXPECT_TRUE(claude_ids("no-chain").empty());
}

TEST_P(StoreContract, CheckpointsAreReplacedAndDeletedByExactChatPrefix) {
  ok(run(s().set_checkpoint("ab", "x", "u1")));
  ok(run(s().set_checkpoint("ab", "x", "u2")));
  EXPECT_EQ(ok(run(s().get_checkpoint("ab", "x"))), "u2");
  // Keys that a careless prefix match would also reach: another chat that
  // starts with the same letters, LIKE wildcards, another letter case.
  const std::vector<std::pair<std::string, std::string>> neighbours{
      {"abc", "x"}, {"AB", "x"}, {"aXb", "x"}, {"a%", "y"}, {"a", "b:x"}};
  for (const auto& [chat, client] : neighbours) ok(run(s().set_checkpoint(chat, client, "keep")));
  ok(run(s().set_checkpoint("ab:cd", "x", "u3")));  // client session x of chat ab:cd shares ab's prefix
  // The capture is installed before the deletion so its log line is recorded for the check at the
  // end.
  vq_infra::log::LogCapture capture;
  // Deletes two entries, ab with client x and ab:cd with client x, which is the count the log line
  // below must report.
  ok(run(s().delete_checkpoints_for_chat("ab")));
  EXPECT_EQ(ok(run(s().get_checkpoint("ab", "x"))), std::nullopt);
  EXPECT_EQ(ok(run(s().get_checkpoint("ab:cd", "x"))), std::nullopt);
  for (const auto& [chat, client] : neighbours) EXPECT_EQ(ok(run(s().get_checkpoint(chat, client))), "keep") << chat;
  // Wildcards in the chat id itself are taken literally.
  ok(run(s().delete_checkpoints_for_chat("a_")));
  ok(run(s().delete_checkpoints_for_chat("_b")));
  EXPECT_EQ(ok(run(s().get_checkpoint("aXb", "x"))), "keep");
  EXPECT_EQ(ok(run(s().get_checkpoint("AB", "x"))), "keep");
  // Deletes only the chat named a%; read as a wildcard, % would also have reached chat a with
  // client b:x.
  ok(run(s().delete_checkpoints_for_chat("a%")));
  EXPECT_EQ(ok(run(s().get_checkpoint("a%", "y"))), std::nullopt);
  EXPECT_EQ(ok(run(s().get_checkpoint("a", "b:x"))), "keep");
  auto info = capture.messages(vq_infra::log::Level::Info);
  // Both back ends log the deletion count, but the file store names the value a prefix and the
  // SQLite store a key.
  const std::string word = GetParam() == Backend::File ? "prefix" : "key";
  EXPECT_NE(std::find(info.begin(), info.end(), "delete_checkpoints_for_chat: " + word + "=ab, deleted 2 entries"),
            info.end());
}

TEST_P(StoreContract, RemoveSessionTakesMappingChainAndCheckpoints) {
  ok(run(s().set_session("chat", "legacy")));
  append("chat", "s1", "c1");
  ok(run(s().set_checkpoint("chat", "c1", "u1")));
  ok(run(s().set_checkpoint("chat2", "c1", "u2")));
  ok(run(s().remove_session("chat")));
  EXPECT_EQ(ok(run(s().get_session("chat"))), std::nullopt);
  EXPECT_TRUE(claude_ids("chat").empty());
  EXPECT_EQ(ok(run(s().get_checkpoint("chat", "c1"))), std::nullopt);
  EXPECT_EQ(ok(run(s().get_checkpoint("chat2", "c1"))), "u2");
  reopen();  // nothing comes back from the mapping either
  EXPECT_EQ(ok(run(s().get_session("chat"))), std::nullopt);
}

// Concurrent changes of one file or database never lose each other's records.
TEST_P(StoreContract, ConcurrentAppendsAreAllKept) {
  constexpr int kAppends = 24;
  auto all = [this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, s().append_session_record("k", {}), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < kAppends; ++i)
      ops.push_back(asio::co_spawn(ex, s().append_session_record("k", SessionRecord{"s" + std::to_string(i), "c"}),
                                   asio::deferred));
    // wait_for_all resumes only after every append has finished, and results holds each append's
    // own outcome.
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& r : results) EXPECT_TRUE(r.has_value());
  };
  run(all());
  auto ids = claude_ids("k");
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kAppends));
  // Together with the size check above, a set of equal size proves each of the 24 ids appears
  // exactly once.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(kAppends));
}

// The back ends differ on purpose only in how the legacy mapping is read: the
// JSON files fall back to it on every read, SQLite turns it into a chain when
// the database is opened again.
TEST_P(StoreContract, LegacyMappingDiffersByBackEndAsIntended) {
  // Each row names setup steps and what get_session and the chain read afterwards, separately for
  // the file and SQLite stores.
  struct Row {
    std::string what;
    std::function<void(StoreContract&)> steps;
    std::optional<std::string> file_session;
    std::optional<std::string> sqlite_session;
    std::vector<std::string> file_chain;
    std::vector<std::string> sqlite_chain;
  };
  const std::vector<Row> rows{
      {"mapping only",
       [](StoreContract& t) { ok(run(t.s().set_session("k", "legacy"))); },
       "legacy", std::nullopt, {}, {}},
      {"mapping only, store opened again",
       [](StoreContract& t) {
         ok(run(t.s().set_session("k", "legacy")));
         t.reopen();
       },
       "legacy", "legacy", {}, {"legacy"}},
      {"chain emptied by truncation, mapping stays",
       [](StoreContract& t) {
         ok(run(t.s().set_session("k", "legacy")));
         t.append("k", "s1", "c1");
         // Here the mapping survives the truncation: the file store still reads it, while the
         // SQLite store reads nothing until it is opened again.
         ok(run(t.s().truncate_session_chain("k", 0)));
       },
       "legacy", std::nullopt, {}, {}},
      {"chain cleared, store opened again",
       [](StoreContract& t) {
         t.append("k", "s1", "c1");
         ok(run(t.s().set_session("k", "legacy")));
         // Clearing the chain leaves the mapping, which the SQLite store turns into a one-record
         // chain at the reopen below.
         ok(run(t.s().clear_session_chain("k")));
         t.reopen();
       },
       "legacy", "legacy", {}, {"legacy"}},
      {"chain wins over mapping",
       [](StoreContract& t) {
         ok(run(t.s().set_session("k", "legacy")));
         t.append("k", "s1", "c1");
         t.reopen();
       },
       "s1", "s1", {"s1"}, {"s1"}},
  };
  const bool file = GetParam() == Backend::File;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from an empty key and a freshly opened store, so neither a previous row's
    // records nor an opening migration carries over.
    ok(run(s().remove_session("k")));
    reopen();
    row.steps(*this);
    EXPECT_EQ(ok(run(s().get_session("k"))), file ? row.file_session : row.sqlite_session);
    EXPECT_EQ(claude_ids("k"), file ? row.file_chain : row.sqlite_chain);
  }
  if (!file) {  // a migrated record: position 0, no client session, no checkpoint
    ok(run(s().remove_session("k")));
    ok(run(s().set_session("k", "legacy")));
    reopen();
    auto chain = ok(run(s().get_session_chain("k")));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].client_session_id, "");
    EXPECT_EQ(chain[0].checkpoint_uuid, std::nullopt);
    EXPECT_TRUE(chain[0].created_at.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, StoreContract, ::testing::Values(Backend::File, Backend::Sqlite), backend_name);

}  // namespace
}  // namespace vq_core::claude_session_store
