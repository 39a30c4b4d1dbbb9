/*
 * Tests WriteFileTool, which writes whole files or replaces text in them, and ListDirTool, which
 * lists one folder. Both resolve paths against the workspace and any allowed folders and refuse
 * paths that lead elsewhere. The write tests check that a write replaces the file with a new one,
 * the refusals, edit counts, parallel edits run through ToolExecutor that lose nothing, and the
 * checkpoint records that let restore_by_session undo a session. The list tests check sorting,
 * truncation at 1000 items and path refusals.
 */
#include "tools/file/list.h"
#include "tools/file/write.h"

#include "tools/workspace_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

using vq_core::tools::Json;
using vq_infra::checkpoint::CheckpointManager;
using vq_tools::file::ListDirTool;
using vq_tools::file::WriteFileTool;

class WriteFile : public WorkspaceTest {
 protected:
  // Without a checkpoint manager nothing is recorded; with one, the session id names the records
  // that restore_by_session later undoes.
  std::shared_ptr<WriteFileTool> tool(std::shared_ptr<CheckpointManager> cp = nullptr,
                                      std::optional<std::string> session = std::nullopt) {
    return std::make_shared<WriteFileTool>(ws_, "u1", std::vector<std::string>{}, cp, session);
  }
  vq_core::tools::ToolResult run(Json p) { return call(tool(), std::move(p)); }
  // Edits "k{i};" into "v{i};" for i below `n`, all at once on four threads.
  void edit_in_parallel(std::shared_ptr<WriteFileTool> t, int n) {
    vq_core::tools::ToolRegistry reg;
    reg.register_tool(std::move(t));
    vq_core::tools::ToolExecutor ex(reg);
    boost::asio::io_context io;
    for (int i = 0; i < n; ++i)
      ex.spawn(io.get_executor(), "c" + std::to_string(i), "write_file",
               {{"operation", "edit"}, {"path", "p.txt"}, {"old_text", "k" + std::to_string(i) + ";"},
                {"new_text", "v" + std::to_string(i) + ";"}});
    // The edits above are only queued; they start once threads run the io_context, and each run
    // returns when no work is left, so the joins wait for every edit.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
  }
};

TEST_F(WriteFile, WritesCreateAndReplace) {
  auto created = run({{"operation", "write"}, {"path", "a/b/c.txt"}, {"content", "x\ny\n"}});
  ASSERT_TRUE(created.success) << *created.error;
  EXPECT_EQ((*created.result)["action"], "created");
  EXPECT_EQ((*created.result)["relative_path"], "a/b/c.txt");
  // "x\ny\n" counts as 2 lines: the final newline does not start a third.
  EXPECT_EQ((*created.result)["lines"], 2);
  EXPECT_EQ(*created.display_to_user, "[write_file] c.txt: created (2 lines)");
  EXPECT_EQ(slurp(ws_ / "a/b/c.txt"), "x\ny\n");
  ::chmod((ws_ / "a/b/c.txt").c_str(), 0755);
  // The write replaces the file: a second name of the old one keeps its content whole.
  std::filesystem::create_hard_link(ws_ / "a/b/c.txt", ws_ / "old-name");
  auto replaced = run({{"operation", "write"}, {"path", "a/b/c.txt"}, {"content", "z\r\n"}});
  EXPECT_EQ((*replaced.result)["action"], "replaced");
  EXPECT_EQ(slurp(ws_ / "a/b/c.txt"), "z\r\n");
  EXPECT_EQ(slurp(ws_ / "old-name"), "x\ny\n");
  struct stat st {};
  ::stat((ws_ / "a/b/c.txt").c_str(), &st);
  // The old name still reads "x\ny\n", yet the new file keeps the 0755 mode set by chmod.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws_ / "a/b"), {}), 1);
}

