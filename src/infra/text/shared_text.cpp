#include "infra/text/shared_text.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vq_infra::text {
namespace {

// Texts still held somewhere, by hash. Entries whose text nobody holds any
// more are swept when the table has doubled since the last sweep.
struct SharedTexts {
  std::mutex mutex;
  std::unordered_multimap<std::uint64_t, std::weak_ptr<const std::string>> texts;  // guarded by mutex
  std::size_t sweep_at = 64;                                                      // guarded by mutex
};

SharedTexts& shared_texts() {
  static SharedTexts table;
  return table;
}

}  // namespace

std::shared_ptr<const std::string> shared_text(std::string text) {
  const std::uint64_t hash = XXH3_64bits(text.data(), text.size());
  auto& table = shared_texts();
  std::lock_guard lock(table.mutex);
  auto [first, last] = table.texts.equal_range(hash);
  for (auto it = first; it != last; ++it)
    if (auto held = it->second.lock(); held && *held == text) return held;
  if (table.texts.size() >= table.sweep_at) {
    std::erase_if(table.texts, [](const auto& entry) { return entry.second.expired(); });
    table.sweep_at = std::max<std::size_t>(64, 2 * table.texts.size());
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  table.texts.emplace(hash, shared);
  return shared;
}

}  // namespace vq_infra::text
