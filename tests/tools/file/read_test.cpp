/*
 * Tests ReadFileTool, which reads a file whole or by line range and reports content, token counts,
 * truncation and notes, and scan_text_file, the scanner beneath it. The WorkspaceTest fixture
 * supplies a workspace folder, a folder outside it, and helpers to write files and call a tool
 * with JSON parameters. The cases cover the whole-file token budget, range clamping, line endings,
 * overlong lines, chunk edges in large files, path escapes and special files, and the hand-off of
 * document formats to their readers.
 */
#include "tools/file/read.h"

#include <sys/stat.h>

#include "support/fifo.h"
#include "tools/file/doc_fixtures.h"
#include "tools/workspace_fixture.h"

using vq_core::tools::Json;
using vq_tools::file::ReadFileTool;

class ReadFile : public WorkspaceTest {
 protected:
  std::shared_ptr<ReadFileTool> tool(std::vector<std::string> allowed = {}) {
    return std::make_shared<ReadFileTool>(ws_, allowed, 0.1);
  }
  // Keys in extra are copied over the two base parameters, so a test can add start_line and
  // end_line or override the flag.
  vq_core::tools::ToolResult read(const std::string& target, bool entire, Json extra = Json::object()) {
    Json p = {{"target_file", target}, {"should_read_entire_file", entire}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return call(tool(), p);
  }
  static std::string lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }
};

// 20003 bytes still fit the 5000-token budget, while 20004 bytes count as 5001 tokens, and the
// result then carries truncation fields instead of the full content.
TEST_F(ReadFile, WholeFileBudgetBoundaries) {
  struct Case {
    std::size_t bytes;
    bool truncated;
  };
  for (auto c : {Case{20000, false}, Case{20003, false}, Case{20004, true}}) {
    // 100-byte lines: 99 characters and "\n".
    std::string text;
    while (text.size() + 100 <= c.bytes) text += std::string(99, 'x') + "\n";
    // Padding with 'y' brings the text to the exact size: 20003 bytes is 200 lines of 100 bytes
    // plus "yyy".
    text += std::string(c.bytes - text.size(), 'y');
    write(ws_ / "f.txt", text);
    auto r = read("f.txt", true);
    ASSERT_TRUE(r.success) << c.bytes;
    EXPECT_EQ((*r.result).contains("was_truncated"), c.truncated) << c.bytes;
    if (c.truncated) {
      EXPECT_EQ((*r.result)["original_tokens"], 5001);
      EXPECT_LE((*r.result)["truncated_tokens"].get<int>(), 5000);
      EXPECT_EQ((*r.result)["max_tokens"], 5000);
    } else {
      EXPECT_EQ((*r.result)["content"], text);
    }
  }
}

TEST_F(ReadFile, RangesNotesAndLineEndings) {
  write(ws_ / "ten.txt", lines(10));
  auto r = read("ten.txt", false, {{"start_line", 3}, {"end_line", 5}});
  EXPECT_EQ((*r.result)["content"], "line 3\nline 4\nline 5");
  EXPECT_EQ((*r.result)["summary"], Json::array({"Lines 1-2 omitted", "Lines 6-10 omitted"}));
  EXPECT_EQ(*r.display_to_user, "Read ten.txt: lines 3-5 of 10 (5 tokens) (Lines 1-2 omitted, Lines 6-10 omitted)");

  write(ws_ / "crlf.txt", "a\r\nb\r\nc\r");
  auto whole = read("crlf.txt", true);
  EXPECT_EQ((*whole.result)["content"], "a\r\nb\r\nc\r");
  // A range read turns each "\r\n" into "\n" but keeps the final lone "\r"; the whole read above
  // returns the bytes as written.
  auto range = read("crlf.txt", false);
  EXPECT_EQ((*range.result)["content"], "a\nb\nc\r");
  EXPECT_EQ((*range.result)["total_lines"], 3);

  write(ws_ / "120.txt", lines(120));
  // Zero, negative and string values of start_line all fall back to 1, and an end_line past the
  // file is clamped with a note.
  for (Json start : {Json(0), Json(-5), Json("3")}) {
    auto r2 = read("120.txt", false, {{"start_line", start}, {"end_line", 900}});
    EXPECT_EQ((*r2.result)["start_line"], 1) << start;
    EXPECT_EQ((*r2.result)["end_line"], 120);
    EXPECT_EQ((*r2.result)["summary"], Json::array({"end_line auto-adjusted from 900 to 120 (file has 120 lines)"}));
  }
}