TEST_F(WriteFile, RefusalsAndErrors) {
  write(outside_ / "x.txt", "outside");
  std::filesystem::create_directory_symlink(outside_, ws_ / "out");
  struct Case {
    Json params;
    std::string error;
  };
  // Content "" counts as missing unless allow_empty is set; the last case, an edit without
  // old_text on a file that does not exist, shows old_text is checked before the file is looked
  // up; out/ is a symlink to the outside folder and is refused like "../".
  const Case cases[] = {
      {{{"operation", "write"}, {"path", "e.txt"}, {"content", ""}}, "Content is required for write operation"},
      {{{"operation", "append"}, {"path", "e.txt"}}, "Invalid operation: append. Must be 'write' or 'edit'"},
      {{{"operation", "write"}, {"path", "../other/x.txt"}, {"content", "x"}},
       "Execution failed: Invalid path: ../other/x.txt"},
      {{{"operation", "write"}, {"path", "out/new.txt"}, {"content", "x"}}, "Execution failed: Invalid path: out/new.txt"},
      {{{"operation", 5}, {"path", "e.txt"}}, "Execution failed: operation must be a string"},
      {{{"operation", "edit"}, {"path", "e.txt"}, {"old_text", "a"}},
       "File not found: e.txt. Suggestion: Use file_search tool to find the correct file path before attempting to "
       "edit."},
      {{{"operation", "edit"}, {"path", "e.txt"}}, "old_text is required for edit operation"},
  };
  for (const auto& c : cases) {
    auto r = run(c.params);
    EXPECT_FALSE(r.success) << c.params.dump();
    EXPECT_EQ(*r.error, c.error) << c.params.dump();
  }
  // Neither refused write reached the outside folder.
  EXPECT_EQ(slurp(outside_ / "x.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(outside_ / "new.txt"));
  // allow_empty lets a write with no content at all create an empty file.
  auto empty = run({{"operation", "write"}, {"path", "e.txt"}, {"allow_empty", true}});
  EXPECT_EQ((*empty.result)["size"], 0);
  EXPECT_EQ((*empty.result)["lines"], 0);
}

TEST_F(WriteFile, EditsReplaceEveryOccurrence) {
  write(ws_ / "f.txt", "l1\nl2\nl3\nl4\nfoo foo\nfoo\n");
  auto r = run({{"operation", "edit"}, {"path", "f.txt"}, {"old_text", "foo"}, {"new_text", "bar"}});
  EXPECT_EQ((*r.result)["occurrences_replaced"], 3);
  EXPECT_EQ((*r.result)["warning"], "Replaced 3 occurrences");
  EXPECT_EQ((*r.result)["first_changed_line"], 5);
  EXPECT_EQ(*r.display_to_user, "[write_file/edit] f.txt: 3 occurrences replaced");
  auto nl = run({{"operation", "edit"}, {"path", "f.txt"}, {"old_text", "\nbar bar\nbar\n"}});
  EXPECT_EQ((*nl.result)["first_changed_line"], 4);
  EXPECT_EQ((*nl.result)["lines_changed"], -2);
  EXPECT_TRUE((*nl.result)["warning"].is_null());
  EXPECT_EQ(*nl.display_to_user, "[write_file/edit] f.txt: 1 occurrence replaced");
  const std::string long_text(120, 'q');
  auto missing = run({{"operation", "edit"}, {"path", "f.txt"}, {"old_text", long_text}});
  // The 120-character text is shown as its first 97 characters followed by six dots.
  EXPECT_EQ(*missing.error, "Text not found in file: " + std::string(97, 'q') + "......");
}

TEST_F(WriteFile, ParallelEditsOfOneFileLoseNothing) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "k" + std::to_string(i) + ";";
  write(ws_ / "p.txt", text);
  // Each edit replaces a different token, so an edit lost to another one's write would leave its v
  // token missing.
  edit_in_parallel(tool(), 20);
  const std::string result = slurp(ws_ / "p.txt");
  for (int i = 0; i < 20; ++i) EXPECT_NE(result.find("v" + std::to_string(i) + ";"), std::string::npos) << result;
}

TEST_F(WriteFile, ChangesAreRecordedAndRestorable) {
  // The checkpoint store lives under .coding-agent/checkpoints inside the workspace.
  auto cp = vq_test::run_async(CheckpointManager::create("u1", ws_, ".coding-agent/checkpoints"));
  ASSERT_TRUE(cp);
  auto t = tool(*cp, "session-1");
  write(ws_ / "keep.txt", "original\n");
  ASSERT_TRUE(call(t, {{"operation", "write"}, {"path", "keep.txt"}, {"content", "changed\n"}}).success);
  ASSERT_TRUE(call(t, {{"operation", "edit"}, {"path", "keep.txt"}, {"old_text", "changed"}, {"new_text", "edited"}}).success);
  ASSERT_TRUE(call(t, {{"operation", "write"}, {"path", "sub/new.txt"}, {"content", "n"}}).success);
  auto ops = vq_test::run_async((*cp)->storage()->get_operations_by_session("session-1"));
  // One record per call, in call order: the write of keep.txt, the edit whose old content is the
  // written text, and the creation of sub/new.txt.
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].file_path, "keep.txt");
  EXPECT_EQ(*(*ops)[1].old_content, "changed\n");
  EXPECT_EQ((*ops)[2].op_type, vq_infra::checkpoint::FileOperationType::Create);

  // The restore undoes all three: keep.txt gets its first content back and the created file is
  // removed.
  auto restored = vq_test::run_async((*cp)->restore_by_session("session-1"));
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->success);
  EXPECT_EQ(slurp(ws_ / "keep.txt"), "original\n");
  EXPECT_FALSE(std::filesystem::exists(ws_ / "sub/new.txt"));
}

