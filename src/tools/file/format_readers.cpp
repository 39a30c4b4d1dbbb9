/*
 * Turns PDF, DOCX, XLSX, ODS, CSV and PPTX files into plain text for the file tools. The Office
 * formats are opened as zip archives through read_zip_entries, filtered to the members each reader
 * needs, and their XML parts are parsed with pugixml. relationships() maps the ids used in
 * workbook and presentation parts to member names. Both spreadsheet readers fill Sheet maps of
 * (row, col) cells, which render_table prints as tab-separated lines, using format_number for
 * numeric values. PDF text comes page by page from poppler, and CSV is split record by record by
 * next_csv_record.
 */
#include "tools/file/format_readers.h"

#include "core/utils/utf8.h"
#include "infra/log/log.h"
#include "tools/file/zip_entries.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace vq_tools::file::format_readers {
namespace {

// Log target under which read_xlsx warns about sheets it leaves out.
constexpr const char* kTarget = "vq_tools::file::format_readers";
namespace stdfs = std::filesystem;

// Also true for empty text, since find_first_not_of then finds nothing. It is used to drop PDF
// pages and PPTX shapes that hold only whitespace.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Gives the extension without its dot, lower-cased: "Book.XLSX" gives "xlsx". A name without an
// extension gives "", which read_spreadsheet_as reads as xlsx.
std::string lower_ext(const std::string& path) {
  std::string ext = stdfs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Concatenated text of every descendant element named `tag` (e.g. "w:t").
std::string text_of(const pugi::xml_node& node, const char* tag) {
  std::string out;
  // The XPath ".//tag" matches at any depth below `node`, in document order, and the pieces are
  // joined with nothing between them.
  for (auto t : node.select_nodes((std::string(".//") + tag).c_str())) out += t.node().text().get();
  return out;
}

// The error text is pugixml's description of the parse failure. An empty buffer also fails,
// because it has no document element.
std::expected<pugi::xml_document*, std::string> parse_into(pugi::xml_document& doc, const std::string& xml) {
  auto res = doc.load_buffer(xml.data(), xml.size());
  if (!res) return std::unexpected(std::string(res.description()));
  return &doc;
}

// Resolves a relationship target against the folder of the part that names it.
std::string resolve_target(const std::string& from_dir, const std::string& target) {
  // A leading slash means a path from the package root, and zip member names carry no leading
  // slash. So "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" resolved from "xl" both give
  // "xl/worksheets/sheet1.xml".
  if (target.starts_with("/")) return target.substr(1);
  return (stdfs::path(from_dir) / target).lexically_normal().generic_string();
}

// Relationship id -> member name, from a .rels part.
std::map<std::string, std::string> relationships(const std::string& rels_xml, const std::string& from_dir) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  // Unparsable or empty text yields an empty map. Later lookups with [] then give an empty member
  // name for every id.
  if (!doc.load_buffer(rels_xml.data(), rels_xml.size())) return out;
  for (auto rel : doc.child("Relationships").children("Relationship"))
    out[rel.attribute("Id").value()] = resolve_target(from_dir, rel.attribute("Target").value());
  return out;
}

// ---- spreadsheets -------------------------------------------------------

struct Sheet {
  std::string name;
  // std::map keeps cells ordered by row, then column. Both count from 0.
  std::map<std::pair<int, int>, std::string> cells;  // (row, col) -> text
};

std::string render_table(const Sheet& sheet) {
  std::string out = "=== Sheet: " + sheet.name + " ===\n";
  if (!sheet.cells.empty()) {
    // The bounds are the lowest and highest row and column present, and every position inside them
    // is printed, empty where no cell exists. For example, cells at (0,0) and (2,1) give three
    // lines, each holding one tab.
    int r0 = INT32_MAX, r1 = -1, c0 = INT32_MAX, c1 = -1;
    for (const auto& [pos, _] : sheet.cells) {
      r0 = std::min(r0, pos.first), r1 = std::max(r1, pos.first);
      c0 = std::min(c0, pos.second), c1 = std::max(c1, pos.second);
    }
    for (int r = r0; r <= r1; ++r) {
      for (int c = c0; c <= c1; ++c) {
        if (c > c0) out += '\t';
        auto it = sheet.cells.find({r, c});
        if (it != sheet.cells.end()) out += it->second;
      }
      out += '\n';
    }
  }
  // An empty sheet prints only its header line. Every sheet ends with a blank line that separates
  // it from the next.
  return out + "\n";
}

// "B12" -> (11, 1).
std::optional<std::pair<int, int>> cell_ref(std::string_view ref) {
  // Letters form a base-26 column number with A as 1, and the digits form the row; both are then
  // shifted to start at 0. For example, "AA3" gives column 27 and row 3, so (2, 26).
  int col = 0, row = 0;
  std::size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i)
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
  // A reference with no letters ("12") or no digits ("AB") is rejected, and read_xlsx skips that
  // cell.
  if (i == 0 || i == ref.size()) return std::nullopt;
  for (; i < ref.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return std::nullopt;
    row = row * 10 + (ref[i] - '0');
  }
  return std::pair{row - 1, col - 1};
}

