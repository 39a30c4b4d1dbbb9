/*
 * Implements write_file's two operations on one file: write creates or replaces the whole file,
 * and edit replaces every occurrence of old_text. execute checks the parameters and the path,
 * derives the relative path and a short display name, and hands them to write or edit. Each of
 * those does its file work in a blocking lambda on a folder root opened with Beneath, while
 * holding the per-path turn from file_turns. Still under that turn, it then calls record to add a
 * checkpoint row. Refusals such as missing content or unmatched text come back as error results
 * with display text, while I/O failures come back as ToolError.
 */
#include "tools/file/write.h"

#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/log/log.h"
#include "tools/utils/paths.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include "infra/async/keyed_lock.h"

namespace vq_tools::file {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::file::write";

// Changes of one file run one at a time, each with its checkpoint record:
// a read-modify-write must not interleave with another one on the same path,
// and rows must follow the order of the writes.
vq_infra::KeyedLock& file_turns() {
  // A function-local static, so every WriteFileTool in the process shares one table of turns,
  // keyed by the resolved path string.
  static vq_infra::KeyedLock turns;
  return turns;
}

// Converts bytes to mebibytes for messages, so 1572864 bytes shows as 1.50.
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// A directory gets a fixed text in the OS message style; every other error uses the error_code's
// own message.
std::string error_text(const std::error_code& ec) {
  if (ec == std::errc::is_a_directory) return "Is a directory (os error 21)";
  return ec.message();
}

// The checked path's folder, opened so the work below cannot be led out of it.
std::expected<vq_infra::fs::Beneath, std::string> open_base(const utils::AllowedPath& at) {
  // Only a failure to open the folder itself is reported here; failures inside it come from the
  // calls on the returned root.
  auto root = vq_infra::fs::Beneath::open_root(at.base);
  if (!root) return std::unexpected(error_text(root.error()));
  return std::move(*root);
}

// An error result with an empty call id, plus the short text shown to the user.
ToolResult failed(std::string error, std::string display) {
  return ToolResult::make_error("", std::move(error)).with_display(std::move(display));
}

// Gives the path relative to the real workspace when it lies inside it, otherwise relative to the
// first allowed folder that contains it, otherwise the absolute text. With workspace /w and
// resolved path /w/src/a.c, the result is src/a.c.
std::string relative_path(const stdfs::path& resolved, const stdfs::path& workspace,
                          const std::vector<stdfs::path>& allowed) {
  const stdfs::path ws = vq_infra::fs::resolve_real(workspace);
  if (vq_infra::fs::is_within(ws, resolved)) return utils::path_text(resolved.lexically_relative(ws));
  for (const auto& a : allowed)
    if (vq_infra::fs::is_within(a, resolved)) return utils::path_text(resolved.lexically_relative(a));
  return utils::path_text(resolved);
}

}  // namespace

// "a\nb" and "a\nb\n" both count as 2 lines, and an empty text as 0.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto n = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  return text.back() == '\n' ? n : n + 1;
}

WriteFileTool::WriteFileTool(const stdfs::path& workspace, std::string user_id,
                             const std::vector<std::string>& allowed_paths,
                             std::shared_ptr<vq_infra::checkpoint::CheckpointManager> checkpoints,
                             std::optional<std::string> session_id)
    : workspace_(utils::normalize_path(workspace)),
      user_id_(std::move(user_id)),
      allowed_paths_(utils::prepare_allowed_paths(allowed_paths)),
      checkpoints_(std::move(checkpoints)),
      session_id_(std::move(session_id)) {}

std::string WriteFileTool::description() const {
  return "Write or edit files. Operations: write = create/replace entire file; edit = replace specific text "
         "(old_text\u2192new_text). Rules: ONE file per call. For edit: old_text must match EXACTLY (whitespace, "
         "indentation); include 2-3 lines of context if needed for uniqueness. Before edit: verify path with "
         "file_search/list_dir, then read file to get exact text. Errors: 'File not found'\u2192file_search; 'Text "
         "not found'\u2192re-read file; 'Ambiguous match'\u2192expand context.";
}

