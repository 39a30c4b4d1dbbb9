#pragma once
// The coding agent's built-in prompt guides, compiled into the program and
// looked up by relative path ("AGENTS.md", "DELIVERY.md", ...).
#include <optional>
#include <string_view>

namespace vq_agent_coding::prompter {

// The guide of that name; none for an unknown name.
std::optional<std::string_view> find_prompt_record(std::string_view name);

}  // namespace vq_agent_coding::prompter
