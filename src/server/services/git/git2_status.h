#pragma once
// The working-tree status of the library back end: what libgit2's status list
// gives with untracked files (folders collapsed) and without ignored ones,
// computed so that large repositories stay fast:
//  - the parsed index is kept between calls and read again only when the
//    file changed;
//  - the HEAD-to-index comparison is skipped when the index's cached tree id
//    (kept up to date by git) is HEAD's tree;
//  - the working-tree scan, mostly lstat calls, is split by top-level entry
//    over several threads and the parts merged back into libgit2's order.
// The entries are exactly those of one plain git_status_list_new call.
#include <git2.h>

#include <cstddef>
#include <string>
#include <vector>

#include "server/services/git/git2_support.h"

namespace vq_server::services::git::git2 {

// One status entry: the path libgit2 reports it under and its status flags.
struct StatusItem {
  std::string path;
  unsigned flags = 0;

  bool operator==(const StatusItem&) const = default;
};

// How the working-tree scan may be split.
struct ScanSplit {
  unsigned threads = 1;        // 1: never split
  std::size_t min_entries = 0;  // split only indexes with at least this many entries
};

// One thread per processor this process may run on, for indexes big enough
// that the threads pay for themselves.
ScanSplit default_scan_split();

Result<std::vector<StatusItem>> collect_status(git_repository* repo, const ScanSplit& split);

}  // namespace vq_server::services::git::git2
