// The session service and the rewind: the decisions against a recording
// rewinder, and the real rewind through Claude Code offline.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/claude_session_store/file_store.h"
#include "core/claude_session_store/rewind_service.h"
#include "core/claude_session_store/run_store.h"
#include "infra/log/capture.h"
#include "support/temp_dir.h"
#include "wrenlow/test_support.h"

namespace vq_core::claude_session_store {
namespace {

namespace asio = boost::asio;
using testing::run;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// True if any message captured at that level equals the text exactly.
bool logged(const LogCapture& capture, Level level, const std::string& text) {
  auto all = capture.messages(level);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Each Fixture gets its own temporary folder and a service over a JSON file store there. chain()
// appends records under the key "chat", and clients() lists the chain's client ids in order.
struct Fixture {
  vq_test::TempDir dir;
  ClaudeSessionService service{std::shared_ptr<ClaudeSessionStore>(std::move(*FileClaudeSessionStore::open(dir.path())))};
  void chain(const std::vector<SessionRecord>& records) {
    for (const auto& r : records) run(service.store()->append_session_record("chat", r)).value();
  }
  std::vector<std::string> clients() {
    std::vector<std::string> out;
    auto chain = run(service.get_session_chain("chat")).value();
    for (const auto& r : chain) out.push_back(r.client_session_id);
    return out;
  }
};

TEST(RewindDecisions, NewestFirstSkipsWhatHasNoCheckpointAndCutsBeforeTheTarget) {
  struct Case {
    std::string what;
    std::vector<SessionRecord> chain;
    std::string target;
    std::vector<std::string> failing;  // checkpoints whose rewind fails
    std::vector<std::string> rewound;  // checkpoints asked for, in order
    RewindOutcome outcome;
    std::vector<std::string> kept;
  };
  const SessionRecord c1{"s1", "c1", "u1"}, c2{"s2", "c2", "u2"}, c3{"s3", "c3", "u3"};
  // Rewind walks the chain newest first, asking for each record's checkpoint down to the target,
  // then keeps only the records before the target. For example, with target c2 in c1,c2,c3 it asks
  // u3 then u2 and keeps c1. A first failing call restores nothing. A later failing call stops the
  // walk with files_restored true but success false. In both cases the chain stays whole. With a
  // repeated target, the walk continues to the older c2 and the cut falls before it.
  const std::vector<Case> cases{
      {"middle target", {c1, c2, c3}, "c2", {}, {"u3", "u2"}, {true, true, std::nullopt}, {"c1"}},
      {"first target", {c1, c2, c3}, "c1", {}, {"u3", "u2", "u1"}, {true, true, std::nullopt}, {}},
      {"unknown target", {c1, c2, c3}, "c9", {}, {}, {false, false, "Target session c9 not found in chain"},
       {"c1", "c2", "c3"}},
      {"no chain", {}, "c1", {}, {}, {false, false, "No session chain found"}, {}},
      {"nothing to rewind", {{"s1", "c1"}, {"", "c2", "u2"}}, "c1", {}, {}, {true, false, std::nullopt}, {}},
      {"stored checkpoint", {{"s1", "c1"}, {"s2", "c2"}}, "c2", {}, {"stored-c2"}, {true, true, std::nullopt}, {"c1"}},
      {"newest fails", {c1, c2, c3}, "c1", {"u3"}, {"u3"},
       {false, false, "rewind_files failed on session c3: Failed to call rewind_files"}, {"c1", "c2", "c3"}},
      {"older fails", {c1, c2, c3}, "c1", {"u2"}, {"u3", "u2"},
       {false, true, "rewind_files failed on session c2: Failed to call rewind_files"}, {"c1", "c2", "c3"}},
      {"repeated target", {c1, {"s2", "c2", "u2"}, {"s2b", "c2", "u2b"}}, "c2", {}, {"u2b", "u2"},
       {true, true, std::nullopt}, {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.chain(c.chain);
    // Stored in every case, but a record's own checkpoint_uuid takes precedence, as the
    // middle-target case asks u2. Only the "stored checkpoint" case, where c2 has none, uses it.
    run(f.service.store()->set_checkpoint("chat", "c2", "stored-c2")).value();
    std::vector<std::string> asked;
    // A recording rewinder: it notes each checkpoint asked for and fails those listed in failing.
    RewindService rewind(f.service, [&](std::string, std::string checkpoint, std::optional<std::filesystem::path>)
                                        -> asio::awaitable<std::expected<void, StoreError>> {
      asked.push_back(checkpoint);
      if (std::ranges::find(c.failing, checkpoint) != c.failing.end())
        co_return std::unexpected(StoreError{"Failed to call rewind_files", "refused"});
      co_return std::expected<void, StoreError>{};
    });
    LogCapture capture;
    // The outer value() asserts that the store work succeeded. Rewind failures come back inside
    // the outcome instead.
    auto outcome = run(rewind.rewind_before_session("chat", c.target, std::nullopt)).value();
    EXPECT_EQ(asked, c.rewound);
    EXPECT_EQ(outcome.success, c.outcome.success);
    EXPECT_EQ(outcome.files_restored, c.outcome.files_restored);
    EXPECT_EQ(outcome.error, c.outcome.error);
    EXPECT_EQ(f.clients(), c.kept);
  }
}

TEST(SessionService, PushFillsTheTimeLogsAShortIdAndTruncationWarnsOnAMissingTarget) {
  Fixture f;
  LogCapture capture;
  // The 36-character claude id is logged cut to its first 12 characters, and the app id is printed
  // in a Some(...) wrapper.
  run(f.service.push_session_record("chat", SessionRecord{"0123456789abcdef0123456789abcdef0123", "c1"}, "org", "u",
                                    "app"))
      .value();
  run(f.service.push_session_record("chat", SessionRecord{"s2", "c2", std::nullopt, "2026-01-01T00:00:00+00:00"}, "org",
                                    "u", std::nullopt))
      .value();
  auto chain = run(f.service.get_session_chain("chat")).value();
  ASSERT_EQ(chain.size(), 2u);
  // A record pushed without created_at gets a time filled in, and one that has it keeps it.
  EXPECT_TRUE(chain[0].created_at.has_value());
  EXPECT_EQ(chain[1].created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(logged(capture, Level::Info,
                     "Pushed session record for chat_id=chat: claude=0123456789ab, client=c1, org_id=org, "
                     "human_user_id=u, app_id=Some(\"app\")"));
  // An unknown target only warns: the call still succeeds and the chain is left alone.
  run(f.service.truncate_chain_before("chat", "c9")).value();
  EXPECT_TRUE(logged(capture, Level::Warn, "Target client_session_id=c9 not found in chain for chat_id=chat (chain length=2)"));
  EXPECT_EQ(f.clients(), (std::vector<std::string>{"c1", "c2"}));
  // Cutting before c2 leaves one record, so get_session returns that record's claude id.
  run(f.service.truncate_chain_before("chat", "c2")).value();
  EXPECT_TRUE(logged(capture, Level::Info, "Truncated session chain for chat_id=chat to 1 records (before client_session=c2)"));
  EXPECT_EQ(run(f.service.get_session("chat")).value(), chain[0].claude_session_id);
}

// The real program: three turns each write the file, and the rewind to
// before the second one brings back what the first one wrote.
TEST(RewindWithClaudeCode, RestoresTheFilesOfTheLaterTurnsAndReportsARefusedCheckpoint) {
  using namespace wrenlow_test;
  VQ_REQUIRE_CLAUDE_PROGRAM();
  ClaudeEnv env;
  const auto file = env.work() / "notes.txt";
  std::ofstream(file) << "v0";
  Fixture f;
  for (int turn = 1; turn <= 3; ++turn) {
    auto options = env.options();
    options.permission_mode = wrenlow::PermissionMode::BypassPermissions;
    options.enable_file_checkpointing = true;
    options.extra_args["replay-user-messages"] = std::nullopt;
    auto record = run_async([&](asio::any_io_executor ex) -> asio::awaitable<SessionRecord> {
      wrenlow::ClaudeClient client(options, ex);
      // Each turn's prompt asks for the file to be written with vN, so after three turns it holds
      // v3.
      co_await client.connect("[[write:" + file.string() + "|v" + std::to_string(turn) + "]]");
      SessionRecord r{"", "c" + std::to_string(turn)};
      for (const auto& m : co_await collect_turn(client)) {
        // The record's checkpoint is the uuid of the first user message that carries one. Each
        // turn must produce such a message, as the assertion below requires.
        if (const auto* user = std::get_if<wrenlow::UserMessage>(&m); user && user->uuid && !r.checkpoint_uuid)
          r.checkpoint_uuid = user->uuid;
        // The session id comes from the turn's result message.
        if (const auto* result = std::get_if<wrenlow::ResultMessage>(&m)) r.claude_session_id = result->session_id;
      }
      co_await client.disconnect();
      co_return r;
    });
    ASSERT_TRUE(record.checkpoint_uuid.has_value()) << "turn " << turn;
    f.chain({record});
  }
  std::ostringstream after;
  after << std::ifstream(file).rdbuf();
  ASSERT_EQ(after.str(), "v3");
  auto base = env.options();
  auto outcome = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<RewindOutcome, StoreError>> {
    // The same service as in the decision tests, but with a rewinder that goes through the real
    // program.
    RewindService rewind(f.service, claude_code_rewinder(ex, base));
    co_return co_await rewind.rewind_before_session("chat", "c2", env.work());
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->success) << outcome->error.value_or("");
  EXPECT_TRUE(outcome->files_restored);
  std::ostringstream restored;
  restored << std::ifstream(file).rdbuf();
  // Rewinding before c2 undoes turns 3 and 2, leaving what turn 1 wrote.
  EXPECT_EQ(restored.str(), "v1");
  EXPECT_EQ(f.clients(), std::vector<std::string>{"c1"});
  // A checkpoint the program does not know is a failure, not a success.
  const auto first = run(f.service.get_session_chain("chat")).value().at(0);
  // A record that reuses turn 1's session with a checkpoint id no message has. As both the newest
  // and the target record, it is the only one asked for.
  run(f.service.store()->append_session_record("chat", SessionRecord{first.claude_session_id, "c9", "no-such-message"}))
      .value();
  auto refused = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<RewindOutcome, StoreError>> {
    RewindService rewind(f.service, claude_code_rewinder(ex, base));
    co_return co_await rewind.rewind_before_session("chat", "c9", env.work());
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->success);
  EXPECT_FALSE(refused->files_restored);
  ASSERT_TRUE(refused->error.has_value());
  EXPECT_EQ(*refused->error, "rewind_files failed on session c9: Failed to call rewind_files");
  // The refused rewind leaves the chain untouched, with c9 still in it.
  EXPECT_EQ(f.clients(), (std::vector<std::string>{"c1", "c9"}));
}

}  // namespace
}  // namespace vq_core::claude_session_store
