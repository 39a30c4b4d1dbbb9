/*
 * Decodes a server-sent-event body into stream items. SseDecoder splits incoming bytes on newlines
 * and keeps an unfinished line in buffer_ across feed calls. Each complete line that begins with
 * "data: " is either the end marker or a JSON chunk. Chunk text becomes a content item at once,
 * while model, usage, finish reason and tool-call fragments are collected until the end marker or
 * the end of the body produces one final chunk; a decoder error item ends the stream instead.
 * SseStream pulls body pieces on demand through BodySource, feeds them to its decoder and hands
 * out the queued items one per next call.
 */
#include "core/llm/providers/proxy/stream_parser.h"

#include "core/llm/providers/proxy/response_types.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"

#include <fmt/format.h>
#include "infra/json/json.h"

#include <cstring>

namespace vq_core::llm::providers::proxy {
namespace {

// Log target for every message in this file.
constexpr const char* kTarget = "vq_core::llm::providers::proxy";

// Byte length of a Unicode white-space character ending at / starting at
// the given side of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  // ASCII space and the controls from tab through carriage return count as one byte each, so a
  // line ending in CRLF loses its carriage return when trimmed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // No table entry starts with a byte below 0xC2, so ASCII, continuation bytes and lower lead
  // bytes return here without the scan.
  if (c < 0xC2) return 0;
  for (auto wide : kWide) {
    if (s.starts_with(wide)) return wide.size();
  }
  return 0;
}

// Tests the last one, two and three bytes; a multi-byte suffix counts only when leading_space
// matches it in full, so a two-byte table entry at the end gives 2.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // A final ASCII byte that is not white space cannot close a multi-byte character.
  if (c < 0x80) return 0;
  for (std::size_t length : {2u, 3u}) {
    if (s.size() >= length && leading_space(s.substr(s.size() - length)) == length) return length;
  }
  return 0;
}

// Strips repeatedly from both ends, so mixed runs of ASCII and wide spaces all go; an all-space
// string becomes empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

// Quotes through the JSON writer, so quotes and control characters in the text come out escaped.
std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", vq_infra::json::to_string(vq_infra::json::Json(*value)));
}

