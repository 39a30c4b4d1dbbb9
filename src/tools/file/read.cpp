/*
 * Implements read_file. The target is checked against the workspace and the allowed folders, then
 * opened beneath the folder it was allowed under, and afterwards read only through that
 * descriptor's /proc/self/fd path. A name with a known document extension goes to a format reader
 * and comes back whole. Any other file goes through scan_text_file, one streaming pass that
 * validates UTF-8, counts lines, keeps the requested lines and feeds them to BudgetCut. execute
 * then returns the full text, the selection or the budget cut by comparing a bytes-divided-by-four
 * token estimate with max_tokens_, which the constructor derives from token_factor.
 */
#include "tools/file/read.h"

#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "tools/file/format_readers.h"
#include "tools/utils/paths.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace vq_tools::file {
namespace {

namespace stdfs = std::filesystem;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::file::read";

// Each result gets a fresh random UUID string as its call id.
std::string new_call_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Formats paths for the debug log as a bracketed, comma-separated list of quoted strings, such as
// ["/a", "/b"]; an empty vector gives [].
std::string debug_list(const std::vector<stdfs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + fmt::format("\"{}\"", paths[i].string());
  return out + "]";
}

// Streams the line-budget cut: each line but the last counts with its "\n".
// A first line longer than the whole budget is cut to it rather than dropped.
class BudgetCut {
 public:
  // limit is in tokens, and one token is estimated as four bytes throughout.
  explicit BudgetCut(std::uint64_t limit) : limit_(limit) {}
  // A line is decided only when the next one arrives, because only then is it known not to be the
  // last and so to owe its "\n".
  void push(std::string_view line) {
    if (pending_) decide(*pending_, false);
    pending_ = std::string(line);
  }
  // Called once after the final push: it decides the held line as the last one and moves the kept
  // text into out.
  void finish(TextScan& out) {
    if (pending_) decide(*pending_, true);
    out.cut_content = std::move(content_);
    out.cut_lines = kept_;
    out.cut_tokens = sum_;
  }

 private:
  // Once a line does not fit, every later line is ignored, so the kept lines are a prefix of the
  // pushed ones. The estimate rounds down per line. With limit 1, a first line "abcdefghij"
  // followed by another costs (10 + 1) / 4 = 2 tokens, so it is cut to its first 4 bytes and
  // counted as 1 token and one kept line.
  void decide(const std::string& line, bool last) {
    if (stopped_) return;
    const std::uint64_t estimate = (line.size() + (last ? 0 : 1)) / 4;
    if (sum_ + estimate > limit_) {
      stopped_ = true;
      if (kept_ == 0 && limit_ > 0) {
        content_ = std::string(vq_core::utils::truncate_at_char_boundary(line, limit_ * 4));
        sum_ = content_.size() / 4;
        kept_ = 1;
      }
      return;
    }
    // Lines are joined with "\n"; the separator was already counted in the previous line's
    // estimate.
    if (kept_) content_ += '\n';
    content_ += line;
    ++kept_;
    sum_ += estimate;
  }
  std::uint64_t limit_, sum_ = 0, kept_ = 0;
  bool stopped_ = false;
  // Holds the line waiting for its decision; it is empty only before the first push.
  std::optional<std::string> pending_;
  std::string content_;
};

}  // namespace

