/*
 * Tests the readers that turn PDF, DOCX, XLSX, CSV and PPTX files into plain text, the number
 * formatter they share, and the bounded zip entry reader. Each test writes fixture files into a
 * per-process temporary folder, reads them back through one reader, and compares either the exact
 * text or the start of the returned error. The last test checks the archive bounds twice: through
 * read_docx with its default limits, and through read_zip_entries with small limits and a name
 * filter.
 */
#include "tools/file/format_readers.h"

#include "tools/file/doc_fixtures.h"
#include "tools/file/zip_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace vq_tools::file::format_readers;
namespace stdfs = std::filesystem;

// The folder name carries the process id, so test processes running side by side do not share
// files; TearDown removes the folder and everything in it.
class FormatReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("readers_" + std::to_string(::getpid()));
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string file(const std::string& name) { return (dir_ / name).string(); }
  stdfs::path dir_;
};

// Page 2 is empty, so it gets no header, and page 3 keeps its own number instead of becoming page
// 2; one newline ends each page, so no blank line comes before the next header.
TEST_F(FormatReaders, PdfPagesKeepTheirNumbersOverEmptyPages) {
  doc_fixtures::write_pdf(file("a.pdf"), {"First page", "", "Third page"});
  auto text = read_pdf(file("a.pdf"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("--- Page 1 ---\nFirst page"), std::string::npos) << *text;
  EXPECT_NE(text->find("--- Page 3 ---\nThird page"), std::string::npos) << *text;
  EXPECT_EQ(text->find("--- Page 2 ---"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\n"));
  EXPECT_EQ(text->find("\n\n--- Page 3"), std::string::npos);  // no doubled line break

  std::ofstream(file("bad.pdf")) << "not a pdf";
  auto bad = read_pdf(file("bad.pdf"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to extract text from PDF: "));
}

// The two runs of the first paragraph, one inside a hyperlink, join into "Hello world"; the table
// cell's text is dropped; the empty paragraph leaves an empty line, because paragraphs are joined
// by newlines with none after the last.
TEST_F(FormatReaders, DocxParagraphsSkipTables) {
  doc_fixtures::write_docx(
      file("a.docx"),
      "<w:p><w:r><w:t>Hello </w:t></w:r><w:hyperlink><w:r><w:t>world</w:t></w:r></w:hyperlink></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p/><w:p><w:r><w:t>Last</w:t></w:r></w:p>");
  EXPECT_EQ(read_docx(file("a.docx")).value_or("?"), "Hello world\n\nLast");
  std::ofstream(file("bad.docx")) << "zip? no";
  auto bad = read_docx(file("bad.docx"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to open DOCX: "));
}

TEST_F(FormatReaders, SpreadsheetCellsAndBrokenSheet) {
  // Style 1 is the xf with numFmtId 14, so C2's 45000 is printed as a DateTime rather than a
  // number, as the expected text shows.
  const std::string styles =
      R"(<styleSheet><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  doc_fixtures::write_xlsx(
      file("a.xlsx"),
      {{"Data",
        R"(<row r="1"><c r="A1"><v>3.0</v></c><c r="B1"><v>2.5</v></c><c r="C1"><v>1e15</v></c>)"
        R"(<c r="D1" t="b"><v>1</v></c><c r="E1" t="e"><v>#DIV/0!</v></c></row>)"
        R"(<row r="2"><c r="A2" t="s"><v>0</v></c><c r="C2" s="1"><v>45000</v></c></row>)"},
       {"Notes", "<broken"}},
      {"text"}, styles);
  // The second sheet's XML is broken: it is left out with a warning.
  auto text = read_spreadsheet(file("a.xlsx"));
  ASSERT_TRUE(text) << text.error();
  // 3.0 prints as 3, 1e15 in full digits, the boolean as true and the error cell as #ERR:Div0; in
  // row 2 the missing B2, D2 and E2 stay empty, so the row keeps the five columns of row 1. Each
  // row ends in a newline and the sheet in a blank line.
  EXPECT_EQ(*text, "=== Sheet: Data ===\n3\t2.5\t1000000000000000\ttrue\t#ERR:Div0\ntext\t\t" +
                       std::string("DateTime(45000.0, 1900 date system)") + "\t\t\n\n");
  auto xls = read_spreadsheet(file("old.xls"));
  ASSERT_FALSE(xls);
  EXPECT_TRUE(xls.error().starts_with("Failed to open Excel: "));
}

// Whole values print without a decimal point even at 1e16, and -0.0 loses its sign.
TEST(FormatNumber, Table) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"}, {-7.0, "-7"}, {-0.0, "0"}, {3.25, "3.25"}, {1e16, "10000000000000000"}, {0.1, "0.1"}};
  for (auto [v, s] : cases) EXPECT_EQ(format_number(v), s) << v;
  EXPECT_EQ(format_number(std::nan("")), "NaN");
  EXPECT_EQ(format_number(-HUGE_VAL), "-inf");
}

namespace {
// Success becomes "<ok>", so a failing EXPECT_EQ prints what came back either way.
std::string error_of(const ReadResult& r) { return r ? std::string("<ok>") : r.error(); }
}  // namespace

// The quoted field keeps its comma and its doubled quotes become single ones. A three-field record
// under a two-field header and a byte that is not UTF-8 both fail with the same message.
TEST_F(FormatReaders, CsvKeepsHeaderAndRefusesRaggedRecords) {
  std::ofstream(file("a.csv")) << "a,b\n1,2\n\"3,x\",\"say \"\"hi\"\"\"\n";
  EXPECT_EQ(read_csv(file("a.csv")).value_or("?"), "a\tb\n1\t2\n3,x\tsay \"hi\"");
  std::ofstream(file("bad.csv")) << "a,b\n1,2,3\n";
  EXPECT_EQ(error_of(read_csv(file("bad.csv"))), "Failed to read CSV record");
  std::ofstream(file("bin.csv")) << "a,b\n\xff,1\n";
  EXPECT_EQ(error_of(read_csv(file("bin.csv"))), "Failed to read CSV record");
  EXPECT_TRUE(error_of(read_csv(file("missing.csv"))).starts_with("Failed to open CSV: "));
}

// Slide 1 ends just as slide 2 does, so its whitespace-only text adds no line.
TEST_F(FormatReaders, PptxSlidesInOrder) {
  doc_fixtures::write_pptx(file("a.pptx"), {{"Title", "  "}, {"Second"}});
  EXPECT_EQ(read_pptx(file("a.pptx")).value_or("?"), "\n--- Slide 1 ---\nTitle\n\n\n--- Slide 2 ---\nSecond\n\n");
}

// A small archive that expands far (a zip bomb) is refused while it is read,
// before its parts fill the server's memory: by the document bounds on each
// part and on the whole, and by the expansion ratio.
TEST_F(FormatReaders, DocumentArchivesAreReadWithinBounds) {
  // 20 MiB of one letter compresses below 1 MiB, as the assert checks, so read_docx refuses the
  // archive for expanding past 200 times its size.
  const std::string filled = doc_fixtures::docx_xml("<w:p><w:r><w:t>" + std::string(20 << 20, 'a') + "</w:t></w:r></w:p>");
  doc_fixtures::write_zip(file("bomb.docx"), {{"word/document.xml", filled}});
  ASSERT_LT(stdfs::file_size(file("bomb.docx")), std::uintmax_t{1} << 20);
  auto bomb = read_docx(file("bomb.docx"));
  ASSERT_FALSE(bomb) << bomb->size();
  EXPECT_EQ(bomb.error(), "Failed to open DOCX: Archive expands more than 200 times its size");

  vq_infra::archive::ExtractLimits limits;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 3 << 19;
  limits.max_expansion_ratio = 1u << 20;
  const std::string part(800 << 10, 'x');
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;  // empty: read
  };
  // The first entry is one byte over 1048576; two 819200-byte parts make 1638400, over 1572864; in
  // the third case only one part passes the xl/ filter, so only 819200 bytes count and one entry
  // comes back.
  const std::vector<Case> cases = {
      {{{"xl/big.xml", std::string((1 << 20) + 1, 'x')}}, "Archive entry xl/big.xml exceeds the limit of 1048576 bytes"},
      {{{"xl/a.xml", part}, {"xl/b.xml", part}}, "Archive exceeds the limit of 1572864 unpacked bytes"},
      {{{"xl/a.xml", part}, {"other/b.xml", part}}, ""},  // what is not wanted is not read, nor counted
  };
  for (const auto& c : cases) {
    doc_fixtures::write_zip(file("parts.zip"), c.members);
    auto read = vq_tools::file::read_zip_entries(
        file("parts.zip"), [](const std::string& n) { return n.starts_with("xl/"); }, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->at("xl/a.xml"), part);
      EXPECT_EQ(read->size(), 1u);
    } else {
      ASSERT_FALSE(read) << c.error;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}