TEST_F(ReadFile, EmptyFileAndInvalidRange) {
  write(ws_ / "empty.txt", "");
  auto r = read("empty.txt", false);
  EXPECT_FALSE(r.success);
  // The error and the display text word the same refusal differently.
  EXPECT_EQ(*r.error, "Invalid line range: start_line (1) > end_line (0) (file has 0 lines)");
  EXPECT_EQ(*r.display_to_user, "Invalid line range: start_line (1) must be <= end_line (0) (file has 0 lines)");
  // A whole read of the same empty file succeeds with no lines and no tokens.
  auto whole = read("empty.txt", true);
  EXPECT_EQ((*whole.result)["content"], "");
  EXPECT_EQ((*whole.result)["total_lines"], 0);
  EXPECT_EQ((*whole.result)["tokens"], 0);
}

TEST_F(ReadFile, OverlongFirstLineIsCutNotDropped) {
  const std::string huge(30000, 'z');
  write(ws_ / "long.txt", huge + "\nnext\n");
  auto whole = read("long.txt", true);
  // The 30000-character first line is cut to 20000 characters and counts as the one line read;
  // "next" is never reached.
  EXPECT_EQ((*whole.result)["lines_read"], 1);
  EXPECT_EQ((*whole.result)["content"].get<std::string>().size(), 20000u);
  write(ws_ / "mid.txt", lines(6) + huge + "\n" + lines(2));
  auto range = read("mid.txt", false, {{"start_line", 7}});
  EXPECT_EQ((*range.result)["end_line"], 7);
  EXPECT_EQ((*range.result)["was_truncated"], true);
  EXPECT_EQ((*range.result)["content"].get<std::string>(), std::string(20000, 'z'));
}

