/*
 * Two streaming filters turn model output deltas into the text a user sees. DisplayExtractor is a
 * state machine over characters. Searching reads quoted names until it closes one equal to
 * display_to_user, FoundField and WaitingValue expect a colon and then an opening quote, InValue
 * copies and decodes the value, and Checking decides whether a quote ended it. Text cut inside a
 * name or an escape goes into buffer_ through hold_from and is read again joined with the next
 * delta, while display_ collects everything seen of the value for finish. NativeExtractor keeps a
 * byte buffer instead and drops tagged blocks from it.
 */
#include "core/streaming/display_extractor.h"

#include "core/planners/utils.h"
#include "infra/log/log.h"
#include "infra/text/utf8_encode.h"

#include <algorithm>
#include <array>

namespace vq_core::streaming {
namespace {

// Log target passed to every VQ_DEBUG in this file.
constexpr const char* kTarget = "vq_core::streaming::display_extractor";

// Field names that may follow the display value; a quote followed by one of
// them ends the value.
constexpr std::array<std::string_view, 6> kTerminatingFields = {
    "reasoning", "confidence", "enable_parallel", "tool_calls", "todo_list", "structure_to_user"};

// Matches the same six characters that find_last_not_of skips in field_test.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Gives the value of one hexadecimal digit in either case, or -1 for any other character; both
// escape readers treat -1 as a rejection.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits that may still grow into a complete escape.
bool unfinished_unicode_escape(std::string_view digits) {
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k == 0 && digits[k] == '+') continue;
    if (hex_value(digits[k]) < 0) return false;
  }
  return true;
}

}  // namespace

// The return after the switch covers a value that no case matches.
std::string_view state_name(DisplayExtractor::State state) {
  switch (state) {
    case DisplayExtractor::State::Searching: return "Searching";
    case DisplayExtractor::State::FoundField: return "FoundField";
    case DisplayExtractor::State::WaitingValue: return "WaitingValue";
    case DisplayExtractor::State::InValue: return "InValue";
    case DisplayExtractor::State::Checking: return "Checking";
    case DisplayExtractor::State::Complete: return "Complete";
  }
  return "Searching";
}

// Assigning a fresh object clears every member, buffer_ and display_ included, so held text is
// dropped as well.
void DisplayExtractor::reset() { *this = DisplayExtractor(); }

// held_ tells process to keep buffer_ when it returns; the next call appends its delta to this
// text and reads it again from the start.
void DisplayExtractor::hold_from(std::size_t i) {
  std::string rest(data_.substr(i));  // data_ may point into buffer_
  buffer_ = std::move(rest);
  held_ = true;
}

// Returns the whole value collected so far, not only the part not yet shown. Outside InValue,
// including Checking after a quote that may have closed the value, it returns nothing and leaves
// the state as it is.
std::string DisplayExtractor::finish() {
  if (state_ != State::InValue) return {};
  std::string text = planners::restore_escaped_quotes(display_);
  reset();
  return text;
}

// "\u" takes four hexadecimal characters (a leading "+" is accepted, as a
// lenient number reader would); anything else shows the letter u and reads
// on as plain text.
void DisplayExtractor::decode_escape(std::size_t& i, std::string& out) {
  // i indexes the character after the backslash; each decoded byte goes to out and, through the
  // range after `before`, to display_ as well.
  char c = data_[i];
  std::size_t before = out.size();
  switch (c) {
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      bool decoded = false;
      if (i + 4 < data_.size()) {
        std::uint32_t cp = 0;
        int digits = 0;
        bool ok = true;
        for (std::size_t k = 1; k <= 4; ++k) {
          char h = data_[i + k];
          if (k == 1 && h == '+') continue;
          int v = hex_value(h);
          if (v < 0) {
            ok = false;
            break;
          }
          cp = cp * 16 + static_cast<std::uint32_t>(v);
          ++digits;
        }
        // A surrogate from D800 to DFFF, or a bad digit, is not decoded: only u is output and i
        // stays put, so the four characters that follow are read as plain text.
        if (ok && digits > 0 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
          vq_infra::text::append_utf8(out, cp);
          i += 4;
          decoded = true;
        }
      }
      if (!decoded) out += 'u';
      break;
    }
    // A quote, a backslash, a slash or any other character stands for itself.
    default: out += c; break;
  }
  display_.append(out, before, std::string::npos);
}