Json WriteFileTool::parameters() const {
  Json props = Json::object();
  props["operation"] = {{"type", "string"},
                        {"enum", Json::array({"write", "edit"})},
                        {"description", "write: Create/replace entire file, edit: Replace specific text"}};
  props["path"] = {{"type", "string"}, {"description", "File path (relative to workspace or absolute)"}};
  props["content"] = {{"type", "string"}, {"description", "Full content for write operation"}};
  props["old_text"] = {{"type", "string"}, {"description", "Text to find and replace (for edit operation)"}};
  props["new_text"] = {{"type", "string"}, {"description", "Replacement text (for edit operation)"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"operation", "path"});
  return schema;
}

// Only presence is checked here; execute then requires both values to be strings.
bool WriteFileTool::validate(const Json& params) const {
  return params.is_object() && params.contains("operation") && params.contains("path");
}

asio::awaitable<ToolOutcome> WriteFileTool::execute(Json params, CancelFlag) const {
  // A failed presence check gives an error result, while the wrong types below give ToolErrors.
  if (!validate(params)) co_return failed("Invalid parameters", "[write_file] Invalid parameters");
  if (!params["operation"].is_string()) co_return std::unexpected(ToolError{"operation must be a string"});
  if (!params["path"].is_string()) co_return std::unexpected(ToolError{"path must be a string"});
  const std::string operation = params["operation"].get<std::string>();
  const std::string path_text = params["path"].get<std::string>();
  auto at = utils::locate_allowed_path(workspace_, allowed_paths_, path_text);
  // The error text from locate_allowed_path is replaced by a fixed message naming the requested
  // path.
  if (!at) co_return std::unexpected(ToolError{"Invalid path: " + path_text});
  const std::string relative = relative_path(at->resolved, workspace_, allowed_paths_);
  const std::string file_name = at->resolved.filename().string();
  // A file name that is not valid UTF-8 is shown as unknown, and the name is shortened to 50 with
  // an ellipsis.
  const std::string display =
      vq_core::utils::truncate_with_ellipsis(vq_core::utils::is_valid_utf8(file_name) ? file_name : "unknown", 50);
  if (operation == "write") co_return co_await write(params, *at, relative, display);
  if (operation == "edit") co_return co_await edit(params, *at, relative, display);
  co_return failed(fmt::format("Invalid operation: {}. Must be 'write' or 'edit'", operation),
                   fmt::format("[write_file] Invalid operation: {}", operation));
}

