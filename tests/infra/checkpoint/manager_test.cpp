/*
 * Checks the checkpoint manager against a real SQLite file in a temporary workspace made for each
 * test. It covers recording file operations, gathering pending rows into a checkpoint, and
 * restoring files by session, by time or by checkpoint id. The fixture writes rows straight
 * through storage() with chosen times, so boundaries can be tested exactly, and reads files back
 * byte for byte. Some tests damage the schema to see which step a failure names. Others place
 * links and paths leading out of the workspace to see that restore refuses them or removes only
 * the path itself.
 */
#include "infra/checkpoint/manager.h"

#include "support/run_async.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace vq_infra::checkpoint;
namespace stdfs = std::filesystem;

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the test name and process id, so separate tests and parallel runs
    // never share one. remove_all first clears anything an interrupted run left.
    base_ = stdfs::temp_directory_path() /
            ("vqcp_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    stdfs::remove_all(base_);
    ws_ = base_ / "ws";
    stdfs::create_directories(ws_);
    manager_ = must(vq_test::run_async(CheckpointManager::create("u1", ws_, ".coding-agent/checkpoints")));
  }
  void TearDown() override { stdfs::remove_all(base_); }

  template <class T>
  static T must(std::expected<T, CheckpointError> r) {
    // Reports the error message through EXPECT_TRUE, then returns the value; for void results it
    // only checks.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  void put(const std::string& rel, const std::string& content) {
    stdfs::create_directories((ws_ / rel).parent_path());
    // Binary streams keep bytes as given, so contents read back compare exactly.
    std::ofstream(ws_ / rel, std::ios::binary) << content;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(ws_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A row at a chosen time, as the recorder would write it.
  std::int64_t op(const std::string& session, FileOperationType type, const std::string& path, double t,
                  std::optional<std::string> old_content, std::optional<std::string> new_content) {
    // The time set by make is replaced, so each test places its rows at known points on the time
    // line.
    auto row = FileOperation::make(session, type, path, false, std::move(old_content), std::move(new_content));
    row.timestamp = t;
    return must(vq_test::run_async(manager_->storage()->insert_operation(row)));
  }
  void checkpoint_at(const std::string& id, const std::string& session, double t) {
    // Only id, session and time vary here; the other fields are fixed values the tests never read.
    must(vq_test::run_async(manager_->storage()->insert_checkpoint({id, session, t, "d", 1, 1, 1})));
  }

  stdfs::path base_, ws_;
  std::shared_ptr<CheckpointManager> manager_;
};

TEST_F(Checkpoints, FreshManagerRecordsAndCheckpointsInOneStep) {
  EXPECT_TRUE(stdfs::exists(ws_ / ".coding-agent/checkpoints/metadata.db"));
  // The length argument keeps the embedded NUL, which makes the row binary. A create has no old
  // content in any case.
  auto id1 = must(vq_test::run_async(manager_->record_create("s1", "a.txt", std::string("a\0b", 3))));
  // Identical old and new content still records a row, and its two hashes are equal.
  auto id2 = must(vq_test::run_async(manager_->record_modify("s1", "a.txt", "same", "same")));
  EXPECT_LT(id1, id2);
  auto ops = must(vq_test::run_async(manager_->storage()->get_operations_by_session("s1")));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].is_binary);
  EXPECT_FALSE(ops[0].old_content);
  EXPECT_EQ(ops[1].old_content_hash, ops[1].new_content_hash);
  EXPECT_EQ(*ops[1].new_content_hash, sha256_hex("same"));
  // Pins sha256_hex to the standard lower-case hex digest of empty input.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto cp = must(vq_test::run_async(manager_->create_checkpoint("s1", "Auto-saved on session end")));
  ASSERT_TRUE(cp);
  EXPECT_TRUE(cp->id.starts_with("cp_"));
  // 'cp_' plus twelve more characters gives 15.
  EXPECT_EQ(cp->id.size(), 15u);
  EXPECT_EQ(cp->operation_count, 2);
  EXPECT_EQ(cp->files_affected, 1);
  // 7 is the new contents' sizes, 3 for "a\0b" plus 4 for "same".
  EXPECT_EQ(cp->total_size, 7);
  // With both rows now in a checkpoint nothing is pending, so a second call yields an empty
  // optional, not an error.
  EXPECT_FALSE(must(vq_test::run_async(manager_->create_checkpoint("s1", "again"))));
  EXPECT_TRUE(must(vq_test::run_async(manager_->storage()->get_pending_operations("s1"))).empty());
}

