#pragma once
// The project file tree: the full tree with every folder expanded, one level
// of the lazy tree, the node lists both answer with, and their sort order.
//
// A large project has a hundred thousand nodes or more, so the answers are
// written straight into one JSON string in record order rather than built as
// JSON values first, and a node list keeps every name and path in one buffer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/platform/huge_pages.h"
#include "server/services/files/common.h"
#include "server/services/files/sort_keys.h"

namespace vq_server::services::files {

// The nodes of the lazy tree and of the flat file list. A node's id is its
// path; it is hidden when its name starts with ".".
class LazyNodes {
 public:
  struct Metadata {
    std::int64_t seconds = 0;  // modification time
    std::uint32_t nanoseconds = 0;
    std::optional<std::uint64_t> size;
  };

  // Adopts `text`, the raw output of a listing program, so that nodes can
  // take their path and name from ranges of it without a copy.
  LazyNodes() = default;
  explicit LazyNodes(std::string text);

  std::string_view text() const { return text_; }
  // A node whose path and name are ranges of text().
  void add_range(std::size_t path_at, std::size_t path_size, std::size_t name_at, std::size_t name_size,
                 bool is_directory, const std::optional<Metadata>& metadata, std::optional<bool> has_children);
  void add(std::string_view path, std::string_view name, bool is_directory, const std::optional<Metadata>& metadata,
           std::optional<bool> has_children);
  // Appends the nodes of `other` after these.
  void append(const LazyNodes& other);
  void reserve(std::size_t nodes, std::size_t text_bytes);

  std::size_t size() const { return order_.size(); }
  std::string_view name(std::size_t i) const { return range(row(i).name_at, row(i).name_size); }
  std::string_view path(std::size_t i) const { return range(row(i).path_at, row(i).path_size); }

  // Folders first, then names compared after Unicode lower-casing as UTF-8
  // bytes; stable, so names equal after lower-casing keep the listing order.
  void sort();

  // A JSON array, one object per node: id, name, type, path, isHidden,
  // lastModified?, size?, hasChildren?
  void append_json(std::string& out) const;

 private:
  // Kept small: a listing of a large project holds a row per file.
  struct Row {
    std::uint32_t path_at, path_size, name_at, name_size;  // in text_
    std::int64_t seconds;
    std::uint64_t size;
    std::uint32_t nanoseconds;
    std::uint8_t flags;
  };
  enum Flag : std::uint8_t {
    kDirectory = 1,
    kMetadata = 2,
    kSize = 4,
    kHasChildrenKnown = 8,
    kHasChildren = 16,
  };
  std::string_view range(std::size_t at, std::size_t size) const { return {text_.data() + at, size}; }
  // The node in place `i` of the answer order.
  const Row& row(std::size_t i) const { return rows_[order_[i]]; }
  // Writes node `i` at `out`, which has room for it; answers the end.
  char* write_node(char* out, std::size_t i, std::string& scratch) const;
  std::size_t plain_size() const;
  void append_rows(std::string& out, std::size_t begin, std::size_t end) const;

  // A large listing's buffers are filled end to end as it is read: see HugePageAllocator.
  template <class T>
  using Buffer = std::vector<T, vq_infra::platform::HugePageAllocator<T>>;
  std::basic_string<char, std::char_traits<char>, vq_infra::platform::HugePageAllocator<char>> text_;
  Buffer<Row> rows_;  // in listing order
  // Each row's place in the answer order, kept up as rows come: a listing
  // read while its program runs is sorted almost at once when it ends.
  SortKeys keys_;
  // Sorting rearranges this rather than the rows: moving rows one by one
  // across a large table costs a cache miss apiece.
  Buffer<std::uint32_t> order_;
};

// The whole tree below `root` joined with `relative` (the root itself when
// empty), appended to `out` as a JSON array, one object per node: id (path,
// "_", modification time in whole milliseconds), name, type, path, size
// (files), children (folders with listed entries), isHidden, lastModified.
// Never fails: a folder that cannot be read counts as empty. Answers the
// number of nodes at every depth.
std::uint64_t append_file_tree_json(std::string& out, const std::filesystem::path& root, std::string_view relative);

// One level of `folder`, paths relative to `project_dir`; 500 "Failed to read
// directory: {}" when the folder cannot be opened.
std::expected<LazyNodes, FileError> list_lazy_level(const std::filesystem::path& project_dir,
                                                    const std::filesystem::path& folder, bool include_hidden,
                                                    bool include_metadata);

// The two names no tree operation lists.
bool is_tree_excluded(std::string_view name);

}  // namespace vq_server::services::files