asio::awaitable<ToolOutcome> WriteFileTool::write(const Json& params, const utils::AllowedPath& at,
                                                  const std::string& relative, const std::string& display) const {
  const stdfs::path& path = at.resolved;
  std::string content;
  // Content must be a non-empty string unless allow_empty is true; in that case a missing, empty
  // or non-string content writes an empty file.
  if (params.contains("content") && params["content"].is_string() && !params["content"].get_ref<const std::string&>().empty())
    content = params["content"].get<std::string>();
  else if (!(params.contains("allow_empty") && params["allow_empty"] == true))
    co_return failed("Content is required for write operation", "[write_file] Content is required");
  // The size limit is checked before any file is touched.
  if (content.size() > kMaxBytes)
    co_return failed(
        fmt::format("File size {:.2f}MB exceeds maximum allowed size of {}MB for write operations", mib(content.size()), 1024),
        fmt::format("[write_file] File too large: {:.2f}MB exceeds {}MB limit", mib(content.size()), 1024));

  struct Written {
    bool existed = false;
    std::optional<std::string> old_content;
    std::optional<std::string> error;
  };
  // Captures at and content by reference; both live in this coroutine frame until the awaited
  // blocking call below returns.
  auto work = [&at, &content]() {
    Written w;
    auto root = open_base(at);
    if (!root) {
      w.error = root.error();
      return w;
    }
    auto old = root->read_file(at.rel);
    // Any read failure other than no-such-file counts as an existing file and stops the write with
    // that error, so a directory at the path ends here with the is-a-directory text.
    w.existed = old || old.error() != std::errc::no_such_file_or_directory;
    if (w.existed) {
      if (!old) {
        w.error = error_text(old.error());
        return w;
      }
      // old_content is set only for an existing file, which later makes record store a modify row
      // rather than a create row.
      w.old_content = std::move(*old);
    }
    // Missing parent folders are created beneath the root before the file is replaced.
    if (auto ec = root->create_directories(at.rel.parent_path())) {
      w.error = error_text(ec);
      return w;
    }
    if (auto ec = root->replace_file(at.rel, content)) w.error = error_text(ec);
    return w;
  };
  Written w;
  {
    // The turn ends with this block, after record and before any result is returned.
    auto turn = co_await file_turns().acquire(at.resolved.string());
    w = co_await vq_infra::blocking(std::move(work));
    // Only a successful write is recorded.
    if (!w.error) co_await record(at, relative, w.old_content, content);
  }
  if (w.error) co_return std::unexpected(ToolError{*w.error});

  const std::uint64_t lines = count_lines(content);
  const char* action = w.existed ? "replaced" : "created";
  Json data = Json::object();
  data["file_path"] = utils::path_text(path);
  data["relative_path"] = relative;
  data["action"] = action;
  data["size"] = content.size();
  data["lines"] = lines;
  data["first_changed_line"] = 1;
  data["review_comments_deleted"] = 0;
  co_return ToolResult::make_success("", std::move(data))
      .with_display(fmt::format("[write_file] {}: {} ({} lines)", display, action, lines));
}

