#include "server/services/git/git2_status.h"

#include <dirent.h>
#include <git2/sys/repository.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vq_server::services::git::git2 {
namespace {

using Odb = Handle<git_odb, git_odb_free>;

constexpr unsigned kMaxScanThreads = 8;
// Below this many index entries a status takes a few milliseconds and the
// extra repositories and threads would cost about what they save.
constexpr std::size_t kMinEntriesToSplit = 2048;
constexpr std::size_t kCachedIndexes = 4;

// --- the parsed index, kept between calls ------------------------------------

// Parsing the index of a large repository costs more than the rest of a
// status. A kept index is only used after git_index_read found its file
// unchanged (same timestamp, size, inode and trailing checksum) or read it
// again. One caller at a time holds an index: take() removes it.
class IndexCache {
 public:
  Index take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(entries_, key, &Entry::first);
    if (found == entries_.end()) return {};
    Index index = std::move(found->second);
    entries_.erase(found);
    return index;
  }

  void put(std::string key, Index index) {
    std::list<Entry> dropped;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    auto same = std::ranges::find(entries_, key, &Entry::first);
    if (same != entries_.end()) dropped.splice(dropped.end(), entries_, same);
    entries_.emplace_front(std::move(key), std::move(index));
    if (entries_.size() > kCachedIndexes) dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }

 private:
  using Entry = std::pair<std::string, Index>;
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

// Never destroyed: a blocking-pool job may still return an index while the
// process exits.
IndexCache& index_cache() {
  static IndexCache& cache = *new IndexCache;
  return cache;
}

bool index_file_exists(git_index* index) {
  const char* path = git_index_path(index);
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0;
}

// The repository's index, set on `repo`: the kept one when it could be
// brought up to date, otherwise freshly opened. A vanished index file is not
// something git_index_read notices, so a kept index needs its file.
Result<Index> open_index(git_repository* repo, const std::string& key) {
  if (Index kept = index_cache().take(key)) {
    if (index_file_exists(kept.get()) && git_repository_set_index(repo, kept.get()) == 0 &&
        git_index_set_caps(kept.get(), GIT_INDEX_CAPABILITY_FROM_OWNER) == 0 &&
        git_index_read(kept.get(), 0) == 0)
      return kept;
    git_error_clear();
    git_repository_set_index(repo, nullptr);
  }
  git_index* raw = nullptr;
  VQ_GIT2_TRY(git_repository_index(&raw, repo));
  return Index(raw);
}

bool ignores_case(git_index* index) {
  return (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0;
}

// --- HEAD against the index ---------------------------------------------------

// Whether the index holds exactly HEAD's tree, told by the tree ids git keeps
// in the index: written out against an empty object database, the index gives
// its cached root tree id when that id is valid and fails otherwise, so
// nothing is read or written. A valid cached id equal to HEAD's tree means the
// HEAD-to-index comparison would find nothing.
bool index_is_head_tree(git_repository* repo, git_index* index) {
  // Writing a tree switches an ignore-case index to case-sensitive order and
  // back; such indexes take the plain comparison.
  if (ignores_case(index)) return false;
  git_reference* head_raw = nullptr;
  git_object* tree_raw = nullptr;
  git_odb* odb_raw = nullptr;
  const bool have_head = git_repository_head(&head_raw, repo) == 0 &&
                         git_reference_peel(&tree_raw, head_raw, GIT_OBJECT_TREE) == 0 &&
                         git_odb_new(&odb_raw) == 0;
  Reference head(head_raw);
  Object tree(tree_raw);
  Odb odb(odb_raw);
  if (!have_head) {
    git_error_clear();
    return false;
  }
  git_repository* empty_raw = nullptr;
  git_oid cached;
  const bool valid = git_repository_wrap_odb(&empty_raw, odb.get()) == 0 &&
                     git_index_write_tree_to(&cached, index, empty_raw) == 0;
  git_repository_free(empty_raw);
  git_error_clear();
  return valid && git_oid_equal(&cached, git_object_id(tree.get()));
}

// --- one status list ----------------------------------------------------------

std::string item_path(const git_status_entry* entry) {
  const git_diff_delta* delta = entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;
  const char* path = delta ? delta->old_file.path : nullptr;
  return path ? path : "";
}

Result<std::vector<StatusItem>> run_status(git_repository* repo, const git_status_options& options) {
  git_status_list* raw = nullptr;
  VQ_GIT2_TRY(git_status_list_new(&raw, repo, &options));
  StatusList list(raw);
  std::vector<StatusItem> items;
  const size_t count = git_status_list_entrycount(list.get());
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) break;
    items.push_back({item_path(entry), entry->status});
  }
  return items;
}

// --- the split scan -------------------------------------------------------------

