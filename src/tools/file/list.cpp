/*
 * Implements the list_dir tool, which lists one folder of the workspace or of an allowed path.
 * execute resolves the requested folder, checks that it exists and is a folder, and picks the root
 * that item paths are shown relative to. It then runs list_folder on the blocking pool.
 * list_folder reads and sorts the entries, keeps up to ListDirTool::kMaxItems of them with type,
 * path and file size, and returns a Listing with how many entries were counted and whether the
 * list was cut. execute turns that into the result data and a one-line display text.
 */
#include "tools/file/list.h"

#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/fs/confine.h"
#include "tools/utils/paths.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>

namespace vq_tools::file {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;

// `error` holds the message when the folder could not be read. `actual_total` counts the listed
// items plus every entry past the cap, which is counted without being checked.
struct Listing {
  std::optional<std::string> error;
  Json items = Json::array();
  std::uint64_t actual_total = 0;
  bool truncated = false;
};

Listing list_folder(const stdfs::path& folder, const stdfs::path& root) {
  Listing out;
  std::error_code ec;
  std::vector<stdfs::path> entries;
  // All entries are collected and sorted before the cap applies, so the same first paths are kept
  // on each call. An error while reading the folder fails the whole listing.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    out.error = ec.message();
    return out;
  }
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    // Past the cap an entry is only counted, which makes actual_total exceed the number of items.
    if (out.items.size() >= ListDirTool::kMaxItems) {
      ++out.actual_total;
      out.truncated = true;
      continue;
    }
    std::error_code st_ec;
    const auto st = stdfs::status(entry, st_ec);  // follows links; a broken one fails here
    // Entries whose status cannot be read, such as broken links, are neither listed nor counted.
    if (st_ec || !stdfs::exists(st)) continue;
    const std::string name = entry.filename().string();
    Json item = Json::object();
    // A name that is not valid UTF-8 is listed as an empty string, so the JSON holds only valid
    // text.
    item["name"] = vq_core::utils::is_valid_utf8(name) ? name : std::string();
    // Paths are shown relative to the chosen root when the entry lies within it, and as the full
    // path otherwise.
    const stdfs::path rel = vq_infra::fs::is_within(root, entry) ? entry.lexically_relative(root) : entry;
    if (stdfs::is_directory(st)) {
      item["type"] = "directory";
      item["path"] = utils::path_text(rel);
    } else {
      struct stat meta {};
      // stat follows links, so a link to a file reports the size of its target.
      if (::stat(entry.c_str(), &meta) != 0) continue;  // vanished or inaccessible
      item["type"] = "file";
      item["path"] = utils::path_text(rel);
      item["size"] = static_cast<std::uint64_t>(meta.st_size);
    }
    out.items.push_back(std::move(item));
    ++out.actual_total;
  }
  return out;
}

}  // namespace

ListDirTool::ListDirTool(const stdfs::path& workspace, const std::vector<std::string>& allowed_paths)
    : workspace_(utils::normalize_path(workspace)), allowed_paths_(utils::prepare_allowed_paths(allowed_paths)) {}

Json ListDirTool::parameters() const {
  Json props = Json::object();
  props["relative_workspace_path"] = {
      {"type", "string"},
      {"description", "Path to list contents of, relative to workspace root. Default is '.' (current workspace root)"},
      {"default", "."}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array();
  return schema;
}

asio::awaitable<ToolOutcome> ListDirTool::execute(Json params, CancelFlag) const {
  // The path defaults to "." when it is missing or not a string.
  const std::string dir = params.is_object() && params.contains("relative_workspace_path") &&
                                  params["relative_workspace_path"].is_string()
                              ? params["relative_workspace_path"].get<std::string>()
                              : std::string(".");
  stdfs::path folder = workspace_;
  // The workspace root itself is used without a check. Any other path must pass
  // check_allowed_path, and one that fails returns a tool error, not an error result.
  if (!dir.empty() && dir != ".") {
    auto resolved = utils::check_allowed_path(workspace_, allowed_paths_, dir);
    if (!resolved) co_return std::unexpected(ToolError{"Invalid path: " + dir});
    folder = *resolved;
  }
  const std::string short_dir = vq_core::utils::truncate_with_ellipsis(dir, 50);
  std::error_code ec;
  // An error from exists is treated the same as "not found".
  if (!stdfs::exists(folder, ec))
    co_return ToolResult::make_error("", "Directory not found: " + dir).with_display("[list_dir] " + short_dir + " - Not found");
  if (!stdfs::is_directory(folder, ec))
    co_return ToolResult::make_error("", "Not a directory: " + dir)
        .with_display("[list_dir] " + short_dir + " - Not a directory");
  // Item paths are made relative to the first allowed path that contains the folder, or else to
  // the workspace with its links resolved.
  stdfs::path root = vq_infra::fs::resolve_real(workspace_);
  for (const auto& a : allowed_paths_)
    if (vq_infra::fs::is_within(a, folder)) {
      root = a;
      break;
    }
  // The lambda holds its own copies of both paths, because it runs on the blocking pool while this
  // coroutine waits.
  auto work = [folder, root] { return list_folder(folder, root); };
  Listing listing = co_await vq_infra::blocking(std::move(work));
  if (listing.error) co_return std::unexpected(ToolError{*listing.error});
  const std::size_t count = listing.items.size();
  Json data = Json::object();
  data["directory"] = dir;
  data["items"] = std::move(listing.items);
  // total_items is the number of items returned, while actual_total also includes the entries past
  // the cap.
  data["total_items"] = count;
  data["actual_total"] = listing.actual_total;
  data["truncated"] = listing.truncated;
  const std::string display =
      listing.truncated ? fmt::format("[list_dir] {}: showing first {} items (total {} items, truncated)", short_dir,
                                      count, listing.actual_total)
                        : fmt::format("[list_dir] {}: {} items", short_dir, count);
  co_return ToolResult::make_success("", std::move(data)).with_display(display);
}

}  // namespace vq_tools::file
