#pragma once
// The regular expressions of the built-in searches: PCRE2 in UTF mode with
// Unicode classes, and with match and depth limits, so a pattern sent by a
// user can never run away on a line (such a line counts as no match).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq_server::services::search {

struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  // The first capture group, when the pattern has one and it took part.
  std::optional<std::pair<std::size_t, std::size_t>> group1;
};

class Regex {
 public:
  // The compiler's message on failure.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // The first match at or after byte `from` of `subject` (valid UTF-8).
  std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The query with every character that means something in a pattern escaped.
std::string escape_regex(std::string_view text);

}  // namespace vq_server::services::search