TEST_F(Checkpoints, CreationNamesTheStepThatFailed) {
  struct Case {
    const char* sabotage;
    const char* context;
  } cases[] = {
      {"ALTER TABLE file_operations RENAME TO gone", "Failed to fetch pending operations: "},
      {"CREATE TRIGGER refuse BEFORE UPDATE ON file_operations BEGIN SELECT RAISE(FAIL, 'refused'); END",
       "Failed to update operations checkpoint: "},
      {"DROP TABLE checkpoints", "Failed to insert checkpoint: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh workspace for each case, so one case's damage never reaches the next.
    const stdfs::path ws = base_ / ("case" + std::to_string(n++));
    stdfs::create_directories(ws);
    auto manager = must(vq_test::run_async(CheckpointManager::create("u1", ws, ".coding-agent/checkpoints")));
    must(vq_test::run_async(manager->record_create("s1", "a.txt", "a")));
    // A second connection changes the file under the manager. A renamed table breaks the fetch, a
    // trigger refuses the update, and a dropped table breaks the insert, so each case fails at a
    // different step.
    SQLite::Database(ws / ".coding-agent/checkpoints/metadata.db", SQLite::OPEN_READWRITE).exec(c.sabotage);
    auto created = vq_test::run_async(manager->create_checkpoint("s1", "d"));
    ASSERT_FALSE(created) << c.sabotage;
    EXPECT_TRUE(created.error().message.starts_with(c.context)) << created.error().message;
  }
}

TEST_F(Checkpoints, BoundaryComparisons) {
  auto storage = manager_->storage();
  op("s", FileOperationType::Create, "x", 100, std::nullopt, "x");
  checkpoint_at("cp_a", "s", 100);
  // The checkpoint lookup is strict: a checkpoint at 100 is not before a session starting at 100,
  // and rows at 100 are not after checkpoint time 100.
  EXPECT_FALSE(must(vq_test::run_async(storage->get_checkpoint_before_session(100))));
  EXPECT_TRUE(must(vq_test::run_async(storage->get_checkpoint_before_session(101))));
  EXPECT_TRUE(must(vq_test::run_async(storage->get_operations_after_checkpoint(100))).empty());
  // Lookup by timestamp includes its bound, so the row at exactly 100 comes back.
  EXPECT_EQ(must(vq_test::run_async(storage->get_operations_after_timestamp(100))).size(), 1u);
  EXPECT_FALSE(must(vq_test::run_async(storage->get_session_start_timestamp("nobody"))));
  // An unknown session updates zero rows rather than failing.
  EXPECT_EQ(must(vq_test::run_async(storage->update_operations_checkpoint("nobody", "cp"))), 0u);
}

TEST_F(Checkpoints, RestoreBySessionUsesTheEarlierCheckpoint) {
  put("keep.txt", "v1");
  op("s1", FileOperationType::Create, "keep.txt", 100, std::nullopt, "v1");
  checkpoint_at("cp_one", "s1", 150);
  // Later operations of two sessions.
  put("keep.txt", "v2");
  op("s2", FileOperationType::Modify, "keep.txt", 200, "v1", "v2");
  put("new.txt", "n");
  op("s3", FileOperationType::Create, "new.txt", 210, std::nullopt, "n");
  op("s3", FileOperationType::Create, "gone.txt", 211, std::nullopt, "g");  // already removed by hand

  // s2 starts at 200, and cp_one at 150 is the newest checkpoint before it. Every row after 150 is
  // reverted whatever its session, which makes three. gone.txt counts as reverted but appears in
  // neither file list.
  auto r = must(vq_test::run_async(manager_->restore_by_session("s2")));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.checkpoint_id, "cp_one");
  EXPECT_EQ(r.operations_reverted, 3u);
  EXPECT_EQ(r.deleted_files, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(r.restored_files, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(get("keep.txt"), "v1");
  EXPECT_FALSE(stdfs::exists(ws_ / "new.txt"));
  // Reverted rows are removed from the database too.
  EXPECT_TRUE(must(vq_test::run_async(manager_->storage()->get_operations_after_timestamp(101))).empty());
}

TEST_F(Checkpoints, FirstSessionRevertsEverythingInWriteOrder) {
  // Three writes of one file in the same second: the restore must undo the
  // newest first, so the file ends as it was before the first.
  put("f.txt", "3");
  op("s1", FileOperationType::Modify, "f.txt", 500, "0", "1");
  op("s1", FileOperationType::Modify, "f.txt", 500, "1", "2");
  op("s2", FileOperationType::Modify, "f.txt", 500, "2", "3");
  // g.txt has no old content to restore, which makes the result unsuccessful while the other rows
  // are still reverted.
  op("s2", FileOperationType::Modify, "g.txt", 501, std::nullopt, "x");  // no old content
  auto r = must(vq_test::run_async(manager_->restore_by_session("s1")));
  EXPECT_EQ(get("f.txt"), "0");
  // s1 is the first session, so no checkpoint comes before it; the id is empty and every row from
  // its start is reverted.
  EXPECT_EQ(r.checkpoint_id, "");
  EXPECT_EQ(r.operations_reverted, 4u);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Some file operations failed");
  // An unknown session succeeds and reverts nothing.
  auto none = must(vq_test::run_async(manager_->restore_by_session("nobody")));
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.operations_reverted, 0u);
}

TEST_F(Checkpoints, RestoreNeverLeavesTheWorkspace) {
  const auto outside = base_ / "outside.txt";
  std::ofstream(outside) << "untouched";
  // A directory link inside the workspace pointing at its parent, so "up/outside.txt" looks inside
  // but resolves outside.
  stdfs::create_directory_symlink(base_, ws_ / "up");
  put("ok.txt", "new");
  op("s1", FileOperationType::Modify, "ok.txt", 600, "old", "new");
  // The three rows that follow leave the workspace by climbing with "..", by an absolute path and
  // by going through the link.
  op("s1", FileOperationType::Modify, "../outside.txt", 601, "evil", "x");
  op("s1", FileOperationType::Modify, outside.string(), 602, "evil", "x");
  op("s1", FileOperationType::Create, "up/outside.txt", 603, std::nullopt, "x");
  // Every row is checked first: one refused row leaves every file and
  // every row as they were, so the checkpoint stays usable.
  auto tolerant = must(vq_test::run_async(manager_->restore_by_timestamp(600.0)));
  EXPECT_FALSE(tolerant.success);
  EXPECT_EQ(tolerant.operations_reverted, 0u);
  EXPECT_NE(tolerant.error->find("outside the workspace"), std::string::npos) << *tolerant.error;
  EXPECT_EQ(get("ok.txt"), "new");
  // All four rows remain, so the same restore can be tried again.
  EXPECT_EQ(must(vq_test::run_async(manager_->storage()->get_operations_by_session("s1"))).size(), 4u);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");

  // The strict form stops at the refused row and keeps the database.
  op("s2", FileOperationType::Create, "../outside.txt", 700, std::nullopt, "x");
  // cp_x at 650 leaves only the s2 row at 700 after it, and that row's path climbs out.
  checkpoint_at("cp_x", "s2", 650);
  auto strict = vq_test::run_async(manager_->restore_to_checkpoint("cp_x"));
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message.find("outside the workspace"), std::string::npos);
  // outside.txt still exists; undoing that create would have deleted it.
  EXPECT_TRUE(stdfs::exists(outside));
}

