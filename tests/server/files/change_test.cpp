// Creating, deleting and renaming through the endpoints.
#include <gtest/gtest.h>

#include "infra/json/json.h"
#include "server/files/files_fixture.h"

namespace {

namespace fs = std::filesystem;
using vq_infra::json::Json;

// One request and its exact expected answer; `target` is the path after /api/coding with its
// query, and `body` is compared whole, whether it is JSON or a plain-text error.
struct Case {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;
};

class Changes : public vq_test::FilesFixture {
 protected:
  // Runs the cases in order against the same project, so later cases see what earlier ones created
  // or removed; each failure message names the method and target so the broken case can be told
  // apart.
  void expect_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto answer = call(c.method, c.target);
      EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
      EXPECT_EQ(answer.body, c.body) << c.method << " " << c.target;
    }
  }
};

TEST_F(Changes, CreateFilesAndFolders) {
  write("exists.txt", "old");
  fs::create_directories(project() / "folder");
  // content=hello+world%2B decodes with '+' as a space and %2B as a literal plus, giving the 12
  // bytes "hello world+" that the size field and the read below check. overwrite accepts only the
  // lowercase words true and false, and a repeated key is refused instead of one value winning.
  expect_all({
      {"POST", "/projects/p1/files/create?file_path=src/new/a.txt&content=hello+world%2B", 200,
       R"({"success":true,"operation":"create_file","fileName":"a.txt","filePath":"src/new/a.txt","size":12,)"
       R"("message":"File 'a.txt' created successfully","overwritten":false})"},
      {"POST", "/projects/p1/files/create?file_path=empty.txt&overwrite=true&user_id=u", 200,
       R"({"success":true,"operation":"create_file","fileName":"empty.txt","filePath":"empty.txt","size":0,)"
       R"("message":"File 'empty.txt' created successfully","overwritten":true})"},
      {"POST", "/projects/p1/files/create?file_path=exists.txt", 400,
       "File 'exists.txt' already exists. Set overwrite=true to replace it."},
      {"POST", "/projects/p1/files/create?file_path=folder&overwrite=true", 400,
       "A directory already exists at 'folder'"},
      {"POST", "/projects/p1/files/create?file_path=x&overwrite=yes", 400,
       "Failed to deserialize query string: invalid value: string \"yes\", expected true or false"},
      {"POST", "/projects/p1/files/create?file_path=x&overwrite=True", 400,
       "Failed to deserialize query string: invalid value: string \"True\", expected true or false"},
      {"POST", "/projects/p1/files/create?file_path=x&overwrite=true&overwrite=true", 400,
       "Failed to deserialize query string: duplicate field `overwrite`"},
      {"POST", "/projects/p1/files/create", 400, "Failed to deserialize query string: missing field `file_path`"},
      {"POST", "/projects/p1/files/create?file_path=../up.txt", 400,
       "Path validation failed: Path contains '..' component which is not allowed"},
      {"POST", "/projects/p1/folders/create?folder_path=a/b/c", 200,
       R"({"success":true,"operation":"create_folder","folderName":"c","folderPath":"a/b/c",)"
       R"("message":"Folder 'c' created successfully"})"},
      {"POST", "/projects/p1/folders/create?folder_path=x/y&recursive=false", 400,
       "Parent directory does not exist. Set recursive=true to create it."},
      {"POST", "/projects/p1/folders/create?folder_path=folder", 400, "Folder 'folder' already exists"},
      {"POST", "/projects/p1/folders/create?folder_path=exists.txt", 400, "A file already exists at 'exists.txt'"},
  });
  EXPECT_EQ(read("src/new/a.txt"), "hello world+");
  // The create without overwrite was refused, so the old content is untouched.
  EXPECT_EQ(read("exists.txt"), "old");
  EXPECT_TRUE(fs::is_directory(project() / "a/b/c"));
  // None of the refused file requests for x and neither the refused folder x/y (recursive=false
  // with no parent) made anything at x.
  EXPECT_FALSE(fs::exists(project() / "x"));

  // The old content is 25 bytes, so this checks that an overwrite truncates: "new" must not be
  // followed by bytes left over from the old file.
  write("exists.txt", "a much longer old content");
  auto replaced = call("POST", "/projects/p1/files/create?file_path=exists.txt&overwrite=true&content=new");
  EXPECT_EQ(replaced.status, 200u);
  EXPECT_EQ(read("exists.txt"), "new");
}

