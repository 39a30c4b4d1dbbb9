#include "server/services/files/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/services/files/dir_reader.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;
using vq_infra::json::Json;

namespace {

constexpr const char* kTreeTarget = "vq_server::services::files::tree";

std::string join_relative(const std::string& prefix, std::string_view name) {
  std::string path;
  path.reserve(prefix.size() + 1 + name.size());
  if (!prefix.empty()) {
    path = prefix;
    path += '/';
  }
  for (char c : name) path += c == '\\' ? '/' : c;
  return path;
}

std::uint64_t modified_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string modified_text(const struct stat& st) {
  return rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

template <class Node>
void sort_nodes(std::vector<Node>& nodes) {
  struct Key {
    bool is_directory;
    std::string lower;
  };
  std::vector<Key> keys;
  keys.reserve(nodes.size());
  for (const auto& n : nodes) keys.push_back({n.is_directory, unicode_lower(n.name)});
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].is_directory != keys[b].is_directory) return keys[a].is_directory;
    return keys[a].lower < keys[b].lower;
  });
  std::vector<Node> sorted;
  sorted.reserve(nodes.size());
  for (std::size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

// One folder of the full tree; `dir` is open, `prefix` its path relative to the root.
std::uint64_t build_level(DirReader& dir, const fs::path& root, const std::string& prefix,
                          std::vector<FileTreeNode>& out) {
  std::uint64_t count = 0;
  while (auto entry = dir.next()) {
    const std::string raw_name(entry->name);
    if (is_tree_excluded(raw_name)) continue;
    struct stat st;
    if (!dir.stat_entry(raw_name, st)) continue;
    FileTreeNode node;
    node.name = vq_infra::text::utf8_lossy(raw_name);
    node.path = join_relative(prefix, node.name);
    node.id = fmt::format("{}_{}", node.path, modified_millis(st));
    node.is_directory = is_real_dir(st);
    if (!node.is_directory) node.size = static_cast<std::uint64_t>(st.st_size);
    node.last_modified = modified_text(st);
    node.is_hidden = node.name.starts_with('.');
    ++count;
    if (node.is_directory) {
      DirReader child(dir, raw_name);
      if (child.is_open()) {
        std::vector<FileTreeNode> children;
        count += build_level(child, root, node.path, children);
        if (!children.empty()) node.children = std::move(children);
      } else {
        VQ_WARN(kTreeTarget, "Cannot read directory {}: {}", (root / node.path).string(), os_error_text(child.error()));
      }
    }
    out.push_back(std::move(node));
  }
  sort_nodes(out);
  return count;
}

}  // namespace

bool is_tree_excluded(std::string_view name) { return name == ".git" || name == ".coding-agent"; }

void sort_tree_nodes(std::vector<FileTreeNode>& nodes) { sort_nodes(nodes); }
void sort_tree_nodes(std::vector<LazyFileTreeNode>& nodes) { sort_nodes(nodes); }

Json FileTreeNode::to_value(const std::vector<FileTreeNode>& nodes) {
  Json array = Json::array();
  for (const auto& n : nodes) {
    Json o = Json::object();
    o["id"] = n.id;
    o["name"] = n.name;
    o["type"] = n.is_directory ? "directory" : "file";
    o["path"] = n.path;
    if (n.size) o["size"] = *n.size;
    if (n.children) o["children"] = to_value(*n.children);
    o["isHidden"] = n.is_hidden;
    o["lastModified"] = n.last_modified;
    array.push_back(std::move(o));
  }
  return array;
}

Json LazyFileTreeNode::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["name"] = name;
  o["type"] = is_directory ? "directory" : "file";
  o["path"] = path;
  o["isHidden"] = is_hidden;
  vq_infra::json::set_if_present(o, "lastModified", last_modified);
  vq_infra::json::set_if_present(o, "size", size);
  vq_infra::json::set_if_present(o, "hasChildren", has_children);
  return o;
}

Json LazyFileTreeNode::to_array(const std::vector<LazyFileTreeNode>& nodes) {
  Json array = Json::array();
  for (const auto& n : nodes) array.push_back(n.to_json());
  return array;
}

FileTree build_file_tree(const fs::path& root, std::string_view relative) {
  const fs::path folder = relative.empty() ? root : root / fs::path(std::string(relative));
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  DirReader dir(folder.string());
  if (!dir.is_open()) {
    VQ_WARN(kTreeTarget, "Cannot read directory {}: {}", folder.string(), os_error_text(dir.error()));
    return {};
  }
  const auto prefix = relative_text(folder, root);
  if (!prefix) return {};
  FileTree tree;
  std::string slashed = *prefix;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  tree.count = build_level(dir, root, slashed, tree.nodes);
  return tree;
}

std::expected<std::vector<LazyFileTreeNode>, FileError> list_lazy_level(const fs::path& project_dir,
                                                                        const fs::path& folder, bool include_hidden,
                                                                        bool include_metadata) {
  DirReader dir(folder.string());
  if (!dir.is_open()) return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(dir.error())});
  const auto prefix = relative_text(folder, project_dir);
  auto listed = [&](std::string_view name) {
    return !is_tree_excluded(name) && (include_hidden || !name.starts_with('.'));
  };
  std::vector<LazyFileTreeNode> nodes;
  while (auto entry = dir.next()) {
    const std::string raw_name(entry->name);
    if (!listed(raw_name) || !prefix) continue;
    struct stat st;
    if (!dir.stat_entry(raw_name, st)) continue;
    LazyFileTreeNode node;
    node.name = vq_infra::text::utf8_lossy(raw_name);
    node.path = join_relative(*prefix, node.name);
    std::replace(node.path.begin(), node.path.end(), '\\', '/');
    node.id = node.path;
    node.is_directory = is_real_dir(st);
    node.is_hidden = node.name.starts_with('.');
    if (include_metadata) {
      node.last_modified = modified_text(st);
      if (!node.is_directory) node.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (node.is_directory) {
      DirReader child(dir, raw_name);
      bool any = false;
      while (auto inner = child.next())
        if (listed(inner->name)) {
          any = true;
          break;
        }
      node.has_children = any;
    }
    nodes.push_back(std::move(node));
  }
  sort_nodes(nodes);
  return nodes;
}

}  // namespace vq_server::services::files