TEST_F(Checkpoints, MillisecondTimesAndMissingCheckpoint) {
  put("a.txt", "new");
  // The row time is in seconds. The restore bound 1e12 is read as milliseconds, equal to that
  // time, and the inclusive bound reverts the row.
  op("s", FileOperationType::Modify, "a.txt", 1'000'000'000, "old", "new");
  auto r = must(vq_test::run_async(manager_->restore_by_timestamp(1e12)));
  EXPECT_EQ(r.operations_reverted, 1u);
  EXPECT_EQ(get("a.txt"), "old");
  auto missing = must(vq_test::run_async(manager_->restore_to_checkpoint("cp_none")));
  EXPECT_FALSE(missing.success);
  // A missing checkpoint comes back as a failed result, not as an error.
  EXPECT_EQ(missing.error, "Checkpoint not found: cp_none");
}

// Undoing a create removes the name itself: a link swapped in there goes,
// never the file it points to; a folder standing there now stays.
TEST_F(Checkpoints, UndoingACreateRemovesOnlyThePathItself) {
  const auto victim = base_ / "victim.txt";
  std::ofstream(victim) << "precious";
  put("inside_victim.txt", "also precious");
  op("s1", FileOperationType::Create, "made.txt", 600, std::nullopt, "x");
  op("s1", FileOperationType::Create, "made_in.txt", 601, std::nullopt, "x");
  op("s1", FileOperationType::Create, "folder_now", 602, std::nullopt, "x");
  op("s1", FileOperationType::Create, "plain.txt", 603, std::nullopt, "x");
  // Links are swapped in after recording: one to a file outside and one to a file inside.
  stdfs::create_symlink(victim, ws_ / "made.txt");
  stdfs::create_symlink(ws_ / "inside_victim.txt", ws_ / "made_in.txt");
  put("folder_now/keep.txt", "k");
  put("plain.txt", "x");
  auto r = must(vq_test::run_async(manager_->restore_by_timestamp(600.0)));
  EXPECT_TRUE(r.success);
  // The links themselves are gone, and their targets are checked untouched below.
  EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(ws_ / "made.txt")));
  EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(ws_ / "made_in.txt")));
  EXPECT_FALSE(stdfs::exists(ws_ / "plain.txt"));
  EXPECT_TRUE(stdfs::exists(victim));
  EXPECT_EQ(get("inside_victim.txt"), "also precious");
  EXPECT_EQ(get("folder_now/keep.txt"), "k");
}