// A name that libgit2's literal path matching takes exactly as written: its
// pathspec parser still reads "!" as negation, wildcards and escapes, and
// trims blanks.
bool literal_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || std::string_view("!*?[]\\#").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Every top-level name of the working tree and of the index with the number
// of index entries under it (plus one for the name itself); nothing when a
// name cannot serve as a literal pathspec or the folder cannot be read.
std::optional<std::map<std::string, std::size_t>> top_level_weights(git_repository* repo, git_index* index) {
  std::map<std::string, std::size_t> weights;
  const size_t count = git_index_entrycount(index);
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    std::string_view path = entry->path;
    ++weights[std::string(path.substr(0, path.find('/')))];
  }
  const char* workdir = git_repository_workdir(repo);
  DIR* dir = workdir ? ::opendir(workdir) : nullptr;
  if (dir == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++weights[std::string(name)];
  }
  ::closedir(dir);
  for (const auto& [name, weight] : weights)
    if (!literal_name(name)) return std::nullopt;
  return weights;
}

// The names shared out over at most `parts` groups of about equal weight,
// heaviest first to the lightest group.
std::vector<std::vector<std::string>> balance(const std::map<std::string, std::size_t>& weights,
                                              unsigned parts) {
  std::vector<std::pair<std::size_t, std::string>> heaviest;
  for (const auto& [name, weight] : weights) heaviest.emplace_back(weight, name);
  std::ranges::stable_sort(heaviest, std::greater{}, &std::pair<std::size_t, std::string>::first);
  std::vector<std::vector<std::string>> groups(std::min<std::size_t>(parts, heaviest.size()));
  std::vector<std::size_t> load(groups.size(), 0);
  for (auto& [weight, name] : heaviest) {
    const auto lightest = std::ranges::min_element(load) - load.begin();
    load[lightest] += weight;
    groups[lightest].push_back(std::move(name));
  }
  return groups;
}

// A second handle on the repository for one thread, sharing `index`.
Result<Repository> open_part(git_repository* repo, git_index* index) {
  git_repository* raw = nullptr;
  VQ_GIT2_TRY(git_repository_open_ext(&raw, git_repository_workdir(repo), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                      nullptr));
  Repository part(raw);
  if (std::string_view(git_repository_path(part.get())) != git_repository_path(repo) ||
      std::string_view(git_repository_workdir(part.get())) != git_repository_workdir(repo))
    return Fail(GitError("repository opened elsewhere"));
  VQ_GIT2_TRY(git_repository_set_index(part.get(), index));
  return part;
}

// The status computed in parts, one per group of top-level names, each on its
// own thread and repository handle, limited to its names by literal
// pathspecs. Entries of different top-level names never depend on each
// other, so the union of the parts, put back in libgit2's byte order, is the
// whole list. Nothing when the scan is not worth splitting or a part failed
// (the single scan then gives the answer, or the error).
std::optional<std::vector<StatusItem>> split_status(git_repository* repo, git_index* index,
                                                    const git_status_options& options,
                                                    const ScanSplit& split) {
  if (split.threads < 2 || git_index_entrycount(index) < split.min_entries || ignores_case(index))
    return std::nullopt;
  auto weights = top_level_weights(repo, index);
  if (!weights) return std::nullopt;
  const auto groups = balance(*weights, split.threads);
  if (groups.size() < 2) return std::nullopt;

  // Everything shared is set up here, before any thread starts: the parts'
  // index snapshots then only read the index (its entries are sorted now).
  git_index_get_byindex(index, 0);
  std::vector<Repository> parts;
  std::vector<std::vector<char*>> pathspecs;
  for (const auto& names : groups) {
    auto part = open_part(repo, index);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    auto& pathspec = pathspecs.emplace_back();
    for (const auto& name : names) pathspec.push_back(const_cast<char*>(name.c_str()));
  }

  std::vector<Result<std::vector<StatusItem>>> results(groups.size(), Fail(GitError("not run")));
  auto run_part = [&](std::size_t i) {
    git_status_options part_options = options;
    part_options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    part_options.pathspec = {pathspecs[i].data(), pathspecs[i].size()};
    results[i] = run_status(parts[i].get(), part_options);
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < groups.size(); ++i) {
      try {
        threads.emplace_back(run_part, i);
      } catch (const std::system_error&) {
        run_part(i);
      }
    }
    run_part(0);
  }

  std::vector<StatusItem> items;
  for (auto& result : results) {
    if (!result) {
      git_error_clear();
      return std::nullopt;
    }
    std::ranges::move(*result, std::back_inserter(items));
  }
  std::ranges::stable_sort(items, {}, &StatusItem::path);
  return items;
}

}  // namespace

ScanSplit default_scan_split() {
  unsigned cpus = 1;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  return {std::clamp(cpus, 1u, kMaxScanThreads), kMinEntriesToSplit};
}

Result<std::vector<StatusItem>> collect_status(git_repository* repo, const ScanSplit& split) {
  ensure_initialised();
  const std::string key = git_repository_path(repo);
  auto index = open_index(repo, key);
  if (!index) return Fail(index.error());

  git_status_options options;
  VQ_GIT2_TRY(git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION));
  // The index was just brought up to date.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_NO_REFRESH;
  if (index_is_head_tree(repo, index->get())) options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;

  auto items = split_status(repo, index->get(), options, split);
  Result<std::vector<StatusItem>> result = items ? std::move(*items) : run_status(repo, options);

  // Detached first: freeing `repo` later would clear the owner of an index
  // another call may be using by then.
  git_repository_set_index(repo, nullptr);
  if (result && index_file_exists(index->get())) index_cache().put(key, std::move(*index));
  return result;
}

}  // namespace vq_server::services::git::git2
