#pragma once
// A stored message held compactly, for the conversation cache.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "core/conversation/repository.h"

namespace vq_core::conversation {

// A message's text fields back to back in one buffer. The cache keeps a chat
// for minutes after its agent is gone; a message held as its dozen separate
// strings, made while a burst of other requests was running, leaves a dozen
// small blocks scattered over the heap, each keeping a page of it that the
// burst's other memory gave back. Unpacked into a fresh message when read.
class PackedMessage {
 public:
  // The text buffer comes from `memory`.
  PackedMessage(const ConversationMessage& message, std::pmr::memory_resource* memory);
  ConversationMessage unpack() const;

 private:
  enum Field : std::size_t {
    kMessageId, kChatId, kSessionId, kAppId, kMessageType, kRole, kContent, kDisplayContent, kRawContent, kFieldCount
  };
  std::string_view field(Field f) const;

  std::pmr::string text_;
  std::array<std::size_t, kFieldCount> ends_{};  // where each field ends in text_
  std::optional<std::int64_t> sequence_number_;
  std::optional<tools::Timestamp> timestamp_;
  std::optional<nlohmann::ordered_json> metadata_;  // rare: only rows read back with metadata
  bool has_display_content_ = false;
  bool has_raw_content_ = false;
  bool is_discarded_ = false;
};

}  // namespace vq_core::conversation