// The checkpoint's created_at must not be earlier than any row it gathers, or time-based lookups
// would miss them.
TEST_F(Checkpoints, TheCheckpointTimeCoversEveryRowItTakes) {
  auto id = must(vq_test::run_async(manager_->record_create("s1", "a.txt", "a")));
  EXPECT_GT(id, 0);
  auto cp = must(vq_test::run_async(manager_->create_checkpoint("s1", "end")));
  ASSERT_TRUE(cp);
  for (const auto& row : must(vq_test::run_async(manager_->storage()->get_operations_by_session("s1"))))
    EXPECT_LE(row.timestamp, cp->created_at);
}

TEST_F(Checkpoints, ManagersOfOneProjectShareOneStorageUntilItsFileIsMadeAgain) {
  // A different user id on the same workspace and folder still gets the same storage object.
  auto second = must(vq_test::run_async(CheckpointManager::create("u2", ws_, ".coding-agent/checkpoints")));
  EXPECT_EQ(second->storage(), manager_->storage());

  // The project's folder is deleted and made again while a manager lives:
  // a new manager writes into the new file, not the vanished one.
  stdfs::remove_all(ws_);
  stdfs::create_directories(ws_);
  auto third = must(vq_test::run_async(CheckpointManager::create("u1", ws_, ".coding-agent/checkpoints")));
  // A recreated file gets new storage instead of the one bound to the vanished file.
  EXPECT_NE(third->storage(), manager_->storage());
  must(vq_test::run_async(third->record_create("s1", "a.txt", "a")));
  SQLite::Database db(ws_ / ".coding-agent/checkpoints/metadata.db", SQLite::OPEN_READONLY);
  // One row in the new file shows the write landed there.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM file_operations").getInt(), 1);
}

// A repository that brings the checkpoint database as a link to a file
// elsewhere (an empty file takes a schema as readily as a new one): the
// database is refused and the file outside stays as it was.
TEST_F(Checkpoints, ADatabasePlantedAsALinkIsNeverWritten) {
  const stdfs::path ws = base_ / "planted";
  const stdfs::path victim = base_ / "victim.db";
  // An empty victim file; its size staying 0 shows no schema was written into it.
  std::ofstream(victim).flush();
  stdfs::create_directories(ws / ".coding-agent/checkpoints");
  stdfs::create_symlink(victim, ws / ".coding-agent/checkpoints/metadata.db");
  auto created = vq_test::run_async(CheckpointManager::create("u1", ws, ".coding-agent/checkpoints"));
  EXPECT_FALSE(created);
  EXPECT_EQ(stdfs::file_size(victim), 0u);
}