// Lines are counted from 1. A file ending in "\n" has no extra empty line after it, and an empty
// file has 0 lines. The file is read to its end even past the last selected line, so total_lines
// and size are exact.
std::optional<TextScan> scan_text_file(const stdfs::path& path, std::uint64_t first, std::uint64_t last,
                                       std::uint64_t max_tokens) {
  // The read tool passes its own descriptor's /proc path, a regular file it
  // opened beneath the allowed folder.
  vq_infra::fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // An open failure, a read error other than EINTR, or invalid UTF-8 each give nullopt with no
  // detail.
  if (!file) return std::nullopt;
  TextScan out;
  BudgetCut cut(max_tokens);
  // raw and selection stop growing once their byte count passes this. execute uses them only when
  // bytes / 4 <= max_tokens, which means at most max_tokens * 4 + 3 bytes, so they are whole
  // whenever used. For example, max_tokens 2 gives 12, and an 11-byte file (estimate 2) is kept
  // whole.
  const std::uint64_t keep_limit = max_tokens * 4 + 4;  // beyond this the text is over budget anyway
  std::string carry_utf8;  // bytes of a sequence split by the chunk edge
  std::string partial;     // the current line when it spans chunks (selected lines only)
  std::uint64_t line = 1;  // number of the line being read
  bool line_open = false;  // bytes of the current line have been seen
  // Small enough for the allocator to hand back a recycled block, and left
  // uninitialised: a zero-filled mebibyte was mapped, faulted in and cleared
  // for every read, most of a small file's cost.
  constexpr std::size_t kChunk = 64 * 1024;
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);

  // Number of selected lines seen so far; the second and each later one add one separator byte to
  // selection_bytes.
  std::uint64_t selected_count = 0;
  // last == 0 selects to the end of the file; execute always passes first of at least 1.
  auto selected = [&](std::uint64_t n) { return n >= first && (last == 0 || n <= last); };
  // Counts a completed line. A selected line is also added to selection and pushed to the budget
  // cut.
  auto take_line = [&](std::string_view text) {
    if (selected(line)) {
      if (selected_count++) ++out.selection_bytes;
      out.selection_bytes += text.size();
      // selection_bytes keeps counting after the text stops being stored, so execute can still
      // report the whole selection's estimate.
      if (out.selection_bytes <= keep_limit) {
        if (selected_count > 1) out.selection += '\n';
        out.selection += text;
      }
      cut.push(text);
    }
    ++out.total_lines;
    ++line;
  };
  // A line ended by "\n" loses one "\r" before it.
  auto end_line = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    take_line(text);
  };

  while (true) {
    // A read may return fewer than kChunk bytes; the loop ends only at end of file (n == 0).
    const ssize_t n = ::read(file.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    out.size += chunk.size();
    // size counts every byte, but raw is appended to only while the running total fits keep_limit.
    if (out.size <= keep_limit) out.raw.append(chunk);

    // Validate, carrying a sequence that the chunk edge splits.
    std::string joined;
    std::string_view check = chunk;
    // A sequence cut by the previous chunk edge is checked together with this chunk, so the copy
    // into joined happens only when carry_utf8 is non-empty.
    if (!carry_utf8.empty()) {
      joined = carry_utf8 + std::string(chunk);
      check = joined;
    }
    // The bytes of an unfinished sequence at the end are held back and validated with the next
    // chunk.
    const std::size_t tail = vq_core::utils::incomplete_tail(check);
    if (!vq_core::utils::is_valid_utf8(check.substr(0, check.size() - tail))) return std::nullopt;
    carry_utf8 = std::string(check.substr(check.size() - tail));

    // Lines are split on the raw chunk rather than on joined, because a "\n" byte never occurs
    // inside a multi-byte UTF-8 sequence.
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      if (!nl) {
        // Bytes of unselected lines are never stored; only the fact that the line has started is
        // kept.
        if (selected(line)) partial.append(chunk.substr(pos));
        line_open = true;
        break;
      }
      const std::size_t stop = static_cast<const char*>(nl) - chunk.data();
      if (!selected(line)) {
        // An unselected line is only counted, so its text is not passed.
        end_line({});
      } else if (partial.empty()) {
        // A line lying wholly inside this chunk is passed as a view, without a copy.
        end_line(chunk.substr(pos, stop - pos));
      } else {
        // A line that began in an earlier chunk is completed in partial, and a "\r" left at the
        // end of the earlier chunk is still stripped.
        partial.append(chunk.substr(pos, stop - pos));
        end_line(partial);
        partial.clear();
      }
      line_open = false;
      pos = stop + 1;
      // Past the last selected line only the count matters.
      if (last != 0 && line > last) {
        // The remaining newlines of this chunk are counted in one pass. Each later chunk reaches
        // this branch after its first newline, since line stays above last.
        const auto rest = chunk.substr(pos);
        const auto newlines = static_cast<std::uint64_t>(std::ranges::count(rest, '\n'));
        out.total_lines += newlines;
        line += newlines;
        // Bytes after the final newline start a line that is still open; if the rest is empty or
        // ends in "\n", no line is open.
        line_open = !rest.empty() && rest.back() != '\n';
        break;
      }
    }
  }
  // Bytes left in carry_utf8 at end of file are an unfinished sequence, so the file is refused as
  // not UTF-8.
  if (!carry_utf8.empty()) return std::nullopt;
  // A final line without "\n" keeps a trailing "\r".
  if (line_open) take_line(partial);
  // finish must follow the final take_line, so that line is decided as the last one, without a
  // newline in its estimate.
  cut.finish(out);
  return out;
}