// Parallel edits of one file, each recorded: the rows chain (every row's old
// content is the previous row's new content), so a restore gives back the
// very first content.
TEST_F(WriteFile, ParallelWritesRecordInWriteOrder) {
  auto cp = vq_test::run_async(CheckpointManager::create("u1", ws_, ".coding-agent/checkpoints"));
  ASSERT_TRUE(cp);
  std::string text;
  for (int i = 0; i < 16; ++i) text += "k" + std::to_string(i) + ";";
  write(ws_ / "p.txt", text);
  edit_in_parallel(tool(*cp, "s-par"), 16);
  auto ops = vq_test::run_async((*cp)->storage()->get_operations_by_session("s-par"));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 16u);
  // The chain is checked in id order, starting from the file's text before any edit.
  std::sort(ops->begin(), ops->end(), [](const auto& a, const auto& b) { return *a.id < *b.id; });
  EXPECT_EQ(*ops->front().old_content, text);
  for (std::size_t i = 1; i < ops->size(); ++i) EXPECT_EQ(*(*ops)[i].old_content, *(*ops)[i - 1].new_content) << i;
  auto restored = vq_test::run_async((*cp)->restore_by_session("s-par"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(slurp(ws_ / "p.txt"), text);
}

// A change in an allowed folder outside the workspace (a user's skills) is
// not recorded: a restore could only have put it in the workspace.
TEST_F(WriteFile, ChangesOutsideTheWorkspaceAreNotRecorded) {
  auto cp = vq_test::run_async(CheckpointManager::create("u1", ws_, ".coding-agent/checkpoints"));
  ASSERT_TRUE(cp);
  // The outside folder is passed as allowed, so the absolute path is accepted for writing.
  auto t = std::make_shared<WriteFileTool>(ws_, "u1", std::vector<std::string>{outside_.string()}, *cp, "s-out");
  write(ws_ / "SKILL.md", "workspace file");
  auto r = call(t, {{"operation", "write"}, {"path", (outside_ / "SKILL.md").string()}, {"content", "skill"}});
  ASSERT_TRUE(r.success) << *r.error;
  EXPECT_EQ(slurp(outside_ / "SKILL.md"), "skill");
  auto ops = vq_test::run_async((*cp)->storage()->get_operations_by_session("s-out"));
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->empty());
  auto restored = vq_test::run_async((*cp)->restore_by_session("s-out"));
  ASSERT_TRUE(restored);
  // The restore leaves the same-named workspace file as it was and does not undo the outside
  // write.
  EXPECT_EQ(slurp(ws_ / "SKILL.md"), "workspace file");
  EXPECT_EQ(slurp(outside_ / "SKILL.md"), "skill");
}

