#pragma once
// Incremental filters that decide which part of a streamed model answer the
// user sees. Deltas may be cut anywhere (inside a field name, an escape or a
// tag); the text shown is the same whatever the cuts.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq_core::streaming {

// JSON mode: shows the decoded string value of "display_to_user" as it
// arrives and stops at the end of that value.
class DisplayExtractor {
 public:
  enum class State : std::uint8_t { Searching, FoundField, WaitingValue, InValue, Checking, Complete };

  // The display text to show for this delta (possibly empty).
  std::string process(std::string_view delta);
  // End of the stream: inside the value, the whole display text once more
  // (and the extractor starts over); otherwise nothing.
  std::string finish();

  State state() const { return state_; }

 private:
  void reset();
  // Keeps the text from index i of the current delta for the next one.
  void hold_from(std::size_t i);
  // Handles buffer_[i], a quote met while Checking; false when processing of this delta ends.
  bool field_test(std::size_t& i, std::string& out);
  void decode_escape(std::size_t& i, std::string& out);

  std::string buffer_;       // text held back from earlier deltas
  std::string_view data_;    // what the current call reads: the delta, or buffer_ joined with it
  bool held_ = false;        // this call held text back
  std::string display_;
  std::string field_name_;
  std::string pending_;
  bool escape_ = false;
  bool in_string_ = false;
  bool prefix_checked_ = false;
  State state_ = State::Searching;
};

std::string_view state_name(DisplayExtractor::State state);

// Native tool-call mode: passes the text through but hides everything inside
// <reasoning>...</reasoning> and <todo>...</todo>.
class NativeExtractor {
 public:
  std::string process(std::string_view delta);
  // End of the stream: the held text unless it lies inside a hidden tag.
  std::string finish();

 private:
  std::string buffer_;
  bool in_todo_ = false;
  bool in_hidden_ = false;
  std::string tag_;
};

}  // namespace vq_core::streaming