std::string optional_count(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

bool SseDecoder::feed(std::string_view bytes, std::deque<StreamItem>& out) {
  // Once finished, every later call does nothing and still reports finished.
  if (finished_) return true;
  std::string_view pending = bytes;
  // Complete the line already started in the buffer first.
  if (!buffer_.empty()) {
    std::size_t newline = pending.find('\n');
    if (newline == std::string_view::npos) {
      // The limit counts the bytes already buffered plus the new piece, so a long line spread over
      // many small pieces is still caught.
      if (buffer_.size() + pending.size() > kMaxSseLineBytes) {
        fail({LLMError::Kind::Parse, fmt::format("SSE line longer than {} bytes", kMaxSseLineBytes)}, out);
        return true;
      }
      buffer_.append(pending);
      return false;
    }
    buffer_.append(pending.substr(0, newline));
    pending.remove_prefix(newline + 1);
    // The line is moved out and the buffer cleared before handling, since handle_line may finish
    // the decoder and release the buffer.
    std::string line = std::move(buffer_);
    buffer_.clear();
    handle_line(line, out);
    if (finished_) return true;
  }
  while (!pending.empty()) {
    std::size_t newline = pending.find('\n');
    // A piece ending without a newline leaves its tail in pending, kept below as the start of the
    // next line.
    if (newline == std::string_view::npos) break;
    handle_line(pending.substr(0, newline), out);
    if (finished_) return true;
    pending.remove_prefix(newline + 1);
  }
  // Only the trailing unfinished line is checked here; complete lines were already handled
  // whatever their length.
  if (pending.size() > kMaxSseLineBytes) {
    fail({LLMError::Kind::Parse, fmt::format("SSE line longer than {} bytes", kMaxSseLineBytes)}, out);
    return true;
  }
  buffer_.assign(pending);
  return false;
}

void SseDecoder::end_of_body(std::deque<StreamItem>& out) {
  if (finished_) return;
  VQ_DEBUG(kTarget, "[proxy] Stream ended without [DONE] marker");
  buffer_.clear();  // an unterminated last line is never read
  emit_final(false, out);
}

// After the error item the decoder is finished, so no final chunk follows it.
void SseDecoder::fail(LLMError error, std::deque<StreamItem>& out) {
  out.emplace_back(std::move(error));
  release();
}

// Resets everything collected, so a finished decoder holds no per-stream data.
void SseDecoder::release() {
  finished_ = true;
  buffer_ = {};
  slots_ = {};
  usage_.reset();
  model_.reset();
  finish_reason_.reset();
}

void SseDecoder::handle_line(std::string_view raw, std::deque<StreamItem>& out) {
  std::string storage;
  std::string_view decoded = raw;
  // Invalid UTF-8 is replaced lossily before trimming and parsing; the copy lives in storage so
  // decoded stays valid for this call.
  if (!vq_infra::text::is_valid_utf8(raw)) {
    storage = vq_infra::text::utf8_lossy(raw);
    decoded = storage;
  }
  std::string_view line = trim(decoded);
  // Only data lines count; event, id, comment and blank lines, and "data:" without the space, are
  // skipped.
  if (!line.starts_with("data: ")) return;
  std::string_view payload = line.substr(6);
  // The end marker emits the final chunk and finishes the decoder, so later lines in the same
  // piece are not handled.
  if (payload == "[DONE]") {
    VQ_DEBUG(kTarget, "[proxy] Received [DONE] marker");
    emit_final(true, out);
    return;
  }
  VQ_DEBUG(kTarget, "[proxy] Raw SSE chunk: {}", payload);
  handle_payload(payload, out);
}

void SseDecoder::handle_payload(std::string_view payload, std::deque<StreamItem>& out) {
  auto chunk = read_stream_chunk(payload);
  // A payload that is neither a chunk nor a gateway error is only logged; the stream goes on.
  if (!chunk) {
    // A gateway that reports a failure mid-stream sends an error object; the
    // call failed and must not look like an empty answer.
    if (auto gateway_error = read_gateway_error(payload)) {
      VQ_WARN(kTarget, "[proxy] Gateway error in stream: {}", *gateway_error);
      fail({LLMError::Kind::Provider, *gateway_error}, out);
      return;
    }
    VQ_WARN(kTarget, "Failed to parse SSE chunk: {}, data: {}", chunk.error(), payload);
    return;
  }
  VQ_DEBUG(kTarget, "[proxy] Parsed chunk: has_usage={}, has_choices={}, model={}",
           chunk->usage.has_value(), !chunk->choices.empty(), optional_text(chunk->model));
  // The latest chunk naming a model wins; each content item carries the model known when it is
  // made.
  if (chunk->model) {
    model_ = *chunk->model;
    VQ_DEBUG(kTarget, "[proxy] Collected model: {}", *chunk->model);
  }
  if (chunk->usage) {
    const auto& usage = *chunk->usage;
    VQ_INFO(kTarget, "[proxy] Collected usage: prompt={}, completion={}, total={}, cached={}, cache_creation={}",
            usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
            optional_count(reported_cached_tokens(usage)), optional_count(usage.cache_creation_input_tokens));
    // A later usage report replaces an earlier one rather than adding to it.
    usage_ = to_token_usage(usage);
  }
  if (chunk->choices.empty()) return;
  // Only the first choice is read; other choices in the same chunk are ignored.
  auto& choice = chunk->choices.front();
  if (choice.delta.content) {
    ChatStreamChunk content;
    // Four bytes per token, rounded up: 10 bytes give (10 + 3) / 4 = 3.
    content.estimated_tokens = (choice.delta.content->size() + 3) / 4;
    content.content = std::move(*choice.delta.content);
    content.model = model_;
    out.emplace_back(std::move(content));
  }
  if (choice.delta.tool_calls) {
    for (auto& delta : *choice.delta.tool_calls) {
      // A fragment without a function part is skipped, so an id sent on its own is dropped.
      if (!delta.function) continue;
      // A fragment with no index goes to slot 0; the index bound keeps the slot vector at most 257
      // entries.
      std::uint32_t slot = delta.index.value_or(0);
      if (slot > kMaxToolCallIndex) {
        fail({LLMError::Kind::Parse,
              fmt::format("tool call index {} exceeds the limit of {}", slot, kMaxToolCallIndex)},
             out);
        return;
      }
      // Indexes skipped over stay as default tool calls in the final list.
      if (slots_.size() <= slot) slots_.resize(slot + 1);
      ChatToolCall& call = slots_[slot];
      if (delta.id) call.id = std::move(*delta.id);
      if (delta.function->name) call.name = std::move(*delta.function->name);
      // Arguments arrive in pieces and are appended; id and name are replaced by the latest value.
      if (delta.function->arguments) call.arguments += *delta.function->arguments;
    }
  }
  if (choice.finish_reason) {
    finish_reason_ = choice.finish_reason;
    VQ_DEBUG(kTarget, "[proxy] finish_reason detected: {}, will continue reading for usage chunk",
             optional_text(choice.finish_reason));
  }
}

// Moves everything collected into one final chunk, then releases; the four log branches differ
// only by whether the marker arrived and usage was seen.
void SseDecoder::emit_final(bool saw_done, std::deque<StreamItem>& out) {
  std::string model = optional_text(model_);
  if (saw_done && usage_) {
    VQ_DEBUG(kTarget, "[proxy] Returning final chunk with accumulated usage and model: {}", model);
  } else if (saw_done) {
    VQ_WARN(kTarget, "[proxy] Returning final chunk WITHOUT usage, model: {}", model);
  } else if (usage_) {
    VQ_DEBUG(kTarget, "[proxy] Returning final chunk with accumulated usage (stream ended), model: {}", model);
  } else {
    VQ_WARN(kTarget, "[proxy] Returning final chunk WITHOUT usage (stream ended), model: {}", model);
  }
  ChatStreamChunk final_chunk;
  final_chunk.tool_calls = std::move(slots_);
  final_chunk.model = std::move(model_);
  final_chunk.usage = std::move(usage_);
  final_chunk.finish_reason = std::move(finish_reason_);
  final_chunk.is_final = true;
  out.emplace_back(std::move(final_chunk));
  release();
}

namespace {

class ResponseBody : public BodySource {
 public:
  explicit ResponseBody(vq_infra::http_client::Response response) : response_(std::move(response)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, vq_infra::http_client::HttpError>>
  next() override {
    return response_.next_piece();
  }

 private:
  vq_infra::http_client::Response response_;
};

class SseStream : public ChatStreamSource {
 public:
  explicit SseStream(std::unique_ptr<BodySource> body) : body_(std::move(body)) {}

  // Loops because a piece may complete no line and yield no item; queued items are still handed
  // out after the body is gone, and nullopt comes only when both are exhausted.
  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    while (pending_.empty()) {
      if (!body_) co_return std::nullopt;
      auto piece = co_await body_->next();
      if (!piece) {
        // An HTTP error becomes an error item and drops the body, so no final chunk follows.
        pending_.emplace_back(LLMError{LLMError::Kind::Http, piece.error().message});
        body_.reset();
      } else if (!*piece) {
        decoder_.end_of_body(pending_);
        body_.reset();
      } else if (decoder_.feed(**piece, pending_)) {
        body_.reset();  // finished: the rest of the body is never read
      }
    }
    StreamItem item = std::move(pending_.front());
    pending_.pop_front();
    co_return item;
  }

 private:
  std::unique_ptr<BodySource> body_;
  SseDecoder decoder_;
  std::deque<StreamItem> pending_;
};

}  // namespace

std::unique_ptr<BodySource> body_of(vq_infra::http_client::Response response) {
  return std::make_unique<ResponseBody>(std::move(response));
}

std::unique_ptr<ChatStreamSource> make_sse_stream(std::unique_ptr<BodySource> body) {
  return std::make_unique<SseStream>(std::move(body));
}

}  // namespace vq_core::llm::providers::proxy
