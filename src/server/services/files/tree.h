#pragma once
// The project file tree: the full tree with every folder expanded, one level
// of the lazy tree, the node records both answer with, and their sort order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/json/json.h"
#include "server/services/files/common.h"

namespace vq_server::services::files {

// One node of the full tree.
struct FileTreeNode {
  std::string id;  // path, "_", modification time in whole milliseconds
  std::string name;
  bool is_directory = false;
  std::string path;  // relative to the project folder, "/" separators
  std::optional<std::uint64_t> size;  // files only
  std::optional<std::vector<FileTreeNode>> children;  // folders with listed entries only
  bool is_hidden = false;
  std::string last_modified;

  // A JSON array, one object per node: id, name, type, path, size?, children?, isHidden, lastModified.
  static vq_infra::json::Json to_value(const std::vector<FileTreeNode>& nodes);
};

// One node of the lazy tree and of the flat file list.
struct LazyFileTreeNode {
  std::string id;
  std::string name;
  bool is_directory = false;
  std::string path;
  bool is_hidden = false;
  std::optional<std::string> last_modified;
  std::optional<std::uint64_t> size;
  std::optional<bool> has_children;

  // id, name, type, path, isHidden, lastModified?, size?, hasChildren?
  vq_infra::json::Json to_json() const;
  static vq_infra::json::Json to_array(const std::vector<LazyFileTreeNode>& nodes);
};

// Folders first, then names compared after Unicode lower-casing as UTF-8
// bytes; stable, so names equal after lower-casing keep the listing order.
void sort_tree_nodes(std::vector<FileTreeNode>& nodes);
void sort_tree_nodes(std::vector<LazyFileTreeNode>& nodes);

struct FileTree {
  std::vector<FileTreeNode> nodes;
  std::uint64_t count = 0;  // nodes at every depth
};

// The whole tree below `root` joined with `relative` (the root itself when
// empty). Never fails: a folder that cannot be read counts as empty.
FileTree build_file_tree(const std::filesystem::path& root, std::string_view relative);

// One level of `folder`, paths relative to `project_dir`; 500 "Failed to read
// directory: {}" when the folder cannot be opened.
std::expected<std::vector<LazyFileTreeNode>, FileError> list_lazy_level(const std::filesystem::path& project_dir,
                                                                        const std::filesystem::path& folder,
                                                                        bool include_hidden, bool include_metadata);

// The two names no tree operation lists.
bool is_tree_excluded(std::string_view name);

}  // namespace vq_server::services::files
