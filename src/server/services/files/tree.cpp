#include "server/services/files/tree.h"

#include <algorithm>

#include "infra/json/direct_writer.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/services/files/dir_reader.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;
using vq_infra::json::append_bool;
using vq_infra::json::append_quoted;
using vq_infra::json::append_u64;

namespace {

constexpr const char* kTreeTarget = "vq_server::services::files::tree";

std::uint64_t modified_millis(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
}

void append_lower(std::string& out, std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out += unicode_lower(name);
    return;
  }
  for (char c : name) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sorted order of `count` nodes: folders first, then names by their
// Unicode lower-case as UTF-8 bytes; stable. The lower-cased names are made
// once, into one buffer.
template <class IsDirectory, class NameOf>
std::vector<std::size_t> tree_order(std::size_t count, IsDirectory is_directory, NameOf name_of) {
  struct Item {
    std::size_t key_at, key_size, index;
    bool is_directory;
  };
  std::string keys;
  std::vector<Item> items(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = keys.size();
    append_lower(keys, name_of(i));
    items[i] = {at, keys.size() - at, i, is_directory(i)};
  }
  const auto key = [&](const Item& item) { return std::string_view(keys.data() + item.key_at, item.key_size); };
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return key(a) < key(b);
  });
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = items[i].index;
  return order;
}

// One entry of a folder of the full tree, as read before sorting.
struct TreeEntry {
  std::string raw;       // the name on disk
  std::string repaired;  // the name as text when `raw` is not UTF-8
  bool is_directory;
  std::uint64_t size;
  std::int64_t seconds;
  std::uint32_t nanoseconds;

  std::string_view name() const { return repaired.empty() ? std::string_view(raw) : std::string_view(repaired); }
};

