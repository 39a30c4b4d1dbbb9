/*
 * Two listings of the project tree. append_file_tree_json walks the whole tree depth first with
 * TreeWriter, which reads each folder's entries, orders them through SortKeys and writes JSON text
 * directly, opening each subfolder through its parent's DirReader. list_lazy_level reads one
 * folder into a LazyNodes, which keeps every path and name in one text buffer with fixed-size
 * rows; sort() fills order_ with the answer order, and append_json writes the rows in that order
 * in batches, each with room for its worst-case escaping. Both skip the names is_tree_excluded
 * names.
 */
#include "server/services/files/tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "infra/json/direct_writer.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/services/files/dir_reader.h"
#include "server/services/files/sort_keys.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;
using vq_infra::json::append_bool;
using vq_infra::json::append_quoted;
using vq_infra::json::append_u64;

namespace {

constexpr const char* kTreeTarget = "vq_server::services::files::tree";

std::uint64_t modified_millis(std::int64_t seconds, std::uint32_t nanoseconds) {
  // A time before 1970 answers 0 rather than wrapping in the cast; 5 s and 250000000 ns give 5250.
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
}

// The answer order of `count` nodes; see SortKeys.
template <class IsDirectory, class NameOf>
std::vector<std::size_t> tree_order(std::size_t count, IsDirectory is_directory, NameOf name_of) {
  std::size_t name_bytes = 0;
  // Summed first so SortKeys can reserve its text in one step.
  for (std::size_t i = 0; i < count; ++i) name_bytes += name_of(i).size();
  SortKeys keys(count, name_bytes);
  for (std::size_t i = 0; i < count; ++i) keys.add(is_directory(i), name_of(i));
  return keys.order();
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
    // Excluded names are never stat'ed, and an entry whose stat fails is dropped without a
    // warning.
    if (is_tree_excluded(entry->name)) continue;
    struct stat st;
    if (!dir.stat_entry(entry->name, st)) continue;
    TreeEntry e{std::string(entry->name), {}, is_real_dir(st), static_cast<std::uint64_t>(st.st_size),
                st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    // raw stays the name used to open the folder on disk; repaired is only what the answer shows.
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
    // The whole folder is read before anything is written, since the order needs every entry.
    const std::vector<TreeEntry> entries = read_tree_entries(dir);
    const auto order = tree_order(
        entries.size(), [&](std::size_t i) { return entries[i].is_directory; },
        [&](std::size_t i) { return entries[i].name(); });
    // path is shared by every depth: resizing back to prefix_size after each entry and after the
    // level keeps a child's additions out of its siblings' paths.
    const std::size_t prefix_size = path.size();
    for (std::size_t n = 0; n < order.size(); ++n) {
      const TreeEntry& e = entries[order[n]];
      if (n > 0) out += ',';
      path.resize(prefix_size);
      // At the root the prefix is empty, so no leading slash: "src" and "main.cpp" give
      // "src/main.cpp".
      if (prefix_size > 0) path += '/';
      append_slashed(path, e.name());
      ++count;
      // For a folder this recurses through write_children into level, extending path further
      // before it is cut back.
      write_node(dir, e);
    }
    path.resize(prefix_size);
    return !order.empty();
  }

  void write_node(DirReader& dir, const TreeEntry& e) {
    // "src/a.ts" modified at 5250 ms gives "src/a.ts_5250"; id is written out before any recursion
    // reuses it.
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
      // The children array falls between path and isHidden in the object.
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
    // Opened through the parent's handle by the on-disk name, not the repaired one.
    DirReader child(dir, raw);
    if (!child.is_open()) {
      // A folder that cannot be opened keeps its node, just with no children key.
      VQ_WARN(kTreeTarget, "Cannot read directory {}: {}", (root / path).string(), os_error_text(child.error()));
      return;
    }
    // The mark lets a folder that lists nothing drop the key it began, so the key is left out
    // rather than written empty.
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

LazyNodes::LazyNodes(std::string text) : text_(text.begin(), text.end()) {}

void LazyNodes::add(std::string_view path, std::string_view name, bool is_directory,
                    const std::optional<Metadata>& metadata, std::optional<bool> has_children) {
  const std::size_t path_at = text_.size();
  text_ += path;
  // The name usually ends the path: path "src/a.ts" and name "a.ts" give name_at = path_at + 4, so
  // no bytes are added; otherwise the name is appended after the path.
  std::size_t name_at = text_.size() - name.size();  // the name ends the path, mostly: share it
  if (!path.ends_with(name)) {
    name_at = text_.size();
    text_ += name;
  }
  add_range(path_at, path.size(), name_at, name.size(), is_directory, metadata, has_children);
}

void LazyNodes::add_range(std::size_t path_at, std::size_t path_size, std::size_t name_at, std::size_t name_size,
                          bool is_directory, const std::optional<Metadata>& metadata,
                          std::optional<bool> has_children) {
  // Row offsets are 32-bit, so a text past that size throws length_error rather than storing
  // wrapped offsets.
  if (text_.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("listing too large");
  Row row{};
  row.path_at = static_cast<std::uint32_t>(path_at);
  row.path_size = static_cast<std::uint32_t>(path_size);
  row.name_at = static_cast<std::uint32_t>(name_at);
  row.name_size = static_cast<std::uint32_t>(name_size);
  row.flags = is_directory ? kDirectory : 0;
  if (metadata) {
    row.flags |= kMetadata;
    row.seconds = metadata->seconds;
    row.nanoseconds = metadata->nanoseconds;
    if (metadata->size) {
      row.flags |= kSize;
      row.size = *metadata->size;
    }
  }
  // Two bits: known and its value; with neither set, the JSON leaves hasChildren out.
  if (has_children) row.flags |= *has_children ? kHasChildrenKnown | kHasChildren : kHasChildrenKnown;
  // keys_ gets nodes in the same listing order as rows_, so its positions index rows_ directly.
  keys_.add(is_directory, range(name_at, name_size));
  // The identity order until sort() is called.
  order_.push_back(static_cast<std::uint32_t>(rows_.size()));
  rows_.push_back(row);
}

void LazyNodes::append(const LazyNodes& other) {
  if (text_.size() + other.text_.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("listing too large");
  // Rows of `other` point into its own text; shifting by this text's old size keeps them right
  // once the texts are joined, and order_ shifts by first_row.
  const auto shift = static_cast<std::uint32_t>(text_.size());
  const auto first_row = static_cast<std::uint32_t>(rows_.size());
  text_ += other.text_;
  for (Row row : other.rows_) {
    row.path_at += shift;
    row.name_at += shift;
    rows_.push_back(row);
  }
  for (std::uint32_t at : other.order_) order_.push_back(first_row + at);
  keys_.append(other.keys_);
}

void LazyNodes::reserve(std::size_t nodes, std::size_t text_bytes) {
  rows_.reserve(nodes);
  order_.reserve(nodes);
  text_.reserve(text_bytes);
}

void LazyNodes::sort() {
  // The keys are in listing order, so a sorted list sorts again the same.
  const auto order = keys_.order();
  // order_[i] becomes the listing index of the node answered in place i, across appended lists
  // too.
  for (std::size_t i = 0; i < order.size(); ++i) order_[i] = static_cast<std::uint32_t>(order[i]);
}

namespace {

// The most bytes a node's JSON takes besides its quoted texts: keys and
// punctuation (64), a time and a size (112), hasChildren (21).
std::size_t frame_bound(std::uint8_t flags, std::uint8_t metadata_flag, std::uint8_t children_flag) {
  // A node with metadata and known children bounds its frame at 64 + 112 + 21 = 197 bytes.
  return 64 + (flags & metadata_flag ? 112 : 0) + (flags & children_flag ? 21 : 0);
}

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A literal, copied with its size known at compile time.
template <std::size_t N>
char* put(char* out, const char (&literal)[N]) {
  // N - 1 leaves out the literal's closing NUL.
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

}  // namespace

char* LazyNodes::write_node(char* out, std::size_t i, std::string& scratch) const {
  using vq_infra::json::write_quoted;
  const Row& row = this->row(i);
  out = put(out, "{\"id\":");
  char* const quoted_path = out;
  out = write_quoted(out, path(i));
  // The path is quoted once and its quoted bytes copied again for "path", so id and path are the
  // same text.
  const std::string_view path_json(quoted_path, static_cast<std::size_t>(out - quoted_path));
  out = put(out, ",\"name\":");
  out = write_quoted(out, name(i));
  out = row.flags & kDirectory ? put(out, ",\"type\":\"directory\",\"path\":")
                                : put(out, ",\"type\":\"file\",\"path\":");
  out = put(out, path_json);
  out = name(i).starts_with('.') ? put(out, ",\"isHidden\":true") : put(out, ",\"isHidden\":false");
  if (row.flags & kMetadata) {
    // The time's length varies, so it is built in scratch, which is reused from node to node.
    scratch = ",\"lastModified\":\"";
    append_rfc3339_utc(scratch, row.seconds, row.nanoseconds);
    scratch += '"';
    if (row.flags & kSize) {
      scratch += ",\"size\":";
      append_u64(scratch, row.size);
    }
    out = put(out, scratch);
  }
  if (row.flags & kHasChildrenKnown)
    out = row.flags & kHasChildren ? put(out, ",\"hasChildren\":true") : put(out, ",\"hasChildren\":false");
  *out++ = '}';
  return out;
}

// The bytes of all nodes when no text needs an escape: the common case, and
// what is reserved up front. Reserving for the worst case instead (every
// byte escaped) would take several times the memory. Summed in listing
// order, which reads the rows one after another.
std::size_t LazyNodes::plain_size() const {
  std::size_t size = 0;
  for (const Row& r : rows_)
    size += 1 + 2 * (r.path_size + 2) + r.name_size + 2 + frame_bound(r.flags, kMetadata, kHasChildrenKnown);
  return size;
}

void LazyNodes::append_rows(std::string& out, std::size_t begin, std::size_t end) const {
  using vq_infra::json::quoted_size_bound;
  // Written a batch at a time, each with room for its worst case.
  constexpr std::size_t kBatch = 256;
  std::string scratch;
  for (std::size_t batch = begin; batch < end; batch += kBatch) {
    const std::size_t batch_end = std::min(end, batch + kBatch);
    std::size_t worst = 0;
    for (std::size_t i = batch; i < batch_end; ++i)
      worst += 1 + 2 * quoted_size_bound(row(i).path_size) + quoted_size_bound(row(i).name_size) +
               frame_bound(row(i).flags, kMetadata, kHasChildrenKnown);
    const std::size_t at = out.size();
    // The batch may take its worst case, but resize_and_overwrite keeps only the bytes written up
    // to p, so unused room stays as capacity.
    out.resize_and_overwrite(at + worst, [&](char* data, std::size_t) {
      char* p = data + at;
      for (std::size_t i = batch; i < batch_end; ++i) {
        // The global index decides the comma, so batches join into one array with none before the
        // first node.
        if (i > 0) *p++ = ',';
        p = write_node(p, i, scratch);
      }
      return static_cast<std::size_t>(p - data);
    });
  }
}

void LazyNodes::append_json(std::string& out) const {
  constexpr std::size_t kSlack = 1 << 20;  // room for the worst case of a batch
  // The plain size plus slack covers the usual output without regrowth; a batch needing more makes
  // resize_and_overwrite grow the string.
  out.reserve(out.size() + plain_size() + kSlack);
  // The advice covers only the reserved but unused room the nodes will fill.
  vq_infra::platform::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  out += '[';
  append_rows(out, 0, rows_.size());
  out += ']';
}

std::uint64_t append_file_tree_json(std::string& out, const fs::path& root, std::string_view relative) {
  const fs::path folder = relative.empty() ? root : root / fs::path(std::string(relative));
  std::error_code ec;
  // A missing folder answers "[]" and 0 without a warning.
  if (!fs::exists(folder, ec)) {
    out += "[]";
    return 0;
  }
  DirReader dir = DirReader::beneath(root, relative);
  const auto prefix = relative_text(folder, root);
  // Without a prefix the node paths cannot be made relative to the root, so the answer is "[]".
  if (!dir.is_open() || !prefix) {
    if (!dir.is_open())
      VQ_WARN(kTreeTarget, "Cannot read directory {}: {}", folder.string(), os_error_text(dir.error()));
    out += "[]";
    return 0;
  }
  TreeWriter writer{out, root, {}, {}};
  // Paths and ids start from the prefix, so they are relative to the root.
  append_slashed(writer.path, *prefix);
  out += '[';
  writer.level(dir);
  out += ']';
  return writer.count;
}

std::expected<LazyNodes, FileError> list_lazy_level(const fs::path& project_dir, const fs::path& folder,
                                                    bool include_hidden, bool include_metadata) {
  const auto prefix = relative_text(folder, project_dir);
  // When `folder` is not under project_dir, the folder's own path is used here and every entry is
  // skipped below, so an opened folder answers an empty list.
  DirReader dir = DirReader::beneath(project_dir, prefix ? std::string_view(*prefix) : std::string_view(folder.native()));
  if (!dir.is_open()) return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(dir.error())});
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
    // Every name is passed through utf8_lossy here, unlike the full tree, which repairs only names
    // that are not UTF-8.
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
      // Stops at the first listed entry; hidden entries count only when include_hidden is set.
      while (auto inner = child.next())
        if (listed(inner->name)) {
          any = true;
          break;
        }
      has_children = any;
    }
    nodes.add(path, name, is_directory, metadata, has_children);
  }
  // Sorted before returning, so callers get the answer order.
  nodes.sort();
  return nodes;
}

}  // namespace vq_server::services::files
