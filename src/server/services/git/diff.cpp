/*
 * Serves a file comparison as JSON: the file's text at one revision and at another revision or in
 * the working tree, each with a commit record and a label. get_file_diff validates the path first.
 * It then either returns only the original text through original_only, or reads the original
 * revision and the working copy concurrently and chooses the modified text. Commit records fall
 * back to a placeholder when they cannot be read. Working-copy reads run read_working_copy on a
 * blocking helper, confined beneath the project folder.
 */
#include "server/services/git/diff.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "infra/text/utf8.h"
#include "server/services/files/path_check.h"
#include "server/services/git/backend.h"

namespace vq_server::services::git {
namespace {

namespace fs = std::filesystem;
using vq_infra::json::Json;

constexpr const char* kTarget = "vq_server::services::git::diff";

// The record shown when a revision's own cannot be read.
CommitInfo placeholder(const std::string& revision) {
  CommitInfo info;
  // Hash and message both take the revision text, so label gives e.g. "HEAD (Unknown)".
  info.hash = revision;
  info.message = revision;
  info.author = "Unknown";
  info.date = "Unknown";
  return info;
}

// Never fails: a missing record is logged and replaced by the placeholder.
boost::asio::awaitable<CommitInfo> commit_info_or_fallback(GitBackend& backend, fs::path project_dir,
                                                           std::string revision) {
  auto record = co_await backend.commit_record(project_dir, revision);
  if (record) co_return std::move(*record);
  VQ_INFO(kTarget, "Failed to get commit info for {}, using fallback", revision);
  co_return placeholder(revision);
}

// The working copy as text, read beneath the project (a link out of it or a
// FIFO in the file's place gives nothing, at once); absent when missing,
// unreadable or not UTF-8.
std::optional<std::string> read_working_copy(const fs::path& project_dir, const fs::path& path) {
  auto root = vq_infra::fs::Beneath::open_root(project_dir);
  if (!root) return std::nullopt;
  // A path that relative cannot place under the opened root gives nullopt.
  auto rel = root->relative(path.string());
  if (!rel) return std::nullopt;
  auto content = root->read_file(*rel);
  if (!content || !vq_infra::text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

boost::asio::awaitable<std::optional<std::string>> working_copy_text(fs::path project_dir, fs::path path) {
  // Capturing by reference holds because this coroutine's frame keeps project_dir and path alive
  // until blocking completes.
  auto read = [&project_dir, &path] { return read_working_copy(project_dir, path); };
  co_return co_await vq_infra::blocking(read);
}

std::string label(const CommitInfo& info) { return fmt::format("{} ({})", info.message, info.date); }

boost::asio::awaitable<Json> original_only(GitBackend& backend, fs::path project_dir, FileDiffQuery query) {
  VQ_INFO(kTarget, "Trying to get file from commit {}: {}", query.from_commit, query.file_path);
  auto content = co_await backend.get_file_content_at_commit(project_dir, query.file_path, query.from_commit);
  std::string text;
  if (content) {
    text = std::move(*content);
    VQ_INFO(kTarget, "Original file content length: {}", text.size());
  } else {
    VQ_INFO(kTarget, "File does not exist in commit {}: {}", query.from_commit, content.error().message());
  }
  VQ_INFO(kTarget, "getOriginal=true, returning only original content length: {}", text.size());
  // exists is derived from the text, so an unreadable revision, a missing file and an empty file
  // at that revision all report false.
  const bool exists = !text.empty();
  Json out = Json::object();
  out["success"] = true;
  out["content"] = std::move(text);
  out["exists"] = exists;
  out["commit"] = query.from_commit;
  out["filePath"] = query.file_path;
  co_return out;
}

}  // namespace

FileDiffQuery FileDiffQuery::read_json(vq_infra::json::RecordReader& r) {
  FileDiffQuery q;
  // Only file_path is required, e.g. {"file_path":"a.txt"} compares "HEAD" with "workingDir".
  q.file_path = r.required<std::string>("file_path");
  q.from_commit = r.field<std::string>("from_commit", "HEAD");
  q.to_commit = r.field<std::string>("to_commit", "workingDir");
  q.get_original = r.field<bool>("get_original", false);
  return q;
}

boost::asio::awaitable<Json> get_file_diff(fs::path project_dir, FileDiffQuery query) {
  VQ_INFO(kTarget, "Getting file diff for project {}: file_path={}, from_commit={}, to_commit={}, get_original={}",
          vq_infra::text::debug_str(project_dir.string()), query.file_path, query.from_commit, query.to_commit,
          query.get_original);
  const fs::path working_path = project_dir / query.file_path;
  // Validation runs on the joined path before any git run, and a failure comes back as a
  // success-false object rather than an error.
  if (auto valid = files::validate_project_path(working_path, project_dir); !valid) {
    Json out = Json::object();
    out["success"] = false;
    out["error"] = fmt::format("Path validation failed: {}", valid.error());
    co_return out;
  }
  auto backend = create_git_backend();
  if (query.get_original) co_return co_await original_only(*backend, project_dir, query);

  using namespace boost::asio::experimental::awaitable_operators;
  // Both reads start together. The working copy is read even when to_commit names a revision,
  // because it is the fallback below.
  auto reads = co_await (backend->get_file_content_at_commit(project_dir, query.file_path, query.from_commit) &&
                         working_copy_text(project_dir, working_path));
  auto& [original_read, working] = reads;
  std::string original;
  if (original_read) {
    original = std::move(*original_read);
  } else {
    VQ_INFO(kTarget, "File does not exist in commit {}: {}", query.from_commit, original_read.error().message());
  }

  const bool to_working_dir = query.to_commit == kWorkingDir;
  std::string modified;
  // For "HEAD" the modified side is the working copy, not the HEAD blob. Any other revision is
  // read from git and falls back to the working copy, or to empty text, when that read fails.
  if (to_working_dir || query.to_commit == "HEAD") {
    modified = working.value_or("");
  } else {
    auto at_commit = co_await backend->get_file_content_at_commit(project_dir, query.file_path, query.to_commit);
    modified = at_commit ? std::move(*at_commit) : working.value_or("");
  }
  VQ_INFO(kTarget, "File diff prepared for {}: original={}, modified={}", query.file_path, original.size(),
          modified.size());

  // The working-directory side takes HEAD's record. When both sides name the same revision, e.g.
  // from "HEAD" to kWorkingDir, the record is fetched once and copied.
  const std::string modified_revision = to_working_dir ? "HEAD" : query.to_commit;
  CommitInfo original_commit, modified_commit;
  if (query.from_commit == modified_revision) {
    original_commit = co_await commit_info_or_fallback(*backend, project_dir, query.from_commit);
    modified_commit = original_commit;
  } else {
    auto both = co_await (commit_info_or_fallback(*backend, project_dir, query.from_commit) &&
                          commit_info_or_fallback(*backend, project_dir, modified_revision));
    original_commit = std::move(std::get<0>(both));
    modified_commit = std::move(std::get<1>(both));
  }

  Json out = Json::object();
  out["success"] = true;
  out["originalContent"] = std::move(original);
  out["modifiedContent"] = std::move(modified);
  out["originalCommit"] = to_json(original_commit);
  out["modifiedCommit"] = to_json(modified_commit);
  out["originalLabel"] = label(original_commit);
  // The working tree gets a fixed label instead of HEAD's message and date.
  out["modifiedLabel"] = to_working_dir ? std::string("Working Directory") : label(modified_commit);
  out["filePath"] = query.file_path;
  co_return out;
}

}  // namespace vq_server::services::git
