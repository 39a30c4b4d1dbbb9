#include "trigger/file_watch/glob.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace vq_trigger::file_watch {

bool Glob::Token::accepts(char32_t c) const {
  if (kind == Kind::AnyOne) return true;
  if (kind == Kind::Literal) return c == ch;
  bool in = false;
  // Ranges are inclusive code-point intervals, and a negated class accepts exactly what the ranges
  // do not.
  for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
  return in != negated;
}

namespace {

using Token = Glob::Token;
using Text = std::u32string;

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// itself, so any byte string can be matched.
Text decode(std::string_view s) {
  Text out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: for example 0xC3 gives 2 and 0xE2 gives 3.
    // Continuation bytes and bytes of 0xF8 and above get 0, and 0 is treated as an invalid start.
    const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      // For example, a stray 0xFF byte becomes 0xDCFF and the scan moves on by one byte.
      out.push_back(0xDC00 + b);  // outside every class a pattern can name by accident
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// Applied to pattern characters and to matched text alike, so "a\b" and "a/b" compare equal.
char32_t separator(char32_t c) { return c == U'\\' ? U'/' : c; }

// Splits the pattern at the top-level `{..}` groups into its alternative-free
// spellings, still as pattern text.
std::expected<std::vector<Text>, std::string> expand_alternatives(const Text& p) {
  std::vector<Text> forms{Text()};
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'[') {  // copy a class whole: braces inside it are literal
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) ++j;
      // A ']' right after the opening bracket (or after '!' or '^') is a member, not the end.
      // "[!]x]" is therefore copied as one class.
      if (j < p.size() && p[j] == U']') ++j;
      while (j < p.size() && p[j] != U']') ++j;
      if (j >= p.size()) return std::unexpected("unclosed character class; missing ']'");
      for (auto& f : forms) f.append(p, i, j - i + 1);
      i = j;
      continue;
    }
    if (c == U'}') return std::unexpected("unopened alternate group; missing '{'");
    if (c != U'{') {
      for (auto& f : forms) f.push_back(c);
      continue;
    }
    std::vector<Text> choices{Text()};
    std::size_t j = i + 1;
    for (; j < p.size() && p[j] != U'}'; ++j) {
      if (p[j] == U'{') return std::unexpected("nested alternate groups are not allowed");
      if (p[j] == U',') {
        choices.emplace_back();
      } else {
        choices.back().push_back(p[j]);
      }
    }
    if (j >= p.size()) return std::unexpected("unclosed alternate group; missing '}'");
    // The spellings multiply across groups: two groups of 100 choices would make 10000 spellings
    // and fail.
    if (forms.size() * choices.size() > 4096) return std::unexpected("too many alternatives");
    std::vector<Text> next;
    for (const auto& f : forms)
      for (const auto& choice : choices) next.push_back(f + choice);
    forms = std::move(next);
    i = j;
  }
  return forms;
}

std::expected<Token, std::string> parse_class(const Text& p, std::size_t& i) {
  Token t{Token::Kind::Class};
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
    t.negated = true;
    ++j;
  }
  bool first = true;
  // `first` lets a leading ']' count as a member. On success `i` is left on the closing ']', which
  // the caller's loop steps past.
  for (; j < p.size() && (first || p[j] != U']'); first = false) {
    const char32_t lo = separator(p[j]);
    // A '-' just before ']' is literal: "[a-]" holds 'a' and '-'.
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      const char32_t hi = separator(p[j + 2]);
      if (hi < lo) return std::unexpected("invalid character range");
      t.ranges.emplace_back(lo, hi);
      j += 3;
    } else {
      t.ranges.emplace_back(lo, lo);
      ++j;
    }
  }
  if (j >= p.size()) return std::unexpected("unclosed character class; missing ']'");
  i = j;
  return t;
}

// One spelling without alternatives; `**` components become their
// separator-crossing equivalents, which may double the spellings.
std::expected<std::vector<std::vector<Token>>, std::string> tokenize(const Text& p) {
  std::vector<std::vector<Token>> out{{}};
  auto push = [&](const Token& t) {
    for (auto& f : out) f.push_back(t);
  };
  const Token any_run{Token::Kind::AnyRun};
  const Token slash{Token::Kind::Literal, U'/'};
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = separator(p[i]);
    if (c == U'*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == U'*') ++j;
      const bool starts_component = i == 0 || separator(p[i - 1]) == U'/';
      const bool ends_component = j == p.size() || separator(p[j]) == U'/';
      if (j - i == 2 && starts_component && ends_component && j < p.size()) {
        // "**/" matches nothing or any run that ends with a separator.
        std::vector<std::vector<Token>> with = out;
        for (auto& f : with) {
          f.push_back(any_run);
          f.push_back(slash);
        }
        out.insert(out.end(), with.begin(), with.end());
        i = j;  // the separator is consumed
        continue;
      }
      push(any_run);
      i = j - 1;
    } else if (c == U'?') {
      push(Token{Token::Kind::AnyOne});
    } else if (c == U'[') {
      auto t = parse_class(p, i);
      if (!t) return std::unexpected(t.error());
      push(*t);
    } else {
      push(Token{Token::Kind::Literal, c});
    }
  }
  return out;
}

// Wildcard matching with one backtrack point: enough because a run matches
// every character.
bool match_form(const std::vector<Token>& tokens, const Text& s) {
  std::size_t t = 0, i = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (i < s.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) {
      // Remembers the token after the run and where the run began, then first tries matching the
      // rest with the run empty.
      star.emplace(++t, i);
    } else if (t < tokens.size() && tokens[t].accepts(s[i])) {
      ++t;
      ++i;
    } else if (star) {
      t = star->first;
      // On a mismatch the last run absorbs one more character and matching resumes after it. For
      // example, "a*b" against "axxb" retries until the run covers "xx".
      i = ++star->second;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens.size();
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  auto spellings = expand_alternatives(decode(pattern));
  if (!spellings) return std::unexpected(spellings.error());
  Glob glob;
  for (const Text& spelling : *spellings) {
    auto forms = tokenize(spelling);
    // One spelling that fails to tokenize, such as one with a bad class range, fails the whole
    // pattern.
    if (!forms) return std::unexpected(forms.error());
    for (auto& f : *forms) glob.forms_.push_back(std::move(f));
  }
  return glob;
}

bool Glob::matches(std::string_view text) const {
  Text s = decode(text);
  // Separators in the text are normalised once here, so no form needs to handle both spellings.
  for (char32_t& c : s) c = separator(c);
  for (const auto& form : forms_)
    if (match_form(form, s)) return true;
  return false;
}

bool GlobSet::matches(std::string_view text) const {
  for (const Glob& g : globs_)
    if (g.matches(text)) return true;
  return false;
}

}  // namespace vq_trigger::file_watch
