#include "server/services/files/sort_keys.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "server/services/files/common.h"

namespace vq_server::services::files {
namespace {

constexpr char kDirectoryMark = '\x01';  // below kFileMark, so folders come first
constexpr char kFileMark = '\x02';

// The first eight bytes of `key` as a number that orders as the bytes do
// (shorter keys padded with zero bytes, which no key holds).
std::uint64_t key_head(std::string_view key) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return head;
}

// Nodes of one key share a group; listings repeat names (index.ts,
// package.json...), so only the distinct keys are sorted as text.
struct Groups {
  std::vector<std::uint32_t> of_node;  // group of each node
  std::vector<std::uint32_t> first;    // a node of each group, for its key
};

template <class KeyOf>
Groups group_keys(std::size_t count, KeyOf key_of) {
  Groups groups;
  groups.of_node.resize(count);
  std::size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  std::vector<std::uint32_t> slots(capacity, 0);  // group + 1, 0 when free
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = key_of(i);
    std::size_t at = hash(key) & (capacity - 1);
    while (slots[at] != 0 && key_of(groups.first[slots[at] - 1]) != key) at = (at + 1) & (capacity - 1);
    if (slots[at] == 0) {
      groups.first.push_back(static_cast<std::uint32_t>(i));
      slots[at] = static_cast<std::uint32_t>(groups.first.size());
    }
    groups.of_node[i] = slots[at] - 1;
  }
  return groups;
}

}  // namespace

SortKeys::SortKeys(std::size_t count, std::size_t name_bytes) {
  ends_.reserve(count);
  text_.reserve(count + name_bytes);
}

void SortKeys::add(bool is_directory, std::string_view name) {
  text_ += is_directory ? kDirectoryMark : kFileMark;
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    const std::size_t at = text_.size();
    text_ += name;
    for (auto it = text_.begin() + static_cast<std::ptrdiff_t>(at); it != text_.end(); ++it)
      if (static_cast<unsigned char>(*it - 'A') < 26) *it = static_cast<char>(*it + ('a' - 'A'));
  } else {
    text_ += unicode_lower(name);
  }
  ends_.push_back(text_.size());
}

std::string_view SortKeys::key(std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  return {text_.data() + start, ends_[i] - start};
}

std::vector<std::size_t> SortKeys::order() const {
  const std::size_t count = ends_.size();
  const Groups groups = group_keys(count, [&](std::size_t i) { return key(i); });
  // The distinct keys in order; being distinct, they need no tie-break.
  struct Distinct {
    std::uint64_t head;
    std::string_view rest;
    std::uint32_t group;
  };
  std::vector<Distinct> distinct;
  distinct.reserve(groups.first.size());
  for (std::size_t g = 0; g < groups.first.size(); ++g) {
    const std::string_view k = key(groups.first[g]);
    distinct.push_back({key_head(k), k.substr(std::min<std::size_t>(k.size(), 8)), static_cast<std::uint32_t>(g)});
  }
  std::sort(distinct.begin(), distinct.end(), [](const Distinct& a, const Distinct& b) {
    return a.head != b.head ? a.head < b.head : a.rest < b.rest;
  });
  // A counting sort of the nodes by the rank of their key keeps listing order within a key.
  std::vector<std::uint32_t> start(groups.first.size() + 1, 0);
  std::vector<std::uint32_t> rank(groups.first.size());
  for (std::size_t r = 0; r < distinct.size(); ++r) rank[distinct[r].group] = static_cast<std::uint32_t>(r);
  for (std::size_t i = 0; i < count; ++i) ++start[rank[groups.of_node[i]] + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[start[rank[groups.of_node[i]]]++] = i;
  return order;
}

}  // namespace vq_server::services::files
