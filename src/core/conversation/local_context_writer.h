#pragma once
// A plain-text journal of a conversation inside the project it works on: one
// file per local day in <workspace>/.velquin/contexts, entries separated by
// "\n---\n". Nothing reads it back; writing never fails the caller.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq_core::conversation {

class LocalContextWriter {
 public:
  // Creates the folder (a failure is logged; the writer is made all the same).
  explicit LocalContextWriter(const std::filesystem::path& workspace);

  // Appends one entry of kind "user_message", "assistant_response" or
  // "tool_execution"; reasoning is kept only for assistant responses.
  void write_entry(std::string_view timestamp, std::string_view content, std::string_view message_type,
                   const std::optional<std::string>& reasoning = std::nullopt) const;

  const std::filesystem::path& contexts_dir() const { return contexts_dir_; }

 private:
  std::filesystem::path workspace_;
  std::filesystem::path contexts_dir_;
};

}  // namespace vq_core::conversation