TEST_F(ReadFile, RangeReadsInsideALargeFile) {
  // Lines cross the scanner's read chunks; a range near the end is exact.
  std::string text;
  // Row i carries i % 7 dots: 199998 % 7 is 1, 199999 % 7 is 2 and 200000 % 7 is 3, giving the
  // expected tails.
  for (int i = 1; i <= 200000; ++i) text += "row " + std::to_string(i) + " " + std::string(i % 7, '.') + "\n";
  write(ws_ / "big.txt", text);
  auto r = read("big.txt", false, {{"start_line", 199998}, {"end_line", 200000}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ((*r.result)["content"], "row 199998 .\nrow 199999 ..\nrow 200000 ...");
  EXPECT_EQ((*r.result)["total_lines"], 200000);
}

TEST_F(ReadFile, ScanKeepsTextSplitAcrossReadChunks) {
  // Lines of three-byte characters longer than a read chunk: chunk edges fall
  // inside lines and inside characters, and no byte is lost or doubled.
  std::string wide;
  // Each euro sign is three bytes in UTF-8, so every line holds more than 150000 bytes.
  for (int i = 0; i < 50000; ++i) wide += "\u20AC";
  const std::string first = "a" + wide, second = "bb" + wide, third = "\u00E9 end";
  const std::string text = first + "\n" + second + "\r\n" + third;
  write(ws_ / "wide.txt", text);
  auto scan = vq_tools::file::scan_text_file(ws_ / "wide.txt", 2, 3, 1'000'000);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->raw, text);
  EXPECT_EQ(scan->size, text.size());
  EXPECT_EQ(scan->total_lines, 3u);
  EXPECT_EQ(scan->selection, second + "\n" + third);
  EXPECT_EQ(scan->cut_content, scan->selection);

  // The file ends with two of a three-byte character's bytes, and the scan fails instead of
  // returning the text.
  write(ws_ / "cut.txt", first + "\xE2\x82");  // ends inside a character
  EXPECT_FALSE(vq_tools::file::scan_text_file(ws_ / "cut.txt", 1, 0, 1'000'000));
}

TEST_F(ReadFile, ErrorsAndEscapes) {
  write(outside_ / "x.txt", "secret");
  std::filesystem::create_symlink(outside_ / "x.txt", ws_ / "link.txt");
  std::filesystem::create_directories(ws_ / "dir");
  write(ws_ / "bin.dat", std::string("\xff\xfe\x00\x01", 4));
  // A FIFO any command can make, read as text or as a document.
  const auto fifo = ws_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("pipe.txt", ws_ / "pipe.docx");

  struct Case {
    std::string target;
    std::string error;
  };
  // Relative, symlinked and absolute paths outside the workspace get the same refusal; a directory
  // and a binary file fail the read itself; the FIFO is refused whether named directly or through
  // a .docx symlink.
  const Case cases[] = {
      {"../other/x.txt", "Execution failed: Path '../other/x.txt' is outside allowed directories"},
      {"link.txt", "Execution failed: Path 'link.txt' is outside allowed directories"},
      {(outside_ / "x.txt").string(), "Execution failed: Path '" + (outside_ / "x.txt").string() + "' is outside allowed directories"},
      {"dir", "Execution failed: Failed to read file"},
      {"bin.dat", "Execution failed: Failed to read file"},
      {"missing.txt", "File not found: missing.txt"},
      {"pipe.txt", "Not a regular file: pipe.txt"},
      {"pipe.docx", "Not a regular file: pipe.docx"},
  };
  for (const auto& c : cases) {
    vq_core::tools::ToolResult r;
    // Opening a FIFO for reading blocks until a writer appears, so each read runs under
    // returns_promptly and a read that waits on the FIFO fails the test instead of hanging it.
    ASSERT_TRUE(vq_test::returns_promptly(fifo, [&] { r = read(c.target, true); })) << c.target;
    EXPECT_FALSE(r.success) << c.target;
    EXPECT_EQ(*r.error, c.error) << c.target;
  }
  ::setenv("VELQUIN_LOCAL_MODE", "TRUE", 1);
  // With the local-mode variable set, the absolute outside path is read; the variable is unset
  // again right after, so later tests see the default.
  EXPECT_TRUE(read((outside_ / "x.txt").string(), true).success);
  ::unsetenv("VELQUIN_LOCAL_MODE");
  // An allowed folder outside the workspace is readable.
  auto allowed = call(tool({outside_.string(), "", "/does/not/exist"}),
                      {{"target_file", (outside_ / "x.txt").string()}, {"should_read_entire_file", true}});
  // The empty entry and the folder that does not exist in the allowed list do not stop the real
  // folder from being read.
  EXPECT_TRUE(allowed.success);
  // The reported path is the canonical form of the file's path.
  EXPECT_EQ((*allowed.result)["file_path"], std::filesystem::canonical(outside_ / "x.txt").string());
}

TEST_F(ReadFile, DocumentsGoToTheirReaders) {
  doc_fixtures::write_pdf((ws_ / "REPORT.PDF").string(), {"hello pdf"});
  std::ofstream(ws_ / "t.csv") << "a,b\n1,2\n";
  write(ws_ / "archive.tar.gz", "plain");
  write(ws_ / ".env", "A=1");
  // The uppercase .PDF extension still selects the PDF reader.
  auto pdf = read("REPORT.PDF", false);
  EXPECT_EQ((*pdf.result)["format"], "pdf");
  EXPECT_TRUE(pdf.display_to_user->starts_with("Read PDF REPORT.PDF: ")) << *pdf.display_to_user;
  EXPECT_NE((*pdf.result)["content"].get<std::string>().find("--- Page 1 ---\nhello pdf"), std::string::npos);
  auto csv = read("t.csv", false);
  EXPECT_EQ((*csv.result)["content"], "a\tb\n1\t2");
  EXPECT_EQ((*csv.result)["format"], "csv");
  // .tar.gz is not a document format, so it is read as text and the result has no format field;
  // .env, a name with only a leading dot, is read as text too.
  EXPECT_FALSE(read("archive.tar.gz", true).result->contains("format"));
  EXPECT_EQ((*read(".env", true).result)["content"], "A=1");
  // A missing .pdf is reported as not found before any reader runs.
  auto bad = read("t.pdf", true);  // missing
  EXPECT_EQ(*bad.error, "File not found: t.pdf");
}

TEST_F(ReadFile, ValidationRefusesWithUsage) {
  auto r = call(tool(), {{"path", "x"}});
  // Missing names are listed in sorted order, then unexpected ones, with more text after them.
  EXPECT_TRUE(r.error->starts_with("Missing: should_read_entire_file, target_file\nUnexpected: path\n"));
  auto bad_flag = call(tool(), {{"target_file", "x"}, {"should_read_entire_file", "yes"}});
  // A string where a boolean is expected is reported as a missing flag.
  EXPECT_EQ(*bad_flag.error, "Execution failed: Missing should_read_entire_file parameter");
}
