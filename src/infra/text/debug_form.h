#pragma once
// Values written the way Rust's Debug formatting writes them. Log lines and
// some error texts show strings, options and lists in that form, and
// operators grep for them, so the spelling is fixed here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::text {

// A quoted string with Rust's escapes: "a\"b" -> "\"a\\\"b\"", control and
// other non-printing characters as \u{..}.
std::string debug_str(std::string_view value);

// Some("x") or None.
std::string debug_opt(const std::optional<std::string>& value);

// ["a", "b"]; [] when empty.
std::string debug_list(const std::vector<std::string>& values);

// "message: cause1: cause2": an error followed by its causes, outermost first.
std::string cause_chain(std::string_view message, const std::vector<std::string>& causes);

}  // namespace vq_infra::text
