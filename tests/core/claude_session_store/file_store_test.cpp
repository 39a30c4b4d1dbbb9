// What only the JSON-file back end has: its paths and its file layout.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/claude_session_store/file_store.h"
#include "core/claude_session_store/run_store.h"
#include "support/temp_dir.h"

namespace vq_core::claude_session_store {
namespace {

namespace fs = std::filesystem;

using testing::run;

// Reads the whole file as raw bytes. A missing file yields an empty string because the stream just
// fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FileStorePaths, AnExtensionNamesTheSessionsFileOtherwiseAFolder) {
  struct Case {
    std::string configured;
    std::string sessions;
    std::string checkpoints;
  };
  vq_test::TempDir dir;
  // A last component with an extension, like my.db, names the sessions file itself, and the
  // checkpoints file goes beside it. A bare name, a dot-leading name like .hidden (which has no
  // extension), or a trailing slash is treated as a folder that holds both default file names.
  for (const Case& c : {Case{"data/store", "data/store/claude_sessions.json", "data/store/claude_checkpoints.json"},
                        Case{"data/my.db", "data/my.db", "data/claude_checkpoints.json"},
                        Case{"data/.hidden", "data/.hidden/claude_sessions.json", "data/.hidden/claude_checkpoints.json"},
                        Case{"data/v2/", "data/v2/claude_sessions.json", "data/v2/claude_checkpoints.json"}}) {
    SCOPED_TRACE(c.configured);
    auto store = FileClaudeSessionStore::open(dir.path() / c.configured);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->sessions_path().lexically_normal(), (dir.path() / c.sessions).lexically_normal());
    EXPECT_EQ((*store)->checkpoints_path().lexically_normal(), (dir.path() / c.checkpoints).lexically_normal());
    // Opening creates the parent folder but no file.
    EXPECT_TRUE(fs::is_directory((*store)->sessions_path().parent_path()));
    EXPECT_FALSE(fs::exists((*store)->sessions_path()));  // no file before the first save
  }
  dir.write("blocker", "a file");
  // The path runs through an existing regular file, so creating the folder fails. The error names
  // the folder, not the file.
  auto refused = FileClaudeSessionStore::open(dir.path() / "blocker/sub/s.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to create directory: " + (dir.path() / "blocker/sub").string());
}

TEST(FileStoreLayout, FilesArePrettyJsonWithAbsentMembersLeftOut) {
  vq_test::TempDir dir;
  auto store = std::move(*FileClaudeSessionStore::open(dir.path()));
  EXPECT_EQ(run(store->get_session("c")).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(store->sessions_path()));  // reading creates nothing
  run(store->append_session_record("c", SessionRecord{"s1", "c1", std::nullopt, "2026-01-01T00:00:00+00:00"})).value();
  // The absent checkpoint_uuid is left out entirely rather than written as null, the indent is two
  // spaces, and there is no trailing newline.
  EXPECT_EQ(read_file(store->sessions_path()),
            "{\n  \"chains\": {\n    \"c\": [\n      {\n        \"claude_session_id\": \"s1\",\n"
            "        \"client_session_id\": \"c1\",\n        \"created_at\": \"2026-01-01T00:00:00+00:00\"\n"
            "      }\n    ]\n  }\n}");
  // Truncating to length 0 keeps the chain's key with an empty array rather than removing it.
  run(store->truncate_session_chain("c", 0)).value();
  EXPECT_EQ(read_file(store->sessions_path()), "{\n  \"chains\": {\n    \"c\": []\n  }\n}");
  run(store->delete_checkpoints_for_chat("c")).value();  // a missing file is created, empty
  EXPECT_EQ(read_file(store->checkpoints_path()), "{\n  \"checkpoints\": {}\n}");
  // Saves go through a temporary file that is gone afterwards.
  std::vector<std::string> names;
  // Only the two data files may remain in the folder, so a leftover temporary file fails this
  // check.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"claude_checkpoints.json", "claude_sessions.json"}));
}

TEST(FileStoreLayout, WhatReadsAndWhatFailsAndABrokenFileIsNeverOverwritten) {
  struct Case {
    std::string content;
    std::optional<std::string> error;  // nothing: reads, with this chain of "k"
    std::vector<SessionRecord> chain;
  };
  // Reading tolerates unknown members, a null checkpoint_uuid, and a two-element array whose
  // second element maps keys to positional triples. A repeated chain key also reads, with the
  // later empty one winning. Reading rejects empty text, a record without client_session_id, a
  // repeated or null sessions member, and trailing text. The last case expects a read error rather
  // than a parse error.
  const std::vector<Case> cases{
      {"{}", std::nullopt, {}},
      {R"({"chains":{"k":[{"claude_session_id":"s","client_session_id":"c","checkpoint_uuid":null,"extra":1}]},"x":2})",
       std::nullopt, {SessionRecord{"s", "c", std::nullopt, std::nullopt}}},
      {R"([{}, {"k": [["s", "c", "u"]]}])", std::nullopt, {SessionRecord{"s", "c", "u", std::nullopt}}},
      {R"({"chains":{"k":[{"claude_session_id":"a","client_session_id":"c"}],"k":[]}})", std::nullopt, {}},
      {"", "Failed to parse sessions JSON", {}},
      {R"({"chains":{"k":[{"claude_session_id":"s"}]}})", "Failed to parse sessions JSON", {}},
      {R"({"sessions":{},"sessions":{}})", "Failed to parse sessions JSON", {}},
      {R"({"sessions":null})", "Failed to parse sessions JSON", {}},
      {"{} x", "Failed to parse sessions JSON", {}},
      {"{\"sessions\":{\"k\":\"\xff\"}}", "Failed to read sessions file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    vq_test::TempDir dir;
    auto store = std::move(*FileClaudeSessionStore::open(dir.path()));
    dir.write("claude_sessions.json", c.content);
    auto chain = run(store->get_session_chain("k"));
    // The append runs in every case so the error branch can check that a failed read also blocks
    // the write.
    auto appended = run(store->append_session_record("k", SessionRecord{"new", "c"}));
    if (c.error) {
      ASSERT_FALSE(chain.has_value());
      EXPECT_EQ(chain.error().message, *c.error);
      EXPECT_FALSE(chain.error().cause.empty());
      ASSERT_FALSE(appended.has_value());
      // A file that could not be read or parsed stays byte for byte as written rather than being
      // replaced by the append.
      EXPECT_EQ(read_file(store->sessions_path()), c.content);
    } else {
      ASSERT_TRUE(chain.has_value()) << chain.error().display();
      EXPECT_EQ(*chain, c.chain);
      EXPECT_TRUE(appended.has_value());
    }
  }
  vq_test::TempDir dir;
  auto store = std::move(*FileClaudeSessionStore::open(dir.path()));
  // A checkpoints file without the expected top-level member is a parse error. A directory at that
  // path is a read error instead.
  dir.write("claude_checkpoints.json", R"({"other": {}})");
  auto checkpoint = run(store->get_checkpoint("c", "s"));
  ASSERT_FALSE(checkpoint.has_value());
  EXPECT_EQ(checkpoint.error().message, "Failed to parse checkpoints JSON");
  fs::remove(dir.path() / "claude_checkpoints.json");
  fs::create_directories(dir.path() / "claude_checkpoints.json");
  EXPECT_EQ(run(store->get_checkpoint("c", "s")).error().message, "Failed to read checkpoints file");
}

}  // namespace
}  // namespace vq_core::claude_session_store
