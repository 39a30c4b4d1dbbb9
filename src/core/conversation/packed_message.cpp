/*
 * Packs a message's nine text fields into one buffer drawn from the given memory resource, and
 * rebuilds a ConversationMessage from it. The constructor appends the fields in Field order and
 * records where each one ends. field() slices between the previous end and its own, and unpack()
 * copies each slice back into a new string. Presence flags keep an absent display or raw content
 * apart from an empty one, because both pack to zero bytes.
 */
#include "core/conversation/packed_message.h"

namespace vq_core::conversation {

PackedMessage::PackedMessage(const ConversationMessage& message, std::pmr::memory_resource* memory)
    : text_(memory),
      sequence_number_(message.sequence_number),
      timestamp_(message.timestamp),
      metadata_(message.metadata),
      has_display_content_(message.display_content.has_value()),
      has_raw_content_(message.raw_content.has_value()),
      is_discarded_(message.is_discarded) {
  // Views of the optional texts themselves: value_or("") would give a
  // temporary copy, gone before the views are read.
  const auto text_of = [](const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
  };
  // The order here must match the Field enum, because ends_[i] is read back as the end of field i.
  const std::array<std::string_view, kFieldCount> fields = {
      message.message_id, message.chat_id, message.session_id, message.app_id, message.message_type, message.role,
      message.content, text_of(message.display_content), text_of(message.raw_content)};
  std::size_t size = 0;
  for (auto f : fields) size += f.size();
  // Reserving the summed size first makes the appends below fill a single allocation.
  text_.reserve(size);
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    text_.append(fields[i]);
    ends_[i] = text_.size();
  }
}

std::string_view PackedMessage::field(Field f) const {
  // The first field starts at 0. Every later one starts where the previous one ended, so "ab" then
  // "" then "c" gives ends 2, 2, 3.
  const std::size_t begin = f == 0 ? 0 : ends_[f - 1];
  return std::string_view(text_).substr(begin, ends_[f] - begin);
}

ConversationMessage PackedMessage::unpack() const {
  ConversationMessage message;
  message.sequence_number = sequence_number_;
  message.message_id = field(kMessageId);
  message.chat_id = field(kChatId);
  message.session_id = field(kSessionId);
  message.app_id = field(kAppId);
  message.message_type = field(kMessageType);
  message.role = field(kRole);
  message.content = field(kContent);
  if (has_display_content_) message.display_content = std::string(field(kDisplayContent));
  if (has_raw_content_) message.raw_content = std::string(field(kRawContent));
  message.metadata = metadata_;
  message.timestamp = timestamp_;
  message.is_discarded = is_discarded_;
  return message;
}

}  // namespace vq_core::conversation
