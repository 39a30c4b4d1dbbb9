#pragma once
// Document text for read_file: each reader takes a resolved path and gives
// the whole text or an error message. They block; callers run them on the
// blocking pool.
#include <expected>
#include <string>
#include <string_view>

namespace vq_tools::file::format_readers {

using ReadResult = std::expected<std::string, std::string>;

ReadResult read_pdf(const std::string& path);
ReadResult read_docx(const std::string& path);
ReadResult read_spreadsheet(const std::string& path);  // xlsx, xlsm, ods
// The same for a path whose name does not tell the kind (an open
// descriptor's path): `ext` is the lower-case extension, without its dot.
ReadResult read_spreadsheet_as(const std::string& path, std::string_view ext);
ReadResult read_csv(const std::string& path);
ReadResult read_pptx(const std::string& path);

// A spreadsheet number as text: integral values below 1e15 without a
// fraction, others in the shortest form that reads back, never exponent form.
std::string format_number(double v);

}  // namespace vq_tools::file::format_readers
