#pragma once
// The kind of a trigger, as it travels in trigger configurations and rows.
#include <array>
#include <string_view>

namespace vq_trigger {

enum class TriggerKind { Schedule, FileWatch, Webhook, Event };

// Wire spellings in enumerator order, for the strict record reader.
constexpr std::array<std::string_view, 4> json_variants(TriggerKind) {
  return {"schedule", "file_watch", "webhook", "event"};
}

}  // namespace vq_trigger
