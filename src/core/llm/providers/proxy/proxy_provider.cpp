/*
 * Sends chat requests to an OpenAI-compatible chat completions endpoint, either whole or streamed,
 * and turns the answers into the planner's types. Both chat and chat_stream filter the messages
 * with prepare_messages and write the body text with build_request_body. They log the body's size
 * and, when Info logging is on, whether it reads back as JSON, then send it through
 * send_with_422_retry. A 422 answer gets the body dumped to a private file and one resend, and any
 * other non-2xx status becomes a ProviderError. The whole call reads and decodes the body with
 * read_response, while the streamed call hands the unread body to make_sse_stream.
 */
#include "core/llm/providers/proxy/proxy_provider.h"

#include "core/llm/providers/proxy/response_types.h"
#include "core/llm/providers/proxy/stream_parser.h"
#include "infra/json/direct_writer.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>


// g++ 12 at -O2 reports the Asio coroutine frame's own operator delete as
// mismatched with its operator new in some of these coroutines; the pair is
// Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq_core::llm::providers::proxy {
namespace {

// Log target of every message here; json_fault also asks whether Info is enabled for this target.
constexpr const char* kTarget = "vq_core::llm::providers::proxy";
namespace http = vq_infra::http_client;
using nlohmann::ordered_json;

// A missing chat or session id prints as "-" in log lines and dump file names.
std::string_view label(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view("-");
}

double kilobytes(std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; }

// Moves `cut` back onto a character boundary so a preview never splits one.
std::size_t boundary_before(std::string_view text, std::size_t cut) {
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Keeps at most `bytes` bytes, cut back past UTF-8 continuation bytes (10xxxxxx). For "aé" (61 C3
// A9) and 2 bytes, the cut lands on A9 and moves back to 1, giving "a".
std::string_view head(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  return text.substr(0, boundary_before(text, bytes));
}

// The last `bytes` bytes, with the start moved forward past continuation bytes, so the result may
// be shorter than `bytes` but never begins mid-character.
std::string_view tail(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t start = text.size() - bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// Writes the file readable by its owner only: request bodies hold the
// whole conversation.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // Mode 0600 applies only when open creates the file; the fchmod below also narrows a file that
  // already existed with wider rights.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `written`; an EINTR
  // interruption just retries the same write.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// The reader's complaint when the body text does not read back as JSON.
// The writer repairs what it cannot spell, so the check only backs the
// request's log line: without that line the body is not read back at all.
std::optional<std::string> json_fault(const std::string& body) {
  // With Info logging off, the caller's Info line prints nothing, so the second pass that parses
  // the body is skipped and no fault is reported.
  if (!vq_infra::log::enabled(vq_infra::log::Level::Info, kTarget)) return std::nullopt;
  auto parsed = vq_infra::json::parse(body);
  if (parsed) return std::nullopt;
  return parsed.error().message;
}

// A status that reason_phrase leaves empty prints as its number followed by "<unknown status
// code>".
std::string status_text(long status) {
  std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}


}  // namespace

std::shared_ptr<http::HttpClient> shared_http_client() {
  // A function-local static is initialised once even under concurrent first calls, so every caller
  // shares one client and later calls only copy the shared_ptr.
  static std::shared_ptr<http::HttpClient> client = [] {
    // Model calls come from the server's connection loops: they run there.
    auto built = http::HttpClient::create({.on_calling_loop = true});
    // Callers have no error path for this, so a failed build ends the process.
    if (!built) {
      std::cerr << "Failed to build HTTP client: " << built.error().message << std::endl;
      std::abort();
    }
    return *built;
  }();
  return client;
}

bool prompt_dump_flag(const char* value) {
  if (!value) return false;
  std::string text(value);
  // The value is lowercased first, so "TRUE" and "True" count; anything else, such as "yes" or
  // "on", is false.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true";
}

bool prompt_dump_enabled() {
  // Read once per process, so a later change to the variable has no effect; a provider can still
  // override its own flag with set_prompt_dump.
  static const bool enabled = prompt_dump_flag(vq_infra::process::env_setting("LLM_PROMPT_DUMP"));
  return enabled;
}

std::vector<const ChatMessage*> prepare_messages(std::span<const ChatMessage> messages) {
  std::vector<const ChatMessage*> kept;
  kept.reserve(messages.size());
  for (const auto& message : messages) {
    // Only string content can be empty here; a message without content or with non-string content
    // gives a null `text` and is kept.
    const auto* text = message.content ? std::get_if<std::string>(&*message.content) : nullptr;
    bool empty_text = text && text->empty();
    bool has_calls = message.tool_calls && !message.tool_calls->empty();
    // An assistant message with "" and no tool calls is dropped; the same message with a tool
    // call, or a "tool" answer with "", is kept.
    if (empty_text && !has_calls && message.role != "tool") {
      VQ_DEBUG(kTarget, "Dropping empty {} message before sending to proxy API", message.role);
      continue;
    }
    // These are pointers into the caller's span, so those messages must outlive the returned
    // vector and any body built from it.
    kept.push_back(&message);
  }
  return kept;
}

namespace {

// The body's text in the making. The keys come in a fixed order; an extra
// parameter named like one of them is written in its place instead, and the
// others follow the fixed keys, in the map's order, as setting them one by
// one on an ordered object would leave them.
class BodyWriter {
 public:
  // Both references are held, so `out` and `extra` must outlive the writer. written_ holds views
  // of the keys, which are string literals or keys of `extra`.
  BodyWriter(std::string& out, const std::map<std::string, ordered_json>& extra) : out_(out), extra_(extra) {}

  // Writes `key` with the extra parameter's value or else `write_own`'s.
  template <class WriteOwn>
  void field(std::string_view key, WriteOwn&& write_own) {
    // The first field opens the object. written_ also records which keys are already present, for
    // finish to skip.
    out_ += written_.empty() ? '{' : ',';
    written_.push_back(key);
    vq_infra::json::append_quoted(out_, key);
    out_ += ':';
    // Skipping find on an empty map avoids building a std::string key for every fixed field in the
    // common case.
    auto given = extra_.empty() ? extra_.end() : extra_.find(std::string(key));
    // An extra parameter's value replaces the writer's own value and stays in the fixed key's
    // position.
    if (given != extra_.end()) out_ += vq_infra::json::to_string(given->second);
    else write_own();
  }

  void finish() {
    // Leftover extra parameters come in std::map order, sorted by key. field finds each one in
    // extra_, so the empty lambda never runs. With extra {top_p, temperature} and no
    // request.temperature, the body ends ..."temperature":…,"top_p":…}.
    for (const auto& [key, value] : extra_) {
      if (std::ranges::find(written_, std::string_view(key)) != written_.end()) continue;
      field(key, [] {});
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  const std::map<std::string, ordered_json>& extra_;
  std::vector<std::string_view> written_;
};

// Only string content counts toward the reserve estimate; other content adds 0.
std::size_t text_size(const ChatMessage& message) {
  const auto* text = message.content ? std::get_if<std::string>(&*message.content) : nullptr;
  return text ? text->size() : 0;
}

}  // namespace

std::string build_request_body(const ChatRequest& request, const std::vector<const ChatMessage*>& messages,
                               std::string_view model, bool stream) {
  // Written straight into the text: building the tree first cost most of the
  // relay's JSON work.
  std::string out;
  // Two 100-byte messages with model "gpt-4o" reserve 256 + 6 + 2 × (64 + 100) = 590 bytes; a
  // larger body simply grows past the reserve.
  std::size_t expected = 256 + model.size();
  for (const ChatMessage* message : messages) expected += 64 + text_size(*message);
  out.reserve(expected);
  BodyWriter body(out, request.extra_params);
  // Key order is model, messages and stream, then the optional keys below, then leftover extra
  // parameters.
  body.field("model", [&] { vq_infra::json::append_quoted(out, model); });
  body.field("messages", [&] {
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out += ',';
      messages[i]->append_json(out);
    }
    out += ']';
  });
  body.field("stream", [&] { vq_infra::json::append_bool(out, stream); });
  // include_usage asks for usage counts in the stream; it is sent only on streamed calls.
  if (stream) body.field("stream_options", [&] { out += R"({"include_usage":true})"; });
  // Each optional key is written here only when the request sets it; otherwise an extra parameter
  // of that name can still add it in finish.
  if (request.temperature) body.field("temperature", [&] { out += vq_infra::json::to_string(*request.temperature); });
  if (request.max_tokens) body.field("max_tokens", [&] { vq_infra::json::append_u64(out, *request.max_tokens); });
  if (request.tools) body.field("tools", [&] { out += vq_infra::json::to_string(to_openai_tools(*request.tools)); });
  if (request.tool_choice)
    body.field("tool_choice", [&] { out += vq_infra::json::to_string(tool_choice_value(*request.tool_choice)); });
  body.finish();
  return out;
}

// Chat id "a/b", model "openai/gpt-4o" and suffix "proxy_body.json" give
// "a_b_openai_gpt-4o_proxy_body.json"; without a chat id the name starts with "-_".
std::string dump_file_name(const std::optional<std::string>& chat_id, std::string_view model,
                           std::string_view suffix) {
  // The chat id comes from the client: no separator may turn it into a path.
  std::string chat(label(chat_id));
  std::ranges::replace(chat, '/', '_');
  std::ranges::replace(chat, '\\', '_');
  std::string model_part(model);
  std::ranges::replace(model_part, '/', '_');
  return fmt::format("{}_{}_{}", chat, model_part, suffix);
}

// url_ and authorization_ are built from api_base_ and api_key_, which the header declares before
// them; reordering those fields would read them before they are set.
LiteLLMProxyProvider::LiteLLMProxyProvider(std::string api_key, std::string api_base,
                                           std::shared_ptr<http::HttpClient> client)
    : api_key_(std::move(api_key)),
      api_base_(std::move(api_base)),
      url_(api_base_ + "/chat/completions"),
      authorization_("Bearer " + api_key_),
      client_(std::move(client)),
      dump_dir_(std::filesystem::path("logs") / "llm_prompts" / "proxy"),
      prompt_dump_(prompt_dump_enabled()) {}

boost::asio::awaitable<std::expected<http::Response, ProviderError>> LiteLLMProxyProvider::send_with_422_retry(
    std::string body, bool streaming, const std::optional<std::string>& chat_id, std::string_view model) {
  // The request is built once and resent unchanged on the 422 retry; the dump below writes
  // request.body after the first send.
  http::Request request;
  request.url = url_;
  request.headers = {{"Authorization", authorization_}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.streaming = streaming;
  for (int attempt = 1;; ++attempt) {
    auto response = co_await client_->send(request);
    // A transport failure ends the call at once, with no retry.
    if (!response) co_return std::unexpected(ProviderError{response.error().message, {}});
    long status = response->status();
    // A 2xx response is returned unread, so the streamed call can consume its body as it arrives.
    if (status >= 200 && status < 300) co_return std::move(*response);
    auto answer = co_await response->read_all();
    // A body that fails to read leaves the error text empty, and the status still decides what
    // happens.
    std::string answer_text = answer ? *answer : std::string{};
    // Only the first attempt retries on 422, and it dumps the exact body whatever prompt_dump_
    // says. So 422 then 200 returns the 200, while 422 then 422 returns "LiteLLM Proxy API error
    // (422 …): " plus the second answer.
    if (status == 422 && attempt == 1) {
      std::error_code ignored;
      std::filesystem::create_directories(dump_dir_, ignored);
      auto path = dump_dir_ / dump_file_name(chat_id, model, "422_body.json");
      (void)write_private_file(path, request.body);
      VQ_ERROR(kTarget, "[proxy] 422 body dumped to {} ({} bytes), retrying: {}", path.string(), request.body.size(),
               head(answer_text, 200));
      continue;
    }
    co_return std::unexpected(
        ProviderError{fmt::format("LiteLLM Proxy API error ({}): {}", status_text(status), answer_text), {}});
  }
}

boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> LiteLLMProxyProvider::chat(ChatRequest request,
                                                                                             std::string model) {
  auto messages = prepare_messages(request.messages);
  std::string body = build_request_body(request, messages, model, false);
  if (auto fault = json_fault(body)) {
    VQ_ERROR(kTarget, "[proxy] INVALID JSON body! chat={} model={} body_size={:.1f}KB error={} tail={}",
             label(request.chat_id), model, kilobytes(body.size()), *fault, tail(body, 200));
  } else {
    VQ_INFO(kTarget, "[proxy] Request: chat={} model={} messages={} body_size={:.1f}KB json=valid",
            label(request.chat_id), model, messages.size(), kilobytes(body.size()));
  }
  auto response = co_await send_with_422_retry(std::move(body), false, request.chat_id, model);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto text = co_await response->read_all();
  if (!text) co_return std::unexpected(ProviderError{text.error().message, {}});
  // A decode failure and an empty choices list both become ProviderErrors; only the first choice
  // is used.
  auto answer = read_response(*text);
  if (!answer) co_return std::unexpected(ProviderError{"error decoding response body: " + answer.error(), {}});
  if (answer->choices.empty()) co_return std::unexpected(ProviderError{"No choices in response", {}});
  auto& message = answer->choices.front().message;
  ChatResponse result;
  result.finish_reason = std::move(answer->choices.front().finish_reason);
  result.content = std::move(message.content);
  if (message.tool_calls) {
    for (auto& call : *message.tool_calls) {
      // Each tool call keeps its id, function name and arguments text, and the arguments stay
      // undecoded here.
      result.tool_calls.push_back({std::move(call.id), std::move(call.function.name), std::move(call.function.arguments)});
    }
  }
  // to_token_usage folds the cache counts into the prompt count.
  if (answer->usage) result.usage = to_token_usage(*answer->usage);
  // The model the gateway reports wins; the requested name is used when the answer omits it.
  result.model = answer->model ? std::move(*answer->model) : model;
  co_return result;
}

boost::asio::awaitable<std::expected<ChatStream, ProviderError>> LiteLLMProxyProvider::chat_stream(
    ChatRequest request, std::string model) {
  auto messages = prepare_messages(request.messages);
  std::string body = build_request_body(request, messages, model, true);
  if (auto fault = json_fault(body)) {
    VQ_ERROR(kTarget, "[proxy] INVALID JSON body! chat={} session={} model={} body_size={:.1f}KB error={}",
             label(request.chat_id), label(request.session_id), model, kilobytes(body.size()), *fault);
  } else {
    VQ_INFO(kTarget, "[proxy] Streaming request: chat={} session={} model={} messages={} body_size={:.1f}KB json=valid",
            label(request.chat_id), label(request.session_id), model, messages.size(), kilobytes(body.size()));
  }
  // Dump failures are only logged as warnings, and the request goes out either way.
  if (prompt_dump_) {
    std::error_code ignored;
    std::filesystem::create_directories(dump_dir_, ignored);
    auto path = dump_dir_ / dump_file_name(request.chat_id, model, "proxy_body.json");
    if (auto written = write_private_file(path, body); written) {
      VQ_INFO(kTarget, "[proxy] Body dumped to {} ({} bytes)", path.string(), body.size());
    } else {
      VQ_WARN(kTarget, "[proxy] Failed to dump body: {}", written.error());
    }
  }
  auto response = co_await send_with_422_retry(std::move(body), true, request.chat_id, model);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The unread 2xx body goes to make_sse_stream, and the returned ChatStream pulls its items from
  // that source.
  co_return ChatStream(make_sse_stream(body_of(std::move(*response))));
}

}  // namespace vq_core::llm::providers::proxy