std::string error_name(std::string_view v) {
  static const std::map<std::string_view, const char*> kNames = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},     {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"},   {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"}};
  auto it = kNames.find(v);
  // A code missing from the table is shown as Value: "#N/A" becomes "#ERR:NA", while an unknown
  // "#FOO" becomes "#ERR:Value".
  return std::string("#ERR:") + (it != kNames.end() ? it->second : "Value");
}

// Number formats that show dates or times: the built-in ids and custom codes
// with date or time letters outside quotes and brackets.
bool is_date_format(int id, const std::string& code) {
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
  bool quoted = false, bracket = false;
  // A quote toggles quoted text, and a bracket section runs to its closing bracket outside quotes.
  // So "[Red]0.00" and a code ending in a quoted " days" are not dates, while "yyyy-mm-dd" is.
  for (char ch : code) {
    if (ch == '"') quoted = !quoted;
    else if (!quoted && ch == '[') bracket = true;
    else if (!quoted && ch == ']') bracket = false;
    else if (!quoted && !bracket && std::strchr("dmyhsDMYHS", ch)) return true;
  }
  return false;
}

std::vector<bool> date_styles(const std::string& styles_xml) {
  std::vector<bool> out;
  pugi::xml_document doc;
  // Missing or unparsable styles give an empty vector, and then no cell is rendered as a date.
  if (!doc.load_buffer(styles_xml.data(), styles_xml.size())) return out;
  auto root = doc.child("styleSheet");
  std::map<int, std::string> custom;
  for (auto f : root.child("numFmts").children("numFmt"))
    custom[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
  // The result is indexed by position in cellXfs, which is what a cell's `s` attribute refers to.
  // A custom code is looked up by numFmtId; an id without one is judged by the built-in ranges
  // alone.
  for (auto xf : root.child("cellXfs").children("xf")) {
    const int id = xf.attribute("numFmtId").as_int();
    out.push_back(is_date_format(id, custom.contains(id) ? custom[id] : ""));
  }
  return out;
}

std::string render_serial_date(double v, bool is_1904) {
  // The serial number is kept as a number and tagged with its epoch. For example, 45000 in a 1900
  // workbook gives "DateTime(45000.0, 1900 date system)", with ".0" added because format_number
  // printed no fraction.
  std::string num = format_number(v);
  if (num.find('.') == std::string::npos) num += ".0";
  return "DateTime(" + num + (is_1904 ? ", 1904" : ", 1900") + " date system)";
}

std::expected<std::vector<Sheet>, std::string> read_xlsx(const std::string& path) {
  // Only archive members under xl/ are loaded.
  auto zip = read_zip_entries(path, [](const std::string& n) { return n.starts_with("xl/"); });
  if (!zip) return std::unexpected(zip.error());
  auto& parts = *zip;
  if (!parts.contains("xl/workbook.xml")) return std::unexpected(std::string("xl/workbook.xml is missing"));
  pugi::xml_document wb;
  if (auto r = parse_into(wb, parts["xl/workbook.xml"]); !r) return std::unexpected(r.error());
  // The date1904 flag is read once from workbookPr and applies to every date cell in the workbook.
  const bool is_1904 = wb.child("workbook").child("workbookPr").attribute("date1904").as_bool();
  // Maps the sheet ids in workbook.xml to worksheet members, with targets resolved against "xl".
  auto rels = relationships(parts["xl/_rels/workbook.xml.rels"], "xl");

  std::vector<std::string> shared;
  if (parts.contains("xl/sharedStrings.xml")) {
    pugi::xml_document ss;
    if (auto r = parse_into(ss, parts["xl/sharedStrings.xml"]); !r) return std::unexpected(r.error());
    // Shared strings are kept in file order, because a cell of type "s" holds an index into this
    // list. An entry made of several runs becomes their joined text.
    for (auto si : ss.child("sst").children("si")) shared.push_back(text_of(si, "t"));
  }
  const auto dates = date_styles(parts["xl/styles.xml"]);

  std::vector<Sheet> sheets;
  // Sheets are read in workbook order. A sheet whose part is absent or unparsable is logged and
  // left out, while the remaining sheets still reach the result.
  for (auto s : wb.child("workbook").child("sheets").children("sheet")) {
    Sheet sheet{s.attribute("name").value(), {}};
    const std::string member = rels[s.attribute("r:id").value()];
    pugi::xml_document ws;
    if (!parts.contains(member)) {
      VQ_WARN(kTarget, "Excel sheet '{}' error: {}", sheet.name, "worksheet part is missing");
      continue;
    }
    if (auto r = parse_into(ws, parts[member]); !r) {
      VQ_WARN(kTarget, "Excel sheet '{}' error: {}", sheet.name, r.error());
      continue;
    }
    for (auto row : ws.child("worksheet").child("sheetData").children("row")) {
      for (auto c : row.children("c")) {
        auto pos = cell_ref(c.attribute("r").value());
        if (!pos) continue;
        const std::string t = c.attribute("t").value();
        const std::string v = c.child("v").text().get();
        std::string text;
        if (t == "s") {
          // atol gives 0 for text that is not a number. An index past the end of the list yields
          // an empty cell instead of an error.
          const auto idx = static_cast<std::size_t>(std::atol(v.c_str()));
          text = idx < shared.size() ? shared[idx] : "";
        } else if (t == "inlineStr") {
          text = text_of(c.child("is"), "t");
        } else if (t == "str" || t == "d") {
          text = v;
        } else if (t == "b") {
          // Booleans are stored as 1 or 0; any other value reads as false.
          text = v == "1" ? "true" : "false";
        } else if (t == "e") {
          text = error_name(v);
        } else {
          // A numeric cell with no value is left out rather than printed as 0.
          if (v.empty()) continue;
          const double d = std::strtod(v.c_str(), nullptr);
          const auto style = static_cast<std::size_t>(c.attribute("s").as_int());
          // The date check uses the cell's style index into cellXfs. A missing `s` reads as 0, the
          // first style.
          text = style < dates.size() && dates[style] ? render_serial_date(d, is_1904) : format_number(d);
        }
        // A later cell with the same reference replaces the earlier one.
        sheet.cells[*pos] = std::move(text);
      }
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

std::expected<std::vector<Sheet>, std::string> read_ods(const std::string& path) {
  // Only content.xml is loaded, since it holds every sheet of an ODS file.
  auto zip = read_zip_entries(path, [](const std::string& n) { return n == "content.xml"; });
  if (!zip) return std::unexpected(zip.error());
  if (!zip->contains("content.xml")) return std::unexpected(std::string("content.xml is missing"));
  pugi::xml_document doc;
  if (auto r = parse_into(doc, (*zip)["content.xml"]); !r) return std::unexpected(r.error());
  std::vector<Sheet> sheets;
  auto spreadsheet = doc.child("office:document-content").child("office:body").child("office:spreadsheet");
  for (auto table : spreadsheet.children("table:table")) {
    Sheet sheet{table.attribute("table:name").value(), {}};
    // `row` counts rows including their repeats, so a row repeated three times moves the next row
    // down by three.
    int row = 0;
    for (auto r : table.select_nodes(".//table:table-row")) {
      // A missing, zero or negative repeat count is treated as one.
      const int row_repeat = std::max(1, r.node().attribute("table:number-rows-repeated").as_int(1));
      int col = 0;
      bool any = false;
      for (auto c : r.node().children("table:table-cell")) {
        const int col_repeat = std::max(1, c.attribute("table:number-columns-repeated").as_int(1));
        const std::string type = c.attribute("office:value-type").value();
        std::string text;
        if (type == "float" || type == "percentage" || type == "currency")
          text = format_number(c.attribute("office:value").as_double());
        else if (type == "date")
          text = c.attribute("office:date-value").value();
        else if (type == "time")
          text = c.attribute("office:time-value").value();
        else if (type == "boolean")
          text = std::string(c.attribute("office:boolean-value").value()) == "true" ? "true" : "false";
        else if (type == "string") {
          // Each text:p of a string cell becomes one line of the cell text.
          std::vector<std::string> paragraphs;
          for (auto p : c.children("text:p")) paragraphs.push_back(p.child_value() + text_of(p, "text:span"));
          for (std::size_t i = 0; i < paragraphs.size(); ++i) text += (i ? "\n" : "") + paragraphs[i];
        }
        // Repeats of empty cells only move the column; repeats of values are real.
        if (!type.empty()) {
          // A value repeated across columns is written to each column, up to 1024 of them, but
          // `col` still advances by the full count.
          for (int k = 0; k < col_repeat && k < 1024; ++k) sheet.cells[{row, col + k}] = text;
          any = true;
        }
        col += col_repeat;
      }
      // A row holding any value is copied into the following repeated rows (up to 1024) for every
      // column reached in it. A repeated row of empty cells only moves the row counter.
      if (any)
        for (int k = 1; k < row_repeat && k < 1024; ++k)
          for (int c = 0; c < col; ++c)
            if (auto it = sheet.cells.find({row, c}); it != sheet.cells.end()) sheet.cells[{row + k, c}] = it->second;
      row += row_repeat;
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

// Integral values below 1e15 in magnitude go through long long, so 3.0 gives "3" and -0.0 gives
// "0". Other finite values use to_chars in fixed notation with no precision, the shortest digits
// that read back: 0.1 gives "0.1", and 1e20 gives "100000000000000000000".
std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (std::abs(v) < 1e15 && v == std::trunc(v)) return std::to_string(static_cast<long long>(v) + 0);
  // 400 characters hold the longest fixed form of a double, whose integral part has up to 309
  // digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

ReadResult read_pdf(const std::string& path) {
  // Poppler prints parse complaints to stderr; the caller gets our error instead.
  static const bool quiet = [] {
    // Runs once per process, on the first call, through the static initializer.
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  // load_from_file gives null when poppler cannot open or parse the file. The unique_ptr frees the
  // document on every return path.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return std::unexpected("Failed to extract text from PDF: cannot open or parse the document");
  // An encrypted document is reported as an error rather than read as empty text.
  if (doc->is_locked())
    return std::unexpected("Failed to extract text from PDF: the document is encrypted");
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    // Each page object is owned here and freed after its text is taken. A page that cannot be
    // created is skipped.
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const auto bytes = page->text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    if (is_blank(text)) continue;
    // Pages are numbered from 1 by position, and blank pages are skipped without renumbering. So a
    // blank page 2 makes the output go from "Page 1" to "Page 3".
    out += "--- Page " + std::to_string(i + 1) + " ---\n" + text;
    // A newline is added only when the page text lacks one, so every page header starts on a new
    // line.
    if (!text.ends_with("\n")) out += "\n";
  }
  return out;
}

ReadResult read_docx(const std::string& path) {
  // Only the main document part is loaded.
  auto zip = read_zip_entries(path, [](const std::string& n) { return n == "word/document.xml"; });
  if (!zip) return std::unexpected("Failed to open DOCX: " + zip.error());
  if (!zip->contains("word/document.xml")) return std::unexpected("Failed to open DOCX: word/document.xml is missing");
  pugi::xml_document doc;
  if (auto r = parse_into(doc, (*zip)["word/document.xml"]); !r) return std::unexpected("Failed to open DOCX: " + r.error());
  std::string out;
  bool first = true;
  // Each paragraph directly under the body becomes one line, with its w:t runs joined and nothing
  // between them. An empty paragraph gives an empty line.
  for (auto child : doc.child("w:document").child("w:body").children("w:p")) {
    if (!first) out += "\n";
    first = false;
    out += text_of(child, "w:t");
  }
  return out;
}

// The kind is chosen from the file name's extension.
ReadResult read_spreadsheet(const std::string& path) { return read_spreadsheet_as(path, lower_ext(path)); }

ReadResult read_spreadsheet_as(const std::string& path, std::string_view ext) {
  std::expected<std::vector<Sheet>, std::string> sheets;
  // "ods" goes to read_ods and "xls" is refused. Every other value, including "xlsm" and an empty
  // extension, is read as xlsx.
  if (ext == "ods")
    sheets = read_ods(path);
  else if (ext == "xls")
    sheets = std::unexpected(std::string("legacy binary .xls workbooks are not supported"));
  else
    sheets = read_xlsx(path);
  // Every failure carries the same prefix, ODS failures included.
  if (!sheets) return std::unexpected("Failed to open Excel: " + sheets.error());
  std::string out;
  // Sheets appear in the order the reader produced them, each with its header and a trailing blank
  // line.
  for (const auto& s : *sheets) out += render_table(s);
  return out;
}

namespace {

// One record of RFC 4180 CSV; false at the end of input.
bool next_csv_record(std::string_view data, std::size_t& pos, std::vector<std::string>& fields) {
  // `pos` ends past the record and its line break, so calling again with the same `pos` yields the
  // next record.
  fields.clear();
  if (pos >= data.size()) return false;
  std::string field;
  bool quoted = false;
  while (pos < data.size()) {
    const char ch = data[pos++];
    if (quoted) {
      // Inside quotes, a doubled quote stands for one quote and a single quote ends the quoted
      // part. Commas and line breaks in between are ordinary characters.
      if (ch == '"') {
        if (pos < data.size() && data[pos] == '"') {
          field += '"';
          ++pos;
        } else {
          quoted = false;
        }
      } else {
        field += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      fields.push_back(std::move(field));
      field.clear();
    } else if (ch == '\n' || ch == '\r') {
      // A CR LF pair ends one record, and a lone CR or LF also ends one.
      if (ch == '\r' && pos < data.size() && data[pos] == '\n') ++pos;
      break;
    } else {
      field += ch;
    }
  }
  // The last field is pushed even when empty, so an empty line is one empty field and "a," gives
  // two fields.
  fields.push_back(std::move(field));
  return true;
}

}  // namespace

ReadResult read_csv(const std::string& path) {
  // The read tool passes its own descriptor's /proc path, a regular file it
  // opened beneath the allowed folder.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Failed to open CSV: " + std::string(std::strerror(errno)));
  std::ostringstream ss;
  // The whole file is read into memory before parsing starts.
  ss << in.rdbuf();
  // Stream errors and text that is not valid UTF-8 report the same message as a malformed record.
  if (in.bad()) return std::unexpected(std::string("Failed to read CSV record"));
  const std::string data = ss.str();
  if (!vq_core::utils::is_valid_utf8(data)) return std::unexpected(std::string("Failed to read CSV record"));
  std::string out;
  std::vector<std::string> fields;
  std::size_t pos = 0, width = 0;
  bool first = true;
  while (next_csv_record(data, pos, fields)) {
    // A last record holding one empty field, such as the blank last line of "a,b" followed by two
    // line breaks, is dropped instead of failing the width check. A single trailing line break
    // produces no record at all.
    if (fields.size() == 1 && fields[0].empty() && pos >= data.size()) break;  // final line break
    // The first record sets the width, and any later record with a different field count fails the
    // whole read. A blank line in the middle therefore fails unless the width is 1.
    if (first) width = fields.size();
    else if (fields.size() != width) return std::unexpected(std::string("Failed to read CSV record"));
    if (!first) out += "\n";
    first = false;
    // Records become lines and fields are joined with tabs; a field holding a tab or line break is
    // copied unchanged.
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
  }
  return out;
}

ReadResult read_pptx(const std::string& path) {
  // Only archive members under ppt/ are loaded.
  auto zip = read_zip_entries(path, [](const std::string& n) { return n.starts_with("ppt/"); });
  if (!zip) return std::unexpected("Failed to open PPTX: " + zip.error());
  auto& parts = *zip;
  if (!parts.contains("ppt/presentation.xml")) return std::unexpected("Failed to open PPTX: ppt/presentation.xml is missing");
  pugi::xml_document pres;
  if (auto r = parse_into(pres, parts["ppt/presentation.xml"]); !r) return std::unexpected("Failed to open PPTX: " + r.error());
  // Maps the slide ids in the presentation to slide members, with targets resolved against "ppt".
  auto rels = relationships(parts["ppt/_rels/presentation.xml.rels"], "ppt");
  std::string out;
  int number = 0;
  // Slides are numbered in sldIdLst order, counting from 1.
  for (auto id : pres.child("p:presentation").child("p:sldIdLst").children("p:sldId")) {
    ++number;
    const std::string member = rels[id.attribute("r:id").value()];
    pugi::xml_document slide;
    // A slide part that does not parse fails the whole read, whereas read_xlsx skips a bad sheet
    // and goes on.
    if (auto r = parse_into(slide, parts[member]); !r) return std::unexpected("Failed to open PPTX: " + r.error());
    out += "\n--- Slide " + std::to_string(number) + " ---\n";
    // A text element is one shape's text, its paragraphs on separate lines.
    for (auto sp : slide.select_nodes("//p:sp")) {
      // Shapes come from "//p:sp", searched from the slide's root, so shapes nested in groups are
      // included, each on its own.
      std::string text;
      bool first = true;
      for (auto p : sp.node().child("p:txBody").children("a:p")) {
        if (!first) text += "\n";
        first = false;
        text += text_of(p, "a:t");
      }
      // Shapes holding only whitespace are left out. The slide header and trailing blank line are
      // written even for a slide without any text.
      if (!is_blank(text)) out += text + "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace vq_tools::file::format_readers
