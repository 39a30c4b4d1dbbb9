/*
 * Turns text that should hold JSON into JSON text. Strict parsing is tried first; when it fails,
 * Repairer starts at the first '{' or '[' and reads the text with a forgiving recursive descent.
 * It accepts comments, code fences, missing or doubled commas, stray closers, unquoted keys,
 * single or typographic quotes, Python literals and text that ends mid-value. The Repairer methods
 * share the text s_ and the cursor pos_, and each one moves the cursor past what it took. Only
 * nesting deeper than kMaxDepth makes the repair fail.
 */
#include "infra/json/repair.h"

#include "infra/json/json.h"
#include "infra/text/utf8_encode.h"

#include <cctype>
#include <cstdint>

namespace vq_infra::json {
namespace {

// The top value has depth 0, so 128 nested levels are read; one more fails the whole repair rather
// than being cut off.
constexpr int kMaxDepth = 127;

// Typographic quotes (UTF-8) that models use as string delimiters.
constexpr std::string_view kLeftDouble = "\xE2\x80\x9C";   // U+201C
constexpr std::string_view kRightDouble = "\xE2\x80\x9D";  // U+201D
constexpr std::string_view kLeftSingle = "\xE2\x80\x98";   // U+2018
constexpr std::string_view kRightSingle = "\xE2\x80\x99";  // U+2019

// Builds a Json from damaged text; use one instance for one run.
class Repairer {
 public:
  explicit Repairer(std::string_view text) : s_(text) {}

  std::expected<Json, std::string> run() {
    // Prose or a fence before the first bracket is skipped, and text after the top value is never
    // looked at. A bare top-level scalar is never read.
    std::size_t start = s_.find_first_of("{[");
    if (start == std::string_view::npos) return std::unexpected("no JSON object or array in the text");
    pos_ = start;
    return value(0);
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Gives '\0' past the end, so callers can compare characters without bounds checks.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }

  void skip_blank() {
    while (!at_end()) {
      char c = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (starts("//")) {
        auto end = s_.find('\n', pos_);
        // A comment or fence with no newline after it takes the rest of the text, and so does an
        // unterminated block comment.
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (starts("/*")) {
        auto end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else if (starts("```")) {  // a fence inside or after the value
        auto end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  // The closing quote that matches the opener at pos_, and the opener's length; none when no string starts here.
  std::optional<std::pair<std::string_view, std::size_t>> string_opener() const {
    if (peek() == '"') return std::pair{std::string_view("\""), std::size_t{1}};
    if (peek() == '\'') return std::pair{std::string_view("'"), std::size_t{1}};
    if (starts(kLeftDouble) || starts(kRightDouble)) return std::pair{kRightDouble, kLeftDouble.size()};
    if (starts(kLeftSingle) || starts(kRightSingle)) return std::pair{kRightSingle, kLeftSingle.size()};
    return std::nullopt;
  }

  std::expected<Json, std::string> value(int depth) {
    if (depth > kMaxDepth) return std::unexpected("nesting too deep");
    skip_blank();
    // Text that ends where a value is due gives null: `{"a":` repairs to {"a":null}.
    if (at_end()) return Json(nullptr);
    char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (auto opener = string_opener()) return Json(string(*opener, false));
    return bare_value();
  }

  std::expected<Json, std::string> object(int depth) {
    ++pos_;
    Json out = Json::object();
    while (true) {
      skip_blank();
      // Leading, doubled and trailing commas are all dropped.
      while (peek() == ',') {
        ++pos_;
        skip_blank();
      }
      // Text that ends inside an object closes it with what was read so far.
      if (at_end()) return out;
      if (peek() == '}') {
        ++pos_;
        return out;
      }
      if (peek() == ']') {  // a stray closer: the object ends here
        ++pos_;
        return out;
      }
      std::string key;
      if (auto opener = string_opener()) {
        key = string(*opener, true);
      } else {
        std::size_t begin = pos_;
        // An unquoted key runs up to ':', '}', ',' or a blank; ']' does not stop it.
        while (!at_end() && s_[pos_] != ':' && s_[pos_] != '}' && s_[pos_] != ',' &&
               !std::isspace(static_cast<unsigned char>(s_[pos_])))
          ++pos_;
        key = std::string(s_.substr(begin, pos_ - begin));
        if (key.empty()) {  // nothing usable here: skip one character
          ++pos_;
          continue;
        }
      }
      skip_blank();
      if (peek() == ':') {
        ++pos_;
      } else if (at_end() || peek() == '}' || peek() == ',') {
        // A key with no colon becomes a null member. If something else follows it, that value is
        // read anyway: `{"a" 1}` gives {"a":1}.
        out[key] = nullptr;
        continue;
      }
      auto v = value(depth + 1);
      if (!v) return v;
      // Assigning through the key overwrites, so a repeated key keeps the value read last.
      out[key] = std::move(*v);
    }
  }

  std::expected<Json, std::string> array(int depth) {
    ++pos_;
    Json out = Json::array();
    while (true) {
      skip_blank();
      while (peek() == ',') {
        ++pos_;
        skip_blank();
      }
      if (at_end()) return out;
      // Either closer ends an array, which tolerates a mismatched bracket.
      if (peek() == ']' || peek() == '}') {
        ++pos_;
        return out;
      }
      std::size_t before = pos_;
      auto v = value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
      if (pos_ == before) ++pos_;  // never loop on a character nothing consumes
    }
  }

  // A quote ends its string when what follows it (after blanks) can follow a
  // string: a comma, a closer, a colon (keys), or the end of the text.
  bool closes_here(std::size_t after, bool key) const {
    std::size_t i = after;
    bool crossed_line = false;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\r' || s_[i] == '\n')) {
      crossed_line = crossed_line || s_[i] == '\n';
      ++i;
    }
    if (i >= s_.size()) return true;
    char c = s_[i];
    // A comment, or the next member's key on a new line (a missing comma).
    if (c == '/' && i + 1 < s_.size() && (s_[i + 1] == '/' || s_[i + 1] == '*')) return true;
    // A quote at a line break ends the string when the next line begins with a quote, as when a
    // comma is missing between members.
    if (crossed_line && c == '"') return true;
    if (key) return c == ':' || c == ',' || c == '}';
    return c == ',' || c == '}' || c == ']' || c == ':';
  }

  std::string string(std::pair<std::string_view, std::size_t> opener, bool key) {
    auto [closer, open_len] = opener;
    pos_ += open_len;
    std::string out;
    while (!at_end()) {
      char c = s_[pos_];
      if (c == '\\') {
        // A backslash at the very end is dropped, and the string ends there.
        if (pos_ + 1 >= s_.size()) {
          ++pos_;
          break;
        }
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u': out += unicode_escape(); break;
          default: out += e; break;  // \" \\ \/ \' and unknown escapes stand for the character
        }
        continue;
      }
      bool is_closer = starts(closer);
      if (is_closer && closes_here(pos_ + closer.size(), key)) {
        pos_ += closer.size();
        return out;
      }
      out += c;
      ++pos_;
    }
    return out;  // cut off: the string ends with the text
  }

  std::string unicode_escape() {
    // With fewer than four characters left, the escape and the rest of the text are dropped.
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return {};
    }
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_ + i];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= h - '0';
      else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
      else return "u";
    }
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && starts("\\u") && pos_ + 6 <= s_.size()) {
      std::uint32_t low = 0;
      bool ok = true;
      for (int i = 2; i < 6; ++i) {
        char h = s_[pos_ + i];
        low <<= 4;
        if (h >= '0' && h <= '9') low |= h - '0';
        else if (h >= 'a' && h <= 'f') low |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F') low |= h - 'A' + 10;
        else ok = false;
      }
      if (ok && low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    // A surrogate left unpaired becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    std::string out;
    text::append_utf8(out, cp);
    return out;
  }

  // A number, a literal (JSON or Python spelling) or a bare word as text.
  Json bare_value() {
    std::size_t begin = pos_;
    while (!at_end()) {
      char c = s_[pos_];
      // A bare word runs to a comma, closer or newline, so `[hello world]` yields the string
      // "hello world".
      if (c == ',' || c == '}' || c == ']' || c == '\n') break;
      ++pos_;
    }
    std::string word(s_.substr(begin, pos_ - begin));
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word == "true" || word == "True") return true;
    if (word == "false" || word == "False") return false;
    if (word == "null" || word == "None" || word == "undefined" || word.empty()) return nullptr;
    // A word that parses as JSON but not as a number stays text.
    if (auto number = parse(word); number && number->is_number()) return *number;
    return word;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::string, std::string> repair_json(std::string_view text) {
  if (auto direct = parse(text)) return to_string(*direct);
  auto repaired = Repairer(text).run();
  if (!repaired) return std::unexpected(repaired.error());
  // Written with no indentation and without forcing ASCII; invalid UTF-8 in strings is replaced
  // rather than raising.
  return repaired->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vq_infra::json
