/*
 * Counts tokens of chat messages with one cl100k_base BPE encoder, built on first use and shared
 * by every caller. A message is flattened to text (role, content texts, tool-call names and
 * arguments), encoded, and charged 4 extra tokens. A JSON array is summed element by element, so
 * each message in it pays that overhead. encoder() aborts the process when the build failed, while
 * warm_up reports the same failure as an error.
 */
#include "core/conversation/token_counter.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "infra/log/log.h"

namespace vq_core::conversation::token_counter {
namespace {

constexpr std::size_t kMessageOverhead = 4;
constexpr const char* kLoadFailure = "Failed to load cl100k_base tokenizer";

struct SharedEncoder {
  std::once_flag once;
  // Holds an error until the single build has run.
  std::expected<tokenizer::BpeEncoder, std::string> encoder = std::unexpected(std::string("not built"));
};

SharedEncoder& shared() {
  static SharedEncoder instance;
  return instance;
}

// The text a message is counted by: role, a line break, the content's texts
// and the tool calls' names and arguments, each text part and tool-call field
// followed by a line break.
template <typename Json>
std::string message_text(const Json& message) {
  std::string text;
  if (message.is_object()) {
    if (auto role = message.find("role"); role != message.end() && role->is_string())
      text += role->template get_ref<const std::string&>();
  }
  text += '\n';
  // A non-object message is just the line break, so a bare JSON string counts as one newline plus
  // the overhead.
  if (!message.is_object()) return text;
  if (auto content = message.find("content"); content != message.end()) {
    if (content->is_string()) {
      // String content gets no trailing line break, unlike array parts: role "user" with content
      // "hi" gives "user", a line break, then "hi".
      text += content->template get_ref<const std::string&>();
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        // Parts without a string text, such as images, add nothing.
        if (!part.is_object()) continue;
        if (auto part_text = part.find("text"); part_text != part.end() && part_text->is_string()) {
          text += part_text->template get_ref<const std::string&>();
          text += '\n';
        }
      }
    }
  }
  if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      auto function = call.find("function");
      if (function == call.end() || !function->is_object()) continue;
      for (const char* key : {"name", "arguments"}) {
        if (auto field = function->find(key); field != function->end() && field->is_string()) {
          text += field->template get_ref<const std::string&>();
          text += '\n';
        }
      }
    }
  }
  return text;
}

template <typename Json>
std::size_t count_any(const Json& message) {
  if (message.is_array()) {
    std::size_t total = 0;
    // Nested arrays recurse, so every non-array element at any depth counts as one message with
    // its own overhead.
    for (const auto& element : message) total += count_any(element);
    return total;
  }
  return count_text_tokens(message_text(message));
}

}  // namespace

std::expected<const tokenizer::BpeEncoder*, std::string> try_encoder() {
  SharedEncoder& state = shared();
  // call_once makes concurrent first callers wait for a single build; its stored result, value or
  // error, is what later calls see.
  std::call_once(state.once, [&] { state.encoder = tokenizer::BpeEncoder::build(tokenizer::cl100k_base()); });
  if (!state.encoder) return std::unexpected(state.encoder.error());
  return &*state.encoder;
}

const tokenizer::BpeEncoder& encoder() {
  auto built = try_encoder();
  if (!built) {
    // The error goes to both the log and stderr because the process ends right after.
    VQ_ERROR("vq_core::conversation::token_counter", "{}: {}", kLoadFailure, built.error());
    std::fprintf(stderr, "%s: %s\n", kLoadFailure, built.error().c_str());
    std::abort();
  }
  return **built;
}

std::expected<void, std::string> warm_up() {
  auto built = try_encoder();
  if (!built) return std::unexpected(std::string(kLoadFailure) + ": " + built.error());
  (void)(*built)->encode("warm");
  return {};
}

// A text the encoder splits into 3 tokens counts as 7.
std::size_t count_text_tokens(std::string_view text) { return encoder().count(text) + kMessageOverhead; }

std::size_t count_message_tokens(const nlohmann::json& message) { return count_any(message); }
std::size_t count_message_tokens(const nlohmann::ordered_json& message) { return count_any(message); }

std::size_t message_token_count(const std::map<std::string, std::string>& message) {
  auto text_of = [&message](const char* key) {
    auto it = message.find(key);
    return it == message.end() ? std::string() : it->second;
  };
  // A missing role or content counts as empty text.
  return count_text_tokens(text_of("role") + "\n" + text_of("content"));
}

}  // namespace vq_core::conversation::token_counter