bool DisplayExtractor::field_test(std::size_t& i, std::string& out) {
  // The quote starts a field name only when the last non-space character in pending_ is a comma.
  // Example: the value say "hi", "there" reaches this point with pending_ holding quote, comma and
  // space. The name read is there, which is not a terminating field, so the quote and pending_ are
  // output and the value reads on.
  std::size_t last = pending_.find_last_not_of(" \t\n\r\f\v");
  bool field_start = last != std::string::npos && pending_[last] == ',';
  if (field_start) {
    auto close = data_.find('"', i + 1);
    std::string_view name = data_.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
    // With no closing quote yet, the text from this quote on is held and the state stays Checking
    // with pending_ intact, so the next delta repeats this test on the joined text.
    if (close == std::string::npos) {
      VQ_DEBUG(kTarget, "[DisplayExtractor] Incomplete field name at pos={}, need more data: \"{}\"", i, name);
      VQ_DEBUG(kTarget, "[DisplayExtractor] Incomplete field name, state=Checking, pending has {} chars",
               pending_.size());
      hold_from(i);
      return false;
    }
    for (auto field : kTerminatingFields) {
      if (name == field) {
        VQ_DEBUG(kTarget, "[DisplayExtractor] Detected terminating field: {}", name);
        VQ_DEBUG(kTarget, "[DisplayExtractor] Terminating field detected, discarding {} chars + quote",
                 pending_.size());
        // Once Complete, later calls output nothing; pending_, the closing quote and whatever
        // follows are never shown.
        state_ = State::Complete;
        hold_from(i);
        return false;
      }
    }
  }
  // Otherwise the quote is text: it joins pending_, and everything held since the first quote is
  // output at once.
  pending_ += '"';
  display_ += '"';
  VQ_DEBUG(kTarget, "[DisplayExtractor] Not terminating field, outputting {} pending chars", pending_.size());
  out += pending_;
  pending_.clear();
  state_ = State::InValue;
  ++i;
  return true;
}

std::string DisplayExtractor::process(std::string_view delta) {
  VQ_DEBUG(kTarget, "[DisplayExtractor] Processing chunk: {} bytes, state={}", delta.size(), state_name(state_));
  // Most deltas are read in place; only text held back from the previous
  // delta (a field name or an escape cut in two) makes a joined copy.
  if (buffer_.empty()) {
    data_ = delta;
  } else {
    buffer_.append(delta);
    data_ = buffer_;
  }
  std::string out;
  out.reserve(data_.size());
  std::size_t i = 0;
  const std::size_t n = data_.size();
  bool ended_early = false;
  while (i < n) {
    // The fence is looked for only at the first position read while Searching; after that
    // prefix_checked_ stays set until reset.
    if (state_ == State::Searching && !prefix_checked_) {
      if (data_.substr(i).starts_with("```json")) i += 7;
      prefix_checked_ = true;
      if (i >= n) break;
    }
    char c = data_[i];
    if (escape_) {
      // A \u escape whose four digits have not all arrived waits for the
      // next delta, so the text shown never depends on where a cut fell.
      if (state_ == State::InValue && c == 'u' && i + 4 >= n && unfinished_unicode_escape(data_.substr(i + 1))) {
        hold_from(i);
        ended_early = true;
        break;
      }
      // Outside InValue an escaped character is skipped without being read, so an escaped quote
      // never toggles in_string_ or ends a field name.
      escape_ = false;
      if (state_ == State::InValue) decode_escape(i, out);
      ++i;
      continue;
    }
    // A backslash counts only inside a string; in_string_ stays true from the value's opening
    // quote onward.
    if (c == '\\' && in_string_) {
      escape_ = true;
      ++i;
      continue;
    }
    switch (state_) {
      case State::Searching:
        // Every quote toggles in_string_ and clears the collected name, so the name tested is the
        // text between the last two quotes, whether key or string value.
        if (c == '"') {
          in_string_ = !in_string_;
          if (!in_string_ && field_name_ == "display_to_user") state_ = State::FoundField;
          field_name_.clear();
        } else if (in_string_) {
          field_name_ += c;
        }
        ++i;
        break;
      // Whitespace may sit between the name and the colon; any other character shows it was not a
      // key, and the search resumes.
      case State::FoundField:
        if (c == ':') state_ = State::WaitingValue;
        else if (!is_space(c)) state_ = State::Searching;
        ++i;
        break;
      // Only a string value is shown; a number, object or null after the colon sends the machine
      // back to Searching.
      case State::WaitingValue:
        if (c == '"') {
          state_ = State::InValue;
          in_string_ = true;
        } else if (!is_space(c)) {
          state_ = State::Searching;
        }
        ++i;
        break;
      case State::InValue: {
        // The bulk of an answer: copy up to the next quote or backslash at once.
        std::size_t stop = i;
        while (stop < n && data_[stop] != '"' && data_[stop] != '\\') ++stop;
        if (stop > i) {
          out.append(data_.substr(i, stop - i));
          display_.append(data_.substr(i, stop - i));
          i = stop;
          break;
        }
        // A quote (a backslash was handled above).
        state_ = State::Checking;
        // pending_ starts with this quote. Nothing from here on is output until Checking decides
        // whether the quote closes the value, while display_ takes it at once.
        pending_.assign(1, '"');
        display_ += '"';
        ++i;
        break;
      }
      case State::Checking:
        // Commas, braces and whitespace after the quote are held; any other character shows the
        // quote was text and flushes pending_ along with it.
        if (c == ',' || c == '}' || is_space(c)) {
          pending_ += c;
          display_ += c;
          ++i;
        } else if (c == '"') {
          // field_test returns false after holding text or reaching Complete, and the loop then
          // stops.
          if (!field_test(i, out)) ended_early = true;
        } else {
          out += pending_;
          out += c;
          display_ += c;
          pending_.clear();
          state_ = State::InValue;
          ++i;
        }
        break;
      case State::Complete:
        // Complete ends the call at once, leaving the rest unread.
        ended_early = true;
        break;
    }
    if (ended_early) break;
  }
  // Text held in this call stays for the next one; otherwise buffer_ has been read in full and is
  // emptied. data_ is cleared so it never views a delta the caller may free.
  if (!held_) buffer_.clear();
  held_ = false;
  data_ = {};
  if (out.find("\\u0022") != std::string::npos) out = planners::restore_escaped_quotes(out);
  if (!out.empty()) VQ_DEBUG(kTarget, "[DisplayExtractor] Extracted {} bytes", out.size());
  return out;
}