TEST_F(Changes, NothingIsCreatedThroughALinkThatLeavesTheProject) {
  fs::create_directories(base() / "elsewhere");
  // The link sits inside the project but resolves to base()/elsewhere, beside the project folder;
  // these paths pass the '..' check, and the test expects them to be refused once the link is
  // resolved.
  fs::create_symlink(base() / "elsewhere", project() / "escape");
  for (auto target : {"/projects/p1/files/create?file_path=escape/a.txt",
                      "/projects/p1/folders/create?folder_path=escape/sub"}) {
    auto answer = call("POST", target);
    EXPECT_EQ(answer.status, 400u) << target;
    EXPECT_TRUE(answer.body.starts_with("Path validation failed: Path traversal detected: ")) << answer.body;
  }
  // Both requests were refused before anything was written, so the outside folder stays empty.
  EXPECT_TRUE(fs::is_empty(base() / "elsewhere"));
}

TEST_F(Changes, DeleteFilesFoldersAndPaths) {
  write("src/a.ts", "12345");
  write("src/b.ts", "1");
  write("lib/x.js", "x");
  write("keep.txt", "k");
  fs::create_directories(project() / "empty");
  // The mismatch cases show that files/delete and folders/delete each check the kind of entry
  // first. The generic path endpoint answers 404 with the decoded path, even for one made of '..'
  // parts. src?max_items=1 is refused because src holds two files; after a.ts is gone, the same
  // folder deletes with itemsDeleted 1. A max_items of 0 still allows an empty folder.
  expect_all({
      {"DELETE", "/projects/p1/files/delete?file_path=src", 400, "'src' is not a file"},
      {"DELETE", "/projects/p1/folders/delete?folder_path=keep.txt", 400, "'keep.txt' is not a folder"},
      {"DELETE", "/projects/p1/files/delete?file_path=nope.txt", 404, "File 'nope.txt' not found"},
      {"DELETE", "/projects/p1/folders/delete?folder_path=nope", 404, "Folder 'nope' not found"},
      {"DELETE", "/projects/p1/path/nope/deeper", 404, "Path not found: nope/deeper"},
      {"DELETE", "/projects/p1/path/..%2F..%2Fnothing-here", 404, "Path not found: ../../nothing-here"},
      {"DELETE", "/projects/p1/folders/delete?folder_path=src&max_items=x", 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"DELETE", "/projects/p1/path/src?max_items=1", 400,
       "Folder has more than 1 items. Operation rejected for safety."},
      {"DELETE", "/projects/p1/path/src/a.ts", 200,
       R"({"success":true,"operation":"delete_file","type":"file","fileName":"a.ts","filePath":"src/a.ts",)"
       R"("size":5,"message":"File 'a.ts' deleted successfully"})"},
      {"DELETE", "/projects/p1/path/src", 200,
       R"({"success":true,"operation":"delete_folder","type":"folder","folderName":"src","folderPath":"src",)"
       R"("itemsDeleted":1,"message":"Folder 'src' deleted successfully"})"},
      {"DELETE", "/projects/p1/folders/delete?folder_path=empty&max_items=0", 200,
       R"({"success":true,"operation":"delete_folder","folderName":"empty","folderPath":"empty",)"
       R"("itemsDeleted":0,"message":"Folder 'empty' deleted successfully"})"},
      {"DELETE", "/projects/p1/files/delete?file_path=lib/x.js", 200,
       R"({"success":true,"operation":"delete_file","fileName":"x.js","filePath":"lib/x.js","size":1,)"
       R"("message":"File 'x.js' deleted successfully"})"},
  });
  // src went through the generic path endpoint, and keep.txt survived the refused folder delete.
  EXPECT_FALSE(fs::exists(project() / "src"));
  EXPECT_TRUE(fs::exists(project() / "keep.txt"));
}