// max_tokens_ is token_factor times 50000, clamped: a zero, negative or NaN factor gives 0, and a
// product at or above the uint64 range gives the maximum. A factor of 0.5 gives 25000.
ReadFileTool::ReadFileTool(const stdfs::path& workspace, const std::vector<std::string>& allowed_paths,
                           double token_factor)
    : workspace_(utils::normalize_path(workspace)), allowed_paths_(utils::prepare_allowed_paths(allowed_paths)) {
  const double product = token_factor * 50000.0;
  if (!(product > 0))
    max_tokens_ = 0;
  else if (product >= 18446744073709551615.0)
    max_tokens_ = std::numeric_limits<std::uint64_t>::max();
  else
    max_tokens_ = static_cast<std::uint64_t>(product);
  VQ_DEBUG(kTarget, "ReadFileTool initialized with workspace: \"{}\", allowed_paths: {}", workspace_.string(),
           debug_list(allowed_paths_));
}

std::string ReadFileTool::description() const {
  return "Read local files only. Supports: text files, PDF (.pdf), Word (.docx), Excel (.xlsx, .xls), PowerPoint "
         "(.pptx), CSV (.csv). Cannot read: images, videos, executables, .zip, etc. For large files (>500 lines), "
         "use line ranges (should_read_entire_file=False) to preserve context. Do NOT use this tool for web URLs "
         "\u2014 use curl or similar commands instead.";
}

// Only target_file and should_read_entire_file are required; execute reads start_line and end_line
// only when the file is not read whole.
Json ReadFileTool::parameters() const {
  Json props = Json::object();
  props["target_file"] = {{"type", "string"},
                          {"description",
                           "The local file path of the document to read (relative to workspace or absolute). "
                           "Supports PDF, Word, Excel, PowerPoint, and text formats."}};
  props["should_read_entire_file"] = {
      {"type", "boolean"}, {"description", "Whether to read the entire file"}, {"default", false}};
  props["start_line"] = {{"type", "integer"},
                         {"description", "Starting line number (1-indexed), required if not reading entire file"}};
  props["end_line"] = {
      {"type", "integer"},
      {"description", "Ending line number (1-indexed, inclusive), required if not reading entire file"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"target_file", "should_read_entire_file"});
  return schema;
}

// Only checks that should_read_entire_file is present; execute also requires it to be a boolean.
bool ReadFileTool::validate(const Json& params) const {
  return params.is_object() && params.contains("target_file") && params["target_file"].is_string() &&
         params.contains("should_read_entire_file");
}

namespace {

// One document format: reader extracts the text, format is the value of the result's format field,
// and word names the format in the display line.
struct DocKind {
  format_readers::ReadResult (*reader)(const std::string&);
  const char* format;
  const char* word;
  std::string ext;
  // `path` may be an open descriptor's path, whose name tells nothing.
  format_readers::ReadResult read(const std::string& path) const {
    // Spreadsheets go through read_spreadsheet_as with the extension of the checked path, because
    // the descriptor path carries none.
    if (reader == format_readers::read_spreadsheet) return format_readers::read_spreadsheet_as(path, ext);
    return reader(path);
  }
};

// Takes the text after the last dot of the file name, lowercased, so "Report.PDF" gives pdf. A
// name without a dot, or whose last dot is its first character such as ".xlsx", is read as text.
std::optional<DocKind> document_kind(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "pdf") return DocKind{format_readers::read_pdf, "pdf", "PDF", ext};
  if (ext == "docx") return DocKind{format_readers::read_docx, "docx", "DOCX", ext};
  if (ext == "xlsx" || ext == "xls" || ext == "xlsm" || ext == "ods")
    return DocKind{format_readers::read_spreadsheet, "excel", "Excel", ext};
  if (ext == "csv") return DocKind{format_readers::read_csv, "csv", "CSV", ext};
  if (ext == "pptx") return DocKind{format_readers::read_pptx, "pptx", "PPTX", ext};
  return std::nullopt;
}