// Only text outside hidden blocks is output; buffer_ keeps whatever cannot yet be decided, so a
// delta ending in <reas waits for the next one.
std::string NativeExtractor::process(std::string_view delta) {
  buffer_.append(delta);
  std::string out;
  while (!buffer_.empty()) {
    if (in_todo_ || in_hidden_) {
      std::string closing = in_todo_ ? std::string("</todo>") : "</" + tag_ + ">";
      auto end = buffer_.find(closing);
      if (end == std::string::npos) {
        // Hidden text goes; only a tail that may begin the closing tag is
        // kept, so a closing tag cut in two still ends the block.
        std::size_t keep = std::min(buffer_.size(), closing.size() - 1);
        while (keep > 0 && !closing.starts_with(std::string_view(buffer_).substr(buffer_.size() - keep))) --keep;
        buffer_.erase(0, buffer_.size() - keep);
        break;
      }
      // The closing tag goes with the block, and the loop reads on in the same buffer.
      buffer_.erase(0, end + closing.size());
      in_todo_ = in_hidden_ = false;
      tag_.clear();
      continue;
    }
    auto lt = buffer_.find('<');
    if (lt == std::string::npos) {
      out += buffer_;
      buffer_.clear();
      break;
    }
    // Text before the next '<' can be output at once; the buffer then starts at that '<'.
    out.append(buffer_, 0, lt);
    buffer_.erase(0, lt);
    if (buffer_.starts_with("<reasoning>")) {
      tag_ = "reasoning";
      in_hidden_ = true;
      buffer_.erase(0, 11);
    } else if (buffer_.starts_with("<todo>")) {
      in_todo_ = true;
      buffer_.erase(0, 6);
    } else if (buffer_.size() < 32) {
      break;  // perhaps an opening tag still arriving
    } else {
      // A '<' followed by 32 or more bytes that starts neither tag is output alone and the search
      // moves past it. With fewer bytes the loop waits for the next delta even when no tag
      // follows, and finish flushes such a tail.
      out += '<';
      buffer_.erase(0, 1);
    }
  }
  return out;
}

std::string NativeExtractor::finish() {
  // Inside a hidden block the held tail is dropped; otherwise it is output as it is, a partial tag
  // included. The flags are left unchanged.
  std::string out = in_todo_ || in_hidden_ ? std::string() : std::move(buffer_);
  buffer_.clear();
  return out;
}

}  // namespace vq_core::streaming