TEST_F(Changes, FolderLimitCountsEverythingThatWouldBeDeleted) {
  // flat holds exactly 1000 entries and passes the default limit of 1000; over holds 1001 and does
  // not.
  for (int i = 0; i < 1000; ++i) write("flat/f" + std::to_string(i), "");
  for (int i = 0; i < 1001; ++i) write("over/f" + std::to_string(i), "");
  // One direct entry, but 5,001 entries would go.
  for (int i = 0; i < 5000; ++i) write("deep/sub/f" + std::to_string(i), "");

  auto flat = call("DELETE", "/projects/p1/folders/delete?folder_path=flat");
  EXPECT_EQ(flat.status, 200u);
  EXPECT_EQ(vq_infra::json::parse(flat.body).value()["itemsDeleted"], 1000);
  for (auto folder : {"over", "deep"}) {
    auto refused = call("DELETE", std::string("/projects/p1/folders/delete?folder_path=") + folder);
    EXPECT_EQ(refused.status, 400u) << folder;
    EXPECT_EQ(refused.body, "Folder has more than 1000 items. Operation rejected for safety.");
  }
  // The refused request removed nothing, not even part of the 5000 files.
  EXPECT_EQ(std::distance(fs::directory_iterator(project() / "deep/sub"), fs::directory_iterator()), 5000);
  // 5001 is the sub folder plus its 5000 files, so both the limit and itemsDeleted count every
  // entry removed at any depth, folders included.
  auto allowed = call("DELETE", "/projects/p1/folders/delete?folder_path=deep&max_items=5001");
  EXPECT_EQ(vq_infra::json::parse(allowed.body).value()["itemsDeleted"], 5001);
}

TEST_F(Changes, TheProjectFolderItselfIsNeverDeleted) {
  write("a.txt", "a");
  // An empty folder_path and "." both name the project folder itself, and both the folder endpoint
  // and the path endpoint refuse them.
  for (auto target : {"/projects/p1/folders/delete?folder_path=", "/projects/p1/folders/delete?folder_path=.",
                      "/projects/p1/path/."}) {
    auto answer = call("DELETE", target);
    EXPECT_EQ(answer.status, 400u) << target;
    EXPECT_EQ(answer.body, "Cannot delete the project root directory") << target;
  }
  // The project's content is untouched by the three refusals.
  EXPECT_TRUE(fs::exists(project() / "a.txt"));
}

TEST_F(Changes, RenameAndMove) {
  write("a.txt", "a");
  write("b.txt", "b");
  write("dir/inner.txt", "i");
  // Renames create the missing parent folders of the destination (x/y, moved) and report the type,
  // both paths and both last names. Validation names which path failed; when both contain '..',
  // the old path is reported.
  expect_all({
      {"PATCH", "/projects/p1/path/a.txt?new_path=x/y/a.txt", 200,
       R"({"success":true,"operation":"rename_path","type":"file","oldPath":"a.txt","newPath":"x/y/a.txt",)"
       R"("oldName":"a.txt","newName":"a.txt","message":"file renamed to 'a.txt' successfully"})"},
      {"PATCH", "/projects/p1/path/dir?new_path=moved/dir2", 200,
       R"({"success":true,"operation":"rename_path","type":"folder","oldPath":"dir","newPath":"moved/dir2",)"
       R"("oldName":"dir","newName":"dir2","message":"folder renamed to 'dir2' successfully"})"},
      {"PATCH", "/projects/p1/path/b.txt?new_path=b.txt", 400, "Destination path 'b.txt' already exists"},
      {"PATCH", "/projects/p1/path/gone.txt?new_path=b.txt", 404, "Path 'gone.txt' not found"},
      {"PATCH", "/projects/p1/path/..%2Fa?new_path=..%2Fb", 400,
       "Old path validation failed: Path contains '..' component which is not allowed"},
      {"PATCH", "/projects/p1/path/b.txt?new_path=..%2Fb", 400,
       "New path validation failed: Path contains '..' component which is not allowed"},
      {"PATCH", "/projects/p1/path/b.txt", 400, "Failed to deserialize query string: missing field `new_path`"},
  });
  EXPECT_EQ(read("x/y/a.txt"), "a");
  EXPECT_EQ(read("moved/dir2/inner.txt"), "i");

  // Moving the folder moved into its own subfolder moved/b/c fails in the rename itself and is
  // answered with 500.
  auto into_itself = call("PATCH", "/projects/p1/path/moved?new_path=moved/b/c");
  EXPECT_EQ(into_itself.status, 500u);
  EXPECT_TRUE(into_itself.body.starts_with("Failed to rename: ")) << into_itself.body;
  // The destination's parent folders are made before the rename is tried, so moved/b is left
  // behind after the failure.
  EXPECT_TRUE(fs::is_directory(project() / "moved/b"));
}

}  // namespace
