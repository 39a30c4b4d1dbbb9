#pragma once
// The order tree nodes are answered in: folders first, then names compared
// after Unicode lower-casing as UTF-8 bytes; stable, so names equal after
// lower-casing keep the listing order.
//
// Nodes are grouped by key as they are added, so a listing read a piece at a
// time while its program runs has only the distinct keys left to sort at
// the end. Listings repeat names (index.ts, package.json...): there are far
// fewer distinct keys than nodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/platform/huge_pages.h"

namespace vq_server::services::files {

class SortKeys {
 public:
  SortKeys() = default;
  // Makes room for `count` nodes whose names take `name_bytes` in all.
  SortKeys(std::size_t count, std::size_t name_bytes);
  // The next node in listing order.
  void add(bool is_directory, std::string_view name);
  // The nodes of `other` after these.
  void append(const SortKeys& other);
  std::size_t size() const { return of_node_.size(); }
  // Listing positions in answer order.
  std::vector<std::size_t> order() const;

 private:
  std::string_view key(std::uint32_t group) const;
  std::uint32_t group_of(std::string_view key);
  void grow_slots();

  std::string text_;                  // each distinct key: a byte that puts folders first, the lower-cased name
  std::vector<std::size_t> ends_;     // of each distinct key in text_
  // the distinct key of each node; as large as a listing: see HugePageAllocator
  std::vector<std::uint32_t, vq_infra::platform::HugePageAllocator<std::uint32_t>> of_node_;
  std::vector<std::uint32_t> slots_;  // open addressing over the distinct keys: index + 1, 0 when free
  std::string scratch_;
};

}  // namespace vq_server::services::files
