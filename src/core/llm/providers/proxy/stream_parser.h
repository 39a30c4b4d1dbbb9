#pragma once
// Turns the gateway's server-sent events into stream items: one content
// chunk per piece of answer text, then one final chunk with the assembled
// tool calls, the last reported model and the usage (or one error item).
#include "core/llm/provider.h"
#include "infra/http_client/http_client.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::llm::providers::proxy {

// Bounds on what one stream keeps: a gateway cannot make the parser
// allocate without limit.
inline constexpr std::size_t kMaxSseLineBytes = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxToolCallIndex = 256;

// The synchronous core: bytes in, items out.
class SseDecoder {
 public:
  // Handles `bytes`; appends the items they complete to `out`. Returns true
  // once the stream has finished (final chunk or error emitted); later bytes
  // are ignored.
  bool feed(std::string_view bytes, std::deque<StreamItem>& out);
  // The body ended: emits the final chunk unless the stream already finished.
  void end_of_body(std::deque<StreamItem>& out);
  bool finished() const { return finished_; }

 private:
  void handle_line(std::string_view line, std::deque<StreamItem>& out);
  void handle_payload(std::string_view payload, std::deque<StreamItem>& out);
  void emit_final(bool saw_done, std::deque<StreamItem>& out);
  void fail(LLMError error, std::deque<StreamItem>& out);
  void release();  // finished: drop everything the stream kept

  std::string buffer_;
  std::vector<ChatToolCall> slots_;
  std::optional<TokenUsage> usage_;
  std::optional<std::string> model_;
  std::optional<std::string> finish_reason_;
  bool finished_ = false;
};

// Where the body's bytes come from: nullopt at its end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<
      std::expected<std::optional<std::string>, vq_infra::http_client::HttpError>>
  next() = 0;
};

// A body source over a live HTTP response.
std::unique_ptr<BodySource> body_of(vq_infra::http_client::Response response);

// The stream handed to callers. Nothing is read until the first pull; the
// body is released as soon as the stream finishes or is dropped.
std::unique_ptr<ChatStreamSource> make_sse_stream(std::unique_ptr<BodySource> body);

// "None", "Some(12)" or "Some(\"text\")" as the log lines write optionals.
std::string optional_text(const std::optional<std::string>& value);
std::string optional_count(const std::optional<std::uint32_t>& value);

}  // namespace vq_core::llm::providers::proxy
