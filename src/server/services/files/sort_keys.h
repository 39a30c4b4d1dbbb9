#pragma once
// The order tree nodes are answered in: folders first, then names compared
// after Unicode lower-casing as UTF-8 bytes; stable, so names equal after
// lower-casing keep the listing order.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vq_server::services::files {

class SortKeys {
 public:
  // `count` nodes whose names take `name_bytes` in all (room is made for them once).
  SortKeys(std::size_t count, std::size_t name_bytes);
  // The next node in listing order.
  void add(bool is_directory, std::string_view name);
  // Listing positions in answer order.
  std::vector<std::size_t> order() const;

 private:
  std::string_view key(std::size_t i) const;
  std::string text_;  // per node: a byte that puts folders first, then the lower-cased name
  std::vector<std::size_t> ends_;
};

}  // namespace vq_server::services::files
