/*
 * Writes minimal DOCX, XLSX and PPTX files, zip packages built with libarchive, plus
 * hand-assembled PDF files for the reader tests. The three office writers build each package
 * member's XML in memory and pass the whole list to write_zip. write_pdf numbers its objects in
 * order and appends a cross-reference table of their byte offsets. Text and XML fragments are
 * pasted in as given, so callers can pass markup such as sheetData rows.
 */
#pragma once
// Builds small office documents and PDFs for the reader tests.
#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace doc_fixtures {

// Members are written in list order as regular files with mode 0644. The size is set from the data
// before the header, and archive_write_data then writes exactly that many bytes.
inline void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A PDF whose pages hold the given single lines of text (empty: no text).
inline void write_pdf(const std::string& path, const std::vector<std::string>& pages) {
  // Objects are numbered from 1 in push order: 1 catalog, 2 pages, 3 font, then page i is object
  // 4+2i with its content stream at 5+2i. For example, two pages give the kids "4 0 R 6 0 R " and
  // contents 5 and 7.
  std::vector<std::string> objects;
  const int n = static_cast<int>(pages.size());
  std::string kids;
  for (int i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        5 + 2 * i));
    // An empty line gives an empty stream, so that page has no text.
    const std::string stream =
        pages[i].empty() ? "" : fmt::format("BT /F1 12 Tf 72 700 Td ({}) Tj ET", pages[i]);
    // /Length is the byte count of the stream text between the newline after "stream" and the one
    // before "endstream".
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each offset is taken before its "N 0 obj" header, which is where the xref entry must point.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The table starts at object 0, the free-list head, so it holds objects+1 entries, each a
  // 10-digit offset, generation 00000 and "n".
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  // startxref gives the byte offset of the "xref" keyword recorded above.
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  std::ofstream(path, std::ios::binary) << out;
}

// body is pasted inside w:body as given, so it must be WordprocessingML paragraphs.
inline std::string docx_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline void write_docx(const std::string& path, const std::string& body) {
  write_zip(path, {{"word/document.xml", docx_xml(body)}});
}

// sheets: name -> sheetData XML. Shared strings are given as a list.
inline void write_xlsx(const std::string& path, const std::vector<std::pair<std::string, std::string>>& sheets,
                       const std::vector<std::string>& shared = {}, const std::string& styles = "") {
  // Sheet i gets sheetId i+1 and relationship rId(i+1) to worksheets/sheet(i+1).xml, so the first
  // sheet is rId1 and sheet1.xml.
  std::string wb = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::vector<std::pair<std::string, std::string>> members;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    wb += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].first, i + 1, i + 1);
    rels += fmt::format(R"(<Relationship Id="rId{}" Target="worksheets/sheet{}.xml"/>)", i + 1, i + 1);
    members.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                         R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                             sheets[i].second + "</sheetData></worksheet>");
  }
  members.emplace_back("xl/workbook.xml", wb + "</sheets></workbook>");
  members.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  // The shared strings part is always written, as "<sst></sst>" when the list is empty; each
  // string becomes one si entry in order.
  std::string sst = "<sst>";
  for (const auto& s : shared) sst += "<si><t>" + s + "</t></si>";
  members.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  // The styles part is added only when styles text is given.
  if (!styles.empty()) members.emplace_back("xl/styles.xml", styles);
  write_zip(path, members);
}

inline void write_pptx(const std::string& path, const std::vector<std::vector<std::string>>& slides) {
  // The namespace prefixes are bound to the short URIs "p" and "r".
  std::string pres = R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>)";
  std::string rels = "<Relationships>";
  std::vector<std::pair<std::string, std::string>> members;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    // Slide ids start at 256, and slide i links through rId(i+1) to slides/slide(i+1).xml.
    pres += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, i + 1);
    rels += fmt::format(R"(<Relationship Id="rId{}" Target="slides/slide{}.xml"/>)", i + 1, i + 1);
    std::string shapes;
    for (const auto& t : slides[i])
      shapes += "<p:sp><p:txBody><a:p><a:r><a:t>" + t + "</a:t></a:r></a:p></p:txBody></p:sp>";
    members.emplace_back(fmt::format("ppt/slides/slide{}.xml", i + 1),
                         R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree>)" + shapes + "</p:spTree></p:cSld></p:sld>");
  }
  members.emplace_back("ppt/presentation.xml", pres + "</p:sldIdLst></p:presentation>");
  members.emplace_back("ppt/_rels/presentation.xml.rels", rels + "</Relationships>");
  write_zip(path, members);
}

}  // namespace doc_fixtures
