#pragma once
// One copy of a long immutable text (a system prompt, a tool description)
// for everyone who holds the same text: such texts are built per session,
// mostly read the same, and live as long as their sessions.
#include <memory>
#include <string>

namespace vq_infra::text {

// The copy of `text` that every holder of an equal text shares; a text no
// one holds any more is forgotten.
std::shared_ptr<const std::string> shared_text(std::string text);

}  // namespace vq_infra::text