TEST_F(WriteFile, ANulInThePathIsRefused) {
  // The path is nine bytes with a NUL after "a.txt"; a C string would end at the NUL and name
  // a.txt, so the test checks that no such file appears.
  auto r = run({{"operation", "write"}, {"path", std::string("a.txt\0.md", 9)}, {"content", "x"}});
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(std::filesystem::exists(ws_ / "a.txt"));
}

class ListDir : public WorkspaceTest {
 protected:
  vq_core::tools::ToolResult list(Json p, std::vector<std::string> allowed = {}) {
    return call(std::make_shared<ListDirTool>(ws_, allowed), std::move(p));
  }
};

TEST_F(ListDir, SortedItemsAndBrokenLinks) {
  write(ws_ / "a.txt", "aaa");
  write(ws_ / "B.txt", "b");
  write(ws_ / ".hidden", "");
  std::filesystem::create_directories(ws_ / "dir");
  std::filesystem::create_symlink(ws_ / "nowhere", ws_ / "broken");
  auto r = list(Json::object());
  ASSERT_TRUE(r.success);
  EXPECT_EQ((*r.result)["directory"], ".");
  const auto& items = (*r.result)["items"];
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i["name"]);
  // Names sort by byte value, so ".hidden" and the uppercase "B.txt" come before "a.txt"; hidden
  // files are kept and the broken symlink is left out.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B.txt", "a.txt", "dir"}));
  // items[2] is a.txt, whose three bytes give size 3; a directory has no size field.
  EXPECT_EQ(items[2]["size"], 3);
  EXPECT_EQ(items[3]["type"], "directory");
  EXPECT_FALSE(items[3].contains("size"));
  EXPECT_EQ((*r.result)["actual_total"], 4);
  EXPECT_EQ(*r.display_to_user, "[list_dir] .: 4 items");
  // An empty path lists the workspace but is echoed back as given, not as ".".
  auto empty = list({{"relative_workspace_path", ""}});
  EXPECT_EQ((*empty.result)["directory"], "");
}

TEST_F(ListDir, TruncatesAtAThousand) {
  std::filesystem::create_directories(ws_ / "many");
  // Names run from f10000 to f11499, all the same width, so byte order matches number order and
  // f10000 is listed first.
  for (int i = 0; i < 1500; ++i) write(ws_ / "many" / ("f" + std::to_string(10000 + i)), "");
  auto r = list({{"relative_workspace_path", "many"}});
  // total_items counts what was returned and actual_total what the folder holds.
  EXPECT_EQ((*r.result)["total_items"], 1000);
  EXPECT_EQ((*r.result)["actual_total"], 1500);
  EXPECT_EQ((*r.result)["truncated"], true);
  EXPECT_EQ((*r.result)["items"][0]["path"], "many/f10000");
  EXPECT_EQ(*r.display_to_user, "[list_dir] many: showing first 1000 items (total 1500 items, truncated)");
}

TEST_F(ListDir, EscapesMissingAndAllowedFolders) {
  write(ws_ / "file.txt", "x");
  write(outside_ / "o.txt", "o");
  std::filesystem::create_directory_symlink(outside_, ws_ / "out");
  // ".." and the symlink to the outside folder are both refused as invalid; a missing folder and a
  // file each get their own message.
  EXPECT_EQ(*list({{"relative_workspace_path", ".."}}).error, "Execution failed: Invalid path: ..");
  EXPECT_EQ(*list({{"relative_workspace_path", "out"}}).error, "Execution failed: Invalid path: out");
  EXPECT_EQ(*list({{"relative_workspace_path", "nope"}}).error, "Directory not found: nope");
  EXPECT_EQ(*list({{"relative_workspace_path", "file.txt"}}).display_to_user, "[list_dir] file.txt - Not a directory");
  // When an allowed outside folder is listed, item paths are relative to that folder.
  auto allowed = list({{"relative_workspace_path", outside_.string()}}, {outside_.string()});
  ASSERT_TRUE(allowed.success);
  EXPECT_EQ((*allowed.result)["items"][0]["path"], "o.txt");
}
