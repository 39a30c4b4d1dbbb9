/*
 * Each added node becomes a key (a folder or file mark byte, then the lower-cased name), and
 * group_of stores it once in text_ through an open-addressing table, so of_node_ holds only a
 * small group index per node. order() sorts just the distinct keys, then spreads the nodes over
 * their sorted ranks with a counting sort that keeps listing order within a key. append re-finds
 * another set's keys in this one, so two sets built apart can be joined before sorting.
 */
#include "server/services/files/sort_keys.h"

#include <algorithm>
#include <functional>

#include "server/services/files/common.h"

namespace vq_server::services::files {
namespace {

// The mark is a key's first byte, so it alone decides folder against file before any name byte is
// compared.
constexpr char kDirectoryMark = '\x01';  // below kFileMark, so folders come first
constexpr char kFileMark = '\x02';

// The first eight bytes of `key` as a number that orders as the bytes do
// (shorter keys padded with zero bytes, which no key holds).
std::uint64_t key_head(std::string_view key) {
  std::uint64_t head = 0;
  // Big-endian packing: "\x02a" gives 0x0261000000000000 and "\x02ab" gives 0x0261620000000000, so
  // the shorter key orders first, as its bytes do.
  for (std::size_t i = 0; i < 8; ++i) head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return head;
}

}  // namespace

SortKeys::SortKeys(std::size_t count, std::size_t name_bytes) {
  of_node_.reserve(count);
  // One mark byte per node plus all name bytes bounds the text, since equal keys share it; the
  // reservation is capped at 1 MiB.
  text_.reserve(std::min(count + name_bytes, std::size_t{1} << 20));
}

void SortKeys::add(bool is_directory, std::string_view name) {
  scratch_.clear();
  scratch_ += is_directory ? kDirectoryMark : kFileMark;
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    scratch_ += name;
    // Starts after the mark; the unsigned subtraction wraps every byte outside 'A'..'Z' to 26 or
    // more, so only capitals change.
    for (auto it = scratch_.begin() + 1; it != scratch_.end(); ++it)
      if (static_cast<unsigned char>(*it - 'A') < 26) *it = static_cast<char>(*it + ('a' - 'A'));
  } else {
    scratch_ += unicode_lower(name);
  }
  // Nodes with equal keys share one group index.
  of_node_.push_back(group_of(scratch_));
}

void SortKeys::append(const SortKeys& other) {
  std::vector<std::uint32_t> mapped(other.ends_.size());
  // Each group of `other` gets the index its key has here, new or existing; its nodes then follow
  // these in their own order.
  for (std::uint32_t g = 0; g < mapped.size(); ++g) mapped[g] = group_of(other.key(g));
  for (const std::uint32_t g : other.of_node_) of_node_.push_back(mapped[g]);
}

std::string_view SortKeys::key(std::uint32_t group) const {
  // ends_ holds end offsets: keys "\x02a" and "\x01b" give ends {2, 4}, so group 1 spans bytes 2
  // to 4.
  const std::size_t start = group == 0 ? 0 : ends_[group - 1];
  return {text_.data() + start, ends_[group] - start};
}

std::uint32_t SortKeys::group_of(std::string_view key) {
  // Keeps the table at most half full, so probing always ends at a free slot; the first call grows
  // it from empty to 16.
  if (2 * (ends_.size() + 1) > slots_.size()) grow_slots();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>()(key) & mask;
  // Linear probing; a slot holds group + 1, so 0 marks it free.
  while (slots_[at] != 0) {
    if (this->key(slots_[at] - 1) == key) return slots_[at] - 1;
    at = (at + 1) & mask;
  }
  text_ += key;
  ends_.push_back(text_.size());
  slots_[at] = static_cast<std::uint32_t>(ends_.size());
  return slots_[at] - 1;
}

void SortKeys::grow_slots() {
  // Doubling keeps the size a power of two, so masking the hash picks a slot; every group is
  // inserted again.
  slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t g = 0; g < ends_.size(); ++g) {
    std::size_t at = std::hash<std::string_view>()(key(g)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = g + 1;
  }
}

std::vector<std::size_t> SortKeys::order() const {
  // The distinct keys in order; being distinct, they need no tie-break.
  struct Distinct {
    std::uint64_t head;
    std::string_view rest;
    std::uint32_t group;
  };
  std::vector<Distinct> distinct;
  distinct.reserve(ends_.size());
  for (std::uint32_t g = 0; g < ends_.size(); ++g) {
    const std::string_view k = key(g);
    // Most comparisons end on the integer head; the rest of the bytes are compared only when the
    // first eight match.
    distinct.push_back({key_head(k), k.substr(std::min<std::size_t>(k.size(), 8)), g});
  }
  std::sort(distinct.begin(), distinct.end(), [](const Distinct& a, const Distinct& b) {
    return a.head != b.head ? a.head < b.head : a.rest < b.rest;
  });
  // A counting sort of the nodes by the rank of their key keeps listing order within a key.
  std::vector<std::uint32_t> start(ends_.size() + 1, 0);
  std::vector<std::uint32_t> rank(ends_.size());
  for (std::size_t r = 0; r < distinct.size(); ++r) rank[distinct[r].group] = static_cast<std::uint32_t>(r);
  // start[r + 1] counts the nodes of rank r; the prefix sums turn counts into first positions.
  // Ranks {1, 0, 1} give counts {0, 1, 2}, sums {0, 1, 3}, and order {1, 0, 2}.
  for (const std::uint32_t g : of_node_) ++start[rank[g] + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<std::size_t> order(of_node_.size());
  for (std::size_t i = 0; i < of_node_.size(); ++i) order[start[rank[of_node_[i]]]++] = i;
  return order;
}

}  // namespace vq_server::services::files