std::vector<TreeEntry> read_tree_entries(DirReader& dir) {
  std::vector<TreeEntry> entries;
  while (auto entry = dir.next()) {
    if (is_tree_excluded(entry->name)) continue;
    struct stat st;
    if (!dir.stat_entry(entry->name, st)) continue;
    TreeEntry e{std::string(entry->name), {}, is_real_dir(st), static_cast<std::uint64_t>(st.st_size),
                st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    if (!vq_infra::text::is_valid_utf8(e.raw)) e.repaired = vq_infra::text::utf8_lossy(e.raw);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Writes the full tree depth first, each folder's entries in sorted order.
struct TreeWriter {
  std::string& out;
  const fs::path& root;
  std::string path;  // of the folder being written, relative to the root
  std::string id;
  std::uint64_t count = 0;

  // The entries of the open folder `dir` as JSON objects separated by
  // commas; answers whether there were any.
  bool level(DirReader& dir) {
    const std::vector<TreeEntry> entries = read_tree_entries(dir);
    const auto order = tree_order(
        entries.size(), [&](std::size_t i) { return entries[i].is_directory; },
        [&](std::size_t i) { return entries[i].name(); });
    const std::size_t prefix_size = path.size();
    for (std::size_t n = 0; n < order.size(); ++n) {
      const TreeEntry& e = entries[order[n]];
      if (n > 0) out += ',';
      path.resize(prefix_size);
      if (prefix_size > 0) path += '/';
      append_slashed(path, e.name());
      ++count;
      write_node(dir, e);
    }
    path.resize(prefix_size);
    return !order.empty();
  }

  void write_node(DirReader& dir, const TreeEntry& e) {
    id = path;
    id += '_';
    append_u64(id, modified_millis(e.seconds, e.nanoseconds));
    out += "{\"id\":";
    append_quoted(out, id);
    out += ",\"name\":";
    append_quoted(out, e.name());
    out += e.is_directory ? ",\"type\":\"directory\",\"path\":" : ",\"type\":\"file\",\"path\":";
    append_quoted(out, path);
    if (!e.is_directory) {
      out += ",\"size\":";
      append_u64(out, e.size);
    } else {
      write_children(dir, e.raw);
    }
    out += ",\"isHidden\":";
    append_bool(out, e.name().starts_with('.'));
    out += ",\"lastModified\":\"";
    append_rfc3339_utc(out, e.seconds, e.nanoseconds);
    out += "\"}";
  }

  // "children" only for a folder that opens and lists something.
  void write_children(DirReader& dir, const std::string& raw) {
    DirReader child(dir, raw);
    if (!child.is_open()) {
      VQ_WARN(kTreeTarget, "Cannot read directory {}: {}", (root / path).string(), os_error_text(child.error()));
      return;
    }
    const std::size_t mark = out.size();
    out += ",\"children\":[";
    if (level(child)) {
      out += ']';
    } else {
      out.resize(mark);
    }
  }
};

}  // namespace

bool is_tree_excluded(std::string_view name) { return name == ".git" || name == ".coding-agent"; }

void LazyNodes::add(std::string_view path, std::string_view name, bool is_directory,
                    const std::optional<Metadata>& metadata, std::optional<bool> has_children) {
  Row row{text_.size(), path.size(), text_.size() + path.size(), name.size(), is_directory, metadata, has_children};
  text_ += path;
  text_ += name;
  rows_.push_back(row);
}

void LazyNodes::append(const LazyNodes& other) {
  const std::size_t shift = text_.size();
  text_ += other.text_;
  for (Row row : other.rows_) {
    row.path_at += shift;
    row.name_at += shift;
    rows_.push_back(row);
  }
}

void LazyNodes::reserve(std::size_t nodes, std::size_t text_bytes) {
  rows_.reserve(nodes);
  text_.reserve(text_bytes);
}

void LazyNodes::sort() {
  const auto order = tree_order(
      rows_.size(), [&](std::size_t i) { return rows_[i].is_directory; }, [&](std::size_t i) { return name(i); });
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  for (std::size_t i : order) sorted.push_back(rows_[i]);
  rows_ = std::move(sorted);
}

void LazyNodes::append_json(std::string& out) const {
  out.reserve(out.size() + 2 * text_.size() + rows_.size() * 96);
  std::string quoted_path;
  out += '[';
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (i > 0) out += ',';
    quoted_path.clear();
    append_quoted(quoted_path, path(i));
    out += "{\"id\":";
    out += quoted_path;
    out += ",\"name\":";
    append_quoted(out, name(i));
    out += row.is_directory ? ",\"type\":\"directory\",\"path\":" : ",\"type\":\"file\",\"path\":";
    out += quoted_path;
    out += ",\"isHidden\":";
    append_bool(out, name(i).starts_with('.'));
    if (row.metadata) {
      out += ",\"lastModified\":\"";
      append_rfc3339_utc(out, row.metadata->seconds, row.metadata->nanoseconds);
      out += '"';
      if (row.metadata->size) {
        out += ",\"size\":";
        append_u64(out, *row.metadata->size);
      }
    }
    if (row.has_children) {
      out += ",\"hasChildren\":";
      append_bool(out, *row.has_children);
    }
    out += '}';
  }
  out += ']';
}

std::uint64_t append_file_tree_json(std::string& out, const fs::path& root, std::string_view relative) {
  const fs::path folder = relative.empty() ? root : root / fs::path(std::string(relative));
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    out += "[]";
    return 0;
  }
  DirReader dir(folder.string());
  const auto prefix = relative_text(folder, root);
  if (!dir.is_open() || !prefix) {
    if (!dir.is_open())
      VQ_WARN(kTreeTarget, "Cannot read directory {}: {}", folder.string(), os_error_text(dir.error()));
    out += "[]";
    return 0;
  }
  TreeWriter writer{out, root, {}, {}};
  append_slashed(writer.path, *prefix);
  out += '[';
  writer.level(dir);
  out += ']';
  return writer.count;
}

std::expected<LazyNodes, FileError> list_lazy_level(const fs::path& project_dir, const fs::path& folder,
                                                    bool include_hidden, bool include_metadata) {
  DirReader dir(folder.string());
  if (!dir.is_open()) return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(dir.error())});
  const auto prefix = relative_text(folder, project_dir);
  auto listed = [&](std::string_view name) {
    return !is_tree_excluded(name) && (include_hidden || !name.starts_with('.'));
  };
  LazyNodes nodes;
  std::string path;
  while (auto entry = dir.next()) {
    if (!listed(entry->name) || !prefix) continue;
    const std::string raw(entry->name);
    struct stat st;
    if (!dir.stat_entry(raw, st)) continue;
    const std::string name = vq_infra::text::utf8_lossy(raw);
    path.clear();
    append_slashed(path, *prefix);
    if (!prefix->empty()) path += '/';
    append_slashed(path, name);
    const bool is_directory = is_real_dir(st);
    std::optional<LazyNodes::Metadata> metadata;
    if (include_metadata) {
      metadata = LazyNodes::Metadata{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec), {}};
      if (!is_directory) metadata->size = static_cast<std::uint64_t>(st.st_size);
    }
    std::optional<bool> has_children;
    if (is_directory) {
      DirReader child(dir, raw);
      bool any = false;
      while (auto inner = child.next())
        if (listed(inner->name)) {
          any = true;
          break;
        }
      has_children = any;
    }
    nodes.add(path, name, is_directory, metadata, has_children);
  }
  nodes.sort();
  return nodes;
}

}  // namespace vq_server::services::files
