#pragma once
// The one interface every language-model call goes through. Providers are
// shared, thread-safe objects; every operation may run on any worker thread
// and concurrently with others on the same object.
#include "core/llm/traits.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq_core::llm {

// The general error of a provider operation: a message with the chain of
// causes below it (outermost first).
struct ProviderError {
  std::string message;
  std::vector<std::string> causes;

  // The message followed by every cause after ": ".
  std::string with_causes() const;
  // The innermost cause, or the message when there is none.
  const std::string& root_cause() const { return causes.empty() ? message : causes.back(); }
  ProviderError context(std::string outer) const;
};

using StreamItem = std::variant<ChatStreamChunk, LLMError>;

// Where the items of a stream come from; one reader pulls at a time.
class ChatStreamSource {
 public:
  virtual ~ChatStreamSource() = default;
  // The next item, or std::nullopt at the end (and after it).
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};

// A streamed answer: content chunks, then one final chunk or one error item,
// then the end. Dropping it releases the body and aborts the transfer.
class ChatStream {
 public:
  explicit ChatStream(std::unique_ptr<ChatStreamSource> source) : source_(std::move(source)) {}
  boost::asio::awaitable<std::optional<StreamItem>> next() { return source_->next(); }

 private:
  std::unique_ptr<ChatStreamSource> source_;
};

struct ProviderCapabilities {
  bool streaming = true;
  bool tool_calling = true;
  bool multimodal = true;
  bool json_mode = true;
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  virtual std::string name() const = 0;
  virtual ProviderCapabilities capabilities() const { return {}; }
  virtual boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(
      ChatRequest request, std::string model) = 0;
  virtual boost::asio::awaitable<std::expected<ChatStream, ProviderError>> chat_stream(
      ChatRequest request, std::string model) = 0;
  virtual boost::asio::awaitable<std::expected<void, ProviderError>> health_check() { co_return std::expected<void, ProviderError>{}; }
  virtual boost::asio::awaitable<std::expected<void, ProviderError>> idle_hook() { co_return std::expected<void, ProviderError>{}; }
};

// Text of a list as a debug list: ["a", "b"] with JSON-style escapes.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace vq_core::llm