asio::awaitable<ToolOutcome> WriteFileTool::edit(const Json& params, const utils::AllowedPath& at,
                                                 const std::string& relative, const std::string& display) const {
  const stdfs::path& path = at.resolved;
  // An empty old_text is refused, because it would match at every position and the replace loop
  // below would never advance.
  if (!params.contains("old_text") || !params["old_text"].is_string() ||
      params["old_text"].get_ref<const std::string&>().empty())
    co_return failed("old_text is required for edit operation", "[write_file/edit] old_text is required");
  const std::string old_text = params["old_text"].get<std::string>();
  // A missing or non-string new_text deletes the matched text.
  const std::string new_text =
      params.contains("new_text") && params["new_text"].is_string() ? params["new_text"].get<std::string>() : "";

  struct Edited {
    // refused holds a ready error result for the user; error holds an I/O or encoding failure that
    // execute returns as ToolError.
    std::optional<ToolResult> refused;
    std::optional<std::string> error;
    std::string old_content, new_content;
    std::uint64_t count = 0, first_line = 1;
  };
  auto work = [&]() {
    Edited e;
    auto root = open_base(at);
    if (!root) {
      e.error = root.error();
      return e;
    }
    auto found = root->stat(at.rel);
    // A missing file is a refusal with a hint; any other stat failure is a plain error.
    if (!found && found.error() == std::errc::no_such_file_or_directory) {
      e.refused = failed(
          fmt::format("File not found: {}. Suggestion: Use file_search tool to find the correct file path before "
                      "attempting to edit.",
                      relative),
          fmt::format("[write_file/edit] {} - File not found. Use file_search to locate it first.",
                      vq_core::utils::truncate_with_ellipsis(relative, 50)));
      return e;
    }
    if (!found) {
      e.error = error_text(found.error());
      return e;
    }
    const auto size = static_cast<std::uint64_t>(found->st_size);
    // The size limit applies only to non-directories; a directory goes on to read_file and fails
    // there.
    if (!S_ISDIR(found->st_mode) && size > kMaxBytes) {
      e.refused = failed(fmt::format("File size {:.2f}MB exceeds maximum allowed size of {}MB for edit operations. "
                                     "Consider using write operation to replace the entire file, or edit the file in "
                                     "smaller chunks.",
                                     mib(size), 1024),
                         fmt::format("[write_file/edit] File too large: {:.2f}MB exceeds {}MB limit", mib(size), 1024));
      return e;
    }
    auto old = root->read_file(at.rel);
    if (!old) {
      e.error = error_text(old.error());
      return e;
    }
    // A file that is not valid UTF-8 is never edited.
    if (!vq_core::utils::is_valid_utf8(*old)) {
      e.error = "stream did not contain valid UTF-8";
      return e;
    }
    e.old_content = std::move(*old);
    const auto first = e.old_content.find(old_text);
    if (first == std::string::npos) {
      e.refused = failed("Text not found in file: " + vq_core::utils::truncate_with_ellipsis(old_text, 100) + "...",
                         "[write_file/edit] Text not found in " + display);
      return e;
    }
    e.first_line = 1 + static_cast<std::uint64_t>(std::count(e.old_content.begin(), e.old_content.begin() + first, '\n'));
    std::size_t pos = 0;
    // Matches are replaced left to right without overlap, and each search resumes after the
    // previous match, so old_text "aa" in "aaa" is replaced once and the last "a" stays. The loop
    // variable at hides the AllowedPath at only inside the loop; replace_file below uses the outer
    // one.
    for (auto at = first; at != std::string::npos; at = e.old_content.find(old_text, pos)) {
      e.new_content.append(e.old_content, pos, at - pos);
      e.new_content += new_text;
      pos = at + old_text.size();
      ++e.count;
    }
    // The text after the last match is copied unchanged.
    e.new_content.append(e.old_content, pos);
    if (auto ec = root->replace_file(at.rel, e.new_content)) e.error = error_text(ec);
    return e;
  };
  Edited e;
  {
    auto turn = co_await file_turns().acquire(path.string());
    e = co_await vq_infra::blocking(std::move(work));
    // Refusals and failures leave no checkpoint row; the new content is recorded against the
    // content read under the same turn.
    if (!e.refused && !e.error) co_await record(at, relative, e.old_content, e.new_content);
  }
  if (e.refused) co_return std::move(*e.refused);
  if (e.error) co_return std::unexpected(ToolError{*e.error});

  Json data = Json::object();
  data["file_path"] = utils::path_text(path);
  data["relative_path"] = relative;
  data["action"] = "edited";
  data["occurrences_replaced"] = e.count;
  data["warning"] = e.count > 1 ? Json(fmt::format("Replaced {} occurrences", e.count)) : Json(nullptr);
  // A signed difference of line counts, negative when the edit removed lines.
  data["lines_changed"] = static_cast<std::int64_t>(count_lines(e.new_content)) -
                          static_cast<std::int64_t>(count_lines(e.old_content));
  data["first_changed_line"] = e.first_line;
  data["review_comments_deleted"] = 0;
  // The display uses the plural "occurrences" for two or more.
  co_return ToolResult::make_success("", std::move(data))
      .with_display(fmt::format("[write_file/edit] {}: {} occurrence{} replaced", display, e.count,
                                e.count >= 2 ? "s" : ""));
}

asio::awaitable<void> WriteFileTool::record(const utils::AllowedPath& at, const std::string& relative,
                                            std::optional<std::string> old_content, std::string new_content) const {
  // Without both a checkpoint manager and a session id, nothing is recorded.
  if (!checkpoints_ || !session_id_) co_return;
  // A restore reverts the workspace's rows inside the workspace; a change
  // made elsewhere (a user's skills folder) has no place there.
  if (!at.in_workspace) {
    VQ_DEBUG(kTarget, "Not recording a change outside the workspace: {}", utils::path_text(at.resolved));
    co_return;
  }
  // A missing old_content means the file was created, so a create row is stored; otherwise a
  // modify row holds both versions.
  auto r = old_content ? co_await checkpoints_->record_modify(*session_id_, relative, std::move(*old_content),
                                                              std::move(new_content))
                       : co_await checkpoints_->record_create(*session_id_, relative, std::move(new_content));
  // A failed record is only logged; the file change stays in place and the tool still reports
  // success.
  if (!r) VQ_WARN(kTarget, "Failed to record checkpoint: {}", r.error().message);
}

}  // namespace vq_tools::file