// Counts lines as scan_text_file does: "a\nb" and "a\nb\n" both have 2, and an empty text has 0.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = std::ranges::count(text, '\n');
  return text.back() == '\n' ? n : n + 1;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> ReadFileTool::execute(Json params, CancelFlag) const {
  if (!params.is_object() || !params.contains("target_file") || !params["target_file"].is_string())
    co_return std::unexpected(ToolError{"Missing target_file parameter"});
  const std::string target = params["target_file"].get<std::string>();
  // A missing or non-boolean should_read_entire_file is refused as missing.
  if (!params.contains("should_read_entire_file") || !params["should_read_entire_file"].is_boolean())
    co_return std::unexpected(ToolError{"Missing should_read_entire_file parameter"});
  const bool entire = params["should_read_entire_file"].get<bool>();
  VQ_INFO(kTarget, "Reading {} (entire={})", target, entire);

  // The path must resolve inside the workspace or an allowed folder; the error text from
  // locate_allowed_path is passed back as is.
  auto at = utils::locate_allowed_path(workspace_, allowed_paths_, target);
  if (!at) co_return std::unexpected(ToolError{at.error()});
  const stdfs::path path = at->resolved;
  const std::string file_path = utils::path_text(path);
  // Opened beneath the folder it was allowed under, and read only through
  // this descriptor, so a link swapped in after the check leads nowhere.
  // A FIFO or a device is refused at once, never waited on.
  vq_infra::fs::UniqueFd file;
  bool not_a_file = false;
  // If the allowed folder itself cannot be opened, file stays empty and the result says File not
  // found.
  if (auto root = vq_infra::fs::Beneath::open_root(at->base)) {
    auto opened = root->open(at->rel, O_RDONLY);
    if (opened) file = std::move(*opened);
    else not_a_file = vq_infra::fs::is_not_a_file(opened.error());
  }
  // A missing or refused file gives an ordinary error result with display text, not a ToolError.
  if (!file) {
    const std::string msg = (not_a_file ? "Not a regular file: " : "File not found: ") + target;
    co_return ToolResult::make_error(new_call_id(), msg).with_display(msg);
  }
  // The descriptor in file stays open in this coroutine frame until it returns, and the readers
  // below depend on that because they open the file again by this path.
  const std::string opened_path = "/proc/self/fd/" + std::to_string(file.get());

  // Documents skip the line range and the token budget: the whole extracted text is returned, and
  // its lines are counted afterwards.
  if (auto kind = document_kind(path)) {
    // Named first: g++ 12 destroys a temporary argument of a co_awaited call twice.
    auto parse = [kind = *kind, p = opened_path] { return kind.read(p); };
    auto text = co_await vq_infra::blocking(std::move(parse));
    if (!text) co_return std::unexpected(ToolError{text.error()});
    const auto n = count_lines(*text);
    const std::string line = fmt::format("Read {} {}: {} lines", kind->word, target, n);
    VQ_INFO(kTarget, "{}", line);
    Json data = Json::object();
    data["file_path"] = file_path;
    data["content"] = std::move(*text);
    data["total_lines"] = n;
    data["format"] = kind->format;
    co_return ToolResult::make_success(new_call_id(), std::move(data)).with_display(line);
  }

  const auto start_param = vq_core::tools::u64_param(params, "start_line");
  const auto end_param = vq_core::tools::u64_param(params, "end_line");
  // An absent or zero start_line becomes 1. An absent end_line becomes 0, which the scan reads as
  // "to the end".
  const std::uint64_t first = entire ? 1 : std::max<std::uint64_t>(start_param.value_or(1), 1);
  const std::uint64_t last = entire ? 0 : end_param.value_or(0);
  // Copied into a local so that the lambda captures values rather than this.
  const std::uint64_t max_tokens = max_tokens_;
  auto run_scan = [p = stdfs::path(opened_path), first, last, max_tokens] {
    return scan_text_file(p, first, last, max_tokens);
  };
  auto scan = co_await vq_infra::blocking(std::move(run_scan));
  // Any scan failure, including a file that is not UTF-8, gets this one message.
  if (!scan) co_return std::unexpected(ToolError{"Failed to read file"});
  const std::uint64_t m = scan->total_lines;

  if (entire) {
    // The estimate is bytes / 4 over the whole file, so a 4003-byte file counts as 1000 tokens.
    const std::uint64_t t = scan->size / 4;
    Json data = Json::object();
    data["file_path"] = file_path;
    if (t > max_tokens) {
      VQ_WARN(kTarget, "File truncated - exceeded token limit: {} > {}, kept {}/{} lines", t, max_tokens,
              scan->cut_lines, m);
      data["content"] = std::move(scan->cut_content);
      data["total_lines"] = m;
      data["lines_read"] = scan->cut_lines;
      data["was_truncated"] = true;
      data["original_tokens"] = t;
      data["truncated_tokens"] = scan->cut_tokens;
      data["max_tokens"] = max_tokens;
      co_return ToolResult::make_success(new_call_id(), std::move(data))
          .with_display(fmt::format("File {} is too large ({} tokens)\nAutomatically truncated to first {}/{} "
                                    "lines ({} tokens)\nTo read other parts, use start_line/end_line parameters "
                                    "to specify line ranges",
                                    target, t, scan->cut_lines, m, scan->cut_tokens));
    }
    VQ_DEBUG(kTarget, "Read complete file - no truncation needed: {} tokens < {} limit", t, max_tokens);
    data["content"] = std::move(scan->raw);
    data["total_lines"] = m;
    data["tokens"] = t;
    co_return ToolResult::make_success(new_call_id(), std::move(data))
        .with_display(fmt::format("Read entire file {}: {} lines ({} tokens)", target, m, t));
  }

  // end keeps the requested end before it is clamped to the file's length, for the notes below.
  const std::uint64_t end = end_param.value_or(m);
  const std::uint64_t s = first;
  const std::uint64_t e = std::min(end, m);
  // For example, start_line 10 on a 5-line file gives e = 5 < 10 and an error result. An explicit
  // end_line of 0 also lands here, because end and e are then 0.
  if (e < s) {
    co_return ToolResult::make_error(
        new_call_id(), fmt::format("Invalid line range: start_line ({}) > end_line ({}) (file has {} lines)", s, e, m))
        .with_display(
            fmt::format("Invalid line range: start_line ({}) must be <= end_line ({}) (file has {} lines)", s, e, m));
  }
  // The estimate covers the whole selection with its separators, including any part that selection
  // stopped storing.
  const std::uint64_t t = scan->selection_bytes / 4;
  Json data = Json::object();
  data["file_path"] = file_path;
  if (t > max_tokens) {
    // r is the last line returned: with s = 100 and 40 kept lines it is 139.
    const std::uint64_t r = s - 1 + scan->cut_lines;
    std::string display = fmt::format(
        "Requested range {}-{} is too large ({} tokens)\nTruncated to lines {}-{} ({} tokens)\nRead remaining "
        "content in smaller chunks",
        s, e, t, s, r, scan->cut_tokens);
    if (end > m) display += fmt::format("\nNote: end_line auto-adjusted from {} to {} (file has {} lines)", end, e, m);
    VQ_WARN(kTarget,
            "Line range truncated - exceeded token limit: requested lines {}-{} ({} tokens), returned lines {}-{} "
            "({} tokens)",
            s, e, t, s, r, scan->cut_tokens);
    data["content"] = std::move(scan->cut_content);
    data["start_line"] = s;
    data["end_line"] = r;
    data["requested_end_line"] = e;
    data["total_lines"] = m;
    data["was_truncated"] = true;
    data["original_tokens"] = t;
    data["truncated_tokens"] = scan->cut_tokens;
    co_return ToolResult::make_success(new_call_id(), std::move(data)).with_display(display);
  }
  // end < m means lines after e were left out; end > m means end_line was past the end and was
  // lowered.
  Json notes = Json::array();
  if (s > 1) notes.push_back(fmt::format("Lines 1-{} omitted", s - 1));
  if (end < m) notes.push_back(fmt::format("Lines {}-{} omitted", e + 1, m));
  if (end > m) notes.push_back(fmt::format("end_line auto-adjusted from {} to {} (file has {} lines)", end, e, m));
  std::string display = fmt::format("Read {}: lines {}-{} of {} ({} tokens)", target, s, e, m, t);
  if (!notes.empty()) {
    std::string joined;
    // The notes are joined with ", " and appended to the display line in parentheses.
    for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? ", " : "") + notes[i].get<std::string>();
    display += " (" + joined + ")";
  }
  VQ_DEBUG(kTarget, "Read line range successfully - no truncation: lines {}-{}, {} tokens < {} limit", s, e, t,
           max_tokens);
  data["content"] = std::move(scan->selection);
  data["start_line"] = s;
  data["end_line"] = e;
  data["total_lines"] = m;
  data["tokens"] = t;
  data["summary"] = std::move(notes);
  co_return ToolResult::make_success(new_call_id(), std::move(data)).with_display(display);
}

}  // namespace vq_tools::file
