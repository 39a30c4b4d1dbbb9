#pragma once
// Glob patterns for file-watch filters. Matching is anchored and
// case-sensitive; `*` and `?` also match the separator `/`; `**` as a whole
// path component matches any number of components; `[a-z]`, `[!a]` and
// `{a,b}` are classes and alternatives. A backslash in a pattern, and in a
// matched path, stands for `/`; special characters are written literally
// inside a class (`[*]`).
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_trigger::file_watch {

class Glob {
 public:
  // The reason on failure ("unclosed character class; missing ']'", ...).
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;

  // One step of a compiled form: a character, a run of any characters, any
  // one character, or a class.
  struct Token {
    enum class Kind { Literal, AnyRun, AnyOne, Class };
    Kind kind = Kind::Literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool accepts(char32_t c) const;
  };

 private:
  // One alternative-free form per combination of the pattern's `{..}` choices.
  std::vector<std::vector<Token>> forms_;
};

class GlobSet {
 public:
  void add(Glob glob) { globs_.push_back(std::move(glob)); }
  bool empty() const { return globs_.empty(); }
  bool matches(std::string_view text) const;

 private:
  std::vector<Glob> globs_;
};

}  // namespace vq_trigger::file_watch
