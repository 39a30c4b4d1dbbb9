/*
 * Relays chat completions, in the chat-completions JSON shape, to the provider registry, and lists
 * the models that the registry's configuration names. A chat request is parsed and its key is
 * checked against LLM_PROXY_API_KEY. It is then converted into the core ChatRequest and sent to
 * the "router" provider, or else to the first registered provider. Non-streaming answers are
 * written as JSON text directly, and streaming ones are opened by open_completion_stream. Both
 * kinds of call are cancelled when the client leaves.
 */
#include "server/api/llm_proxy.h"

#include "core/llm/chat_message_json.h"
#include "core/llm/registry.h"
#include "infra/crypto/digest.h"
#include "infra/json/direct_writer.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "server/api/llm_proxy_stream.h"
#include "server/http/extract.h"
#include "server/types/requests.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

namespace vq_server::api::llm_proxy {
namespace {

constexpr const char* kTarget = "vq_server::api::llm_proxy";
using vq_core::llm::ChatMessage;
using vq_core::llm::ChatRequest;
using vq_core::llm::LLMRegistry;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

using types::ProxyChatMessage;

// Fields that the relay does not pass on (top_p, n, the penalties, stop, response_format, seed and
// user) are still read and then discarded; nothing below uses them.
struct ChatCompletionRequest {
  static constexpr std::string_view json_name = "ChatCompletionRequest";
  std::string model;
  std::vector<ProxyChatMessage> messages;
  bool stream = false;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> tool_choice;
  static ChatCompletionRequest read_json(RecordReader& r) {
    ChatCompletionRequest q;
    q.model = r.required<std::string>("model");
    q.messages = r.required<std::vector<ProxyChatMessage>>("messages");
    q.stream = r.field<bool>("stream", false);
    q.temperature = r.optional<double>("temperature");
    r.optional<double>("top_p");
    r.optional<std::uint32_t>("n");
    q.max_tokens = r.optional<std::uint32_t>("max_tokens");
    q.max_completion_tokens = r.optional<std::uint32_t>("max_completion_tokens");
    r.optional<double>("presence_penalty");
    r.optional<double>("frequency_penalty");
    r.optional<Json>("stop");
    q.tools = r.optional<std::vector<Json>>("tools");
    q.tool_choice = r.optional<Json>("tool_choice");
    r.optional<Json>("response_format");
    r.optional<std::int64_t>("seed");
    r.optional<std::string>("user");
    return q;
  }
};

// Error bodies take the shape {"error":{"message":...,"type":...,"code":...}}.
Json error_body(std::string_view message, std::string_view type, std::string_view code) {
  Json inner = Json::object();
  inner["message"] = message;
  inner["type"] = type;
  inner["code"] = code;
  Json j = Json::object();
  j["error"] = std::move(inner);
  return j;
}

http::Response json_answer(unsigned status, const Json& body) {
  return http::Response::json(status, vq_infra::json::to_string(body));
}

// The token after "Bearer " of a well-formed Authorization header, untrimmed.
std::optional<std::string> bearer_token(const http::Headers& headers) {
  // A header holding any control byte other than tab, or any byte above 126, yields no token;
  // check_api_key then compares the empty string, which no listed key can be.
  auto value = headers.get("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  // The prefix is case-sensitive with exactly one space, so "bearer x" gives no token and "Bearer
  // x" gives " x".
  if (!value->starts_with(kPrefix)) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view text) {
  const std::string bytes = vq_infra::crypto::sha256(text);
  Digest digest{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), digest.size()), digest.begin());
  return digest;
}

// The digests of the keys LLM_PROXY_API_KEY lists, made again only when the
// variable changes: hashing every key on every request cost a share of the
// relay's time. Empty pieces of the list admit nothing and are left out.
const std::vector<Digest>& key_digests(const char* keys) {
  // Being thread_local, each thread keeps its own list and rebuilds it on its first call or
  // whenever the variable's text differs from what that thread last saw. Listed keys are trimmed,
  // so "a, b" admits the token "b", while the token " b" matches nothing. The returned reference
  // stays valid until this thread's next call.
  thread_local std::string listed;
  thread_local std::vector<Digest> digests;
  if (listed != keys) {
    listed = keys;
    digests.clear();
    std::string_view rest = listed;
    while (true) {
      auto comma = rest.find(',');
      std::string_view key = trim(rest.substr(0, comma));
      if (!key.empty()) digests.push_back(digest_of(key));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return digests;
}

// A missing or null content gives none, and text is moved out. An array becomes content parts when
// it reads as such. Anything else, including an unreadable array or a number such as 42, is passed
// on as its JSON text, here "42".
std::optional<vq_core::llm::MessageContent> convert_content(std::optional<Json>& content) {
  if (!content || content->is_null()) return std::nullopt;
  if (content->is_string()) return std::move(content->get_ref<std::string&>());
  if (content->is_array()) {
    if (auto parts = vq_core::llm::read_content_parts(*content)) return std::move(*parts);
  }
  return vq_infra::json::to_string(*content);
}

// Tool calls of an earlier assistant turn go back to the model with it, so
// the tool answers that follow refer to calls it can see.
std::optional<std::vector<vq_core::llm::AssistantToolCall>> convert_tool_calls(
    const std::optional<std::vector<Json>>& calls) {
  if (!calls) return std::nullopt;
  // Wrapping the calls in an assistant message reuses the message reader; if the reader rejects
  // them, the calls are dropped and the message goes on without them.
  Json message = {{"role", "assistant"}, {"tool_calls", *calls}};
  auto read = vq_core::llm::read_chat_message(message);
  if (!read) return std::nullopt;
  return std::move(read->tool_calls);
}

// Takes the texts out of `messages`, which are read once.
std::vector<ChatMessage> convert_messages(std::vector<ProxyChatMessage>& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    ChatMessage message;
    message.role = std::move(m.role);
    message.content = convert_content(m.content);
    message.name = std::move(m.name);
    message.tool_calls = convert_tool_calls(m.tool_calls);
    message.tool_call_id = std::move(m.tool_call_id);
    out.push_back(std::move(message));
  }
  return out;
}

// Only entries of type "function" whose "function" object holds a textual name are kept, and
// others are skipped without error; missing or non-object parameters become an empty object
// schema.
std::vector<vq_core::tools::ToolDefinition> convert_tools(const std::vector<Json>& tools) {
  std::vector<vq_core::tools::ToolDefinition> out;
  for (const auto& tool : tools) {
    if (!tool.is_object() || tool.value("type", "") != "function") continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    vq_core::tools::ToolDefinition definition;
    definition.name = name->get<std::string>();
    if (auto d = function->find("description"); d != function->end() && d->is_string())
      definition.description = d->get<std::string>();
    auto parameters = function->find("parameters");
    definition.parameters = parameters != function->end() && parameters->is_object()
                                ? *parameters
                                : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back(std::move(definition));
  }
  return out;
}

// "auto", "none" and "required" map to their choices, and any other string gives no choice; an
// object needs function.name as text to pick that function.
std::optional<vq_core::llm::ToolChoice> convert_tool_choice(const std::optional<Json>& choice) {
  using vq_core::llm::ToolChoice;
  if (!choice) return std::nullopt;
  if (choice->is_string()) {
    auto text = choice->get<std::string>();
    if (text == "auto") return ToolChoice::automatic();
    if (text == "none") return ToolChoice::none();
    if (text == "required") return ToolChoice::required();
    return std::nullopt;
  }
  if (choice->is_object()) {
    auto function = choice->find("function");
    if (function != choice->end() && function->is_object()) {
      auto name = function->find("name");
      if (name != function->end() && name->is_string()) return ToolChoice::function(name->get<std::string>());
    }
  }
  return std::nullopt;
}

// Only the one aliased name is rewritten, to DEFAULT_MINI_MODEL when that is set and otherwise to
// a fixed fallback name; every other requested model passes through unchanged.
std::string resolve_model(const std::string& requested) {
  if (requested != "gpt-4.1-mini") return requested;
  const char* mini = vq_infra::process::env_setting("DEFAULT_MINI_MODEL");
  return mini ? std::string(mini) : std::string("gpt-5-mini");
}

std::uint64_t unix_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock before the epoch gives 0 instead of a wrapped unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// When indexed is set, each call's position is added as "index"; stream_tool_calls asks for this
// and completion_answer does not.
Json tool_calls_json(const std::vector<vq_core::llm::ChatToolCall>& calls, bool indexed) {
  Json out = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json call = Json::object();
    if (indexed) call["index"] = i;
    call["id"] = calls[i].id;
    call["type"] = "function";
    call["function"] = Json{{"name", calls[i].name}, {"arguments", calls[i].arguments}};
    out.push_back(std::move(call));
  }
  return out;
}

// The answer's text, written straight: building it as a tree first cost as
// much as reading the gateway's answer. Keys and spelling are those of the
// stream's chunks and of the JSON writer.
std::string completion_answer(const vq_core::llm::ChatResponse& answer) {
  namespace json = vq_infra::json;
  // Without content, the message's content is written as the empty string, not null.
  const std::string_view content = answer.content ? std::string_view(*answer.content) : std::string_view();
  std::string out;
  out.reserve(320 + content.size());
  out += R"({"id":)";
  json::append_quoted(out, completion_id());
  out += R"(,"object":"chat.completion","created":)";
  json::append_u64(out, unix_seconds());
  out += R"(,"model":)";
  json::append_quoted(out, answer.model);
  out += R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)";
  json::append_quoted(out, content);
  if (!answer.tool_calls.empty()) {
    out += R"(,"tool_calls":)";
    out += json::to_string(tool_calls_json(answer.tool_calls, false));
  }
  out += R"(},"finish_reason":)";
  // The provider's own reason is kept; only when it gives none does the reason become "tool_calls"
  // if calls came back, else "stop".
  json::append_quoted(out, finish_reason_of(answer.finish_reason, !answer.tool_calls.empty()));
  out += R"(}],"usage":)";
  // usage is written as null when the provider reported none.
  if (const auto& usage = answer.usage) {
    out += R"({"prompt_tokens":)";
    json::append_u64(out, usage->prompt_tokens);
    out += R"(,"completion_tokens":)";
    json::append_u64(out, usage->completion_tokens);
    out += R"(,"total_tokens":)";
    json::append_u64(out, usage->total_tokens);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// Runs a model call for a client that may leave before it ends: the
// client's departure cancels the call and the gateway request under it,
// which would otherwise run to its time limit while holding the client's
// socket, a connection slot and a gateway connection. Nothing when the
// client left.
template <class T>
asio::awaitable<std::optional<T>> while_client_stays(const http::Request& req, asio::awaitable<T> call) {
  // The flag and the emit are posted to this coroutine's executor, so they run there whatever
  // thread reports the departure; the shared pointers keep both alive if the departure comes after
  // this function has returned.
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto departed = std::make_shared<bool>(false);
  req.on_departure([stop, departed, executor] {
    asio::post(executor, [stop, departed] {
      *departed = true;
      stop->emit(asio::cancellation_type::terminal);
    });
  });
  std::optional<T> result;
  try {
    // The call runs as its own coroutine so that the bound slot reaches everything it awaits, and
    // terminal cancellation asks each operation below it to stop.
    result = co_await asio::co_spawn(executor, std::move(call),
                                     asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
  } catch (const std::exception&) {
    // A cancelled call may end in an exception anywhere below it.
    if (!*departed) throw;
  }
  // Once the client has left, the answer is dropped even if it arrived, and that is also the only
  // case in which an exception is swallowed.
  if (*departed) {
    VQ_INFO(kTarget, "LLM proxy: client went away before the answer; model call cancelled");
    co_return std::nullopt;
  }
  co_return result;
}

// What the server writes to a client that has gone: nobody reads it.
http::Response departed_answer() {
  return json_answer(500, error_body("Client went away", "server_error", "internal_error"));
}

// A provider registered as "router" wins; otherwise the first name from list_providers is used,
// and null comes back when none is registered, which chat_completions answers with 503.
std::shared_ptr<vq_core::llm::LLMProvider> choose_provider(const LLMRegistry& registry) {
  if (auto router = registry.get("router")) return router;
  auto names = registry.list_providers();
  return names.empty() ? nullptr : registry.get(names.front());
}

asio::awaitable<http::Response> chat_completions(std::shared_ptr<LLMRegistry> registry, http::Request& req) {
  // Every member is read (tools and tool_choice as whole values): built whole.
  auto body = http::read_json_body<ChatCompletionRequest>(req, vq_infra::json::Build::Whole);
  // Body errors are answered before the key is checked, so a malformed request without a key gets
  // the body's error rather than 401.
  if (!body) co_return std::move(body.error());
  if (auto refused = check_api_key(req.headers)) co_return std::move(*refused);
  auto provider = choose_provider(*registry);
  if (!provider) {
    VQ_ERROR(kTarget, "LLM proxy: no provider available");
    co_return json_answer(503, error_body("No LLM provider available", "server_error", "internal_error"));
  }
  // The request borrows these until the provider call (or the stream's opening) ends.
  const std::vector<ChatMessage> messages = convert_messages(body->messages);
  const auto tools = body->tools ? convert_tools(*body->tools) : std::vector<vq_core::tools::ToolDefinition>{};
  const std::string model = resolve_model(body->model);
  ChatRequest request;
  request.messages = messages;
  request.temperature = body->temperature;
  // max_tokens wins over max_completion_tokens when both are sent.
  request.max_tokens = body->max_tokens ? body->max_tokens : body->max_completion_tokens;
  // Tools are attached as a span over the local vector, and only when at least one survived
  // conversion.
  if (!tools.empty()) request.tools = std::span<const vq_core::tools::ToolDefinition>(tools);
  request.tool_choice = convert_tool_choice(body->tool_choice);
  request.chat_id = "llm_proxy";
  request.stream = body->stream;

  if (body->stream) {
    // Only whether a well-formed bearer header was present is passed on, not the token itself.
    const bool has_token = bearer_token(req.headers).has_value();
    auto opened =
        co_await while_client_stays(req, open_completion_stream(std::move(provider), std::move(request), model, has_token));
    if (!opened) co_return departed_answer();
    co_return std::move(*opened);
  }
  auto called = co_await while_client_stays(req, provider->chat(std::move(request), model));
  if (!called) co_return departed_answer();
  auto& answer = *called;
  // A provider failure is logged with all its causes but answered with its top message only, as
  // 500.
  if (!answer) {
    VQ_ERROR(kTarget, "LLM proxy chat completion failed: {}", answer.error().with_causes());
    co_return json_answer(500, server_error_body(answer.error().message));
  }
  co_return http::Response::json(200, completion_answer(*answer));
}

asio::awaitable<http::Response> list_models(std::shared_ptr<LLMRegistry> registry, http::Request& req) {
  if (auto refused = check_api_key(req.headers)) co_return std::move(*refused);
  // One timestamp serves every listed model.
  const std::uint64_t created = unix_seconds();
  Json data = Json::array();
  std::set<std::string> listed;
  for (const auto& [provider_name, provider] : registry->config().providers) {
    for (const auto& model : provider.model_list) {
      // A model name listed by several providers appears once, owned by the first provider in
      // configuration order.
      if (!listed.insert(model.model_name).second) continue;
      Json entry = Json::object();
      entry["id"] = model.model_name;
      entry["object"] = "model";
      entry["created"] = created;
      entry["owned_by"] = provider_name;
      // Unknown token limits are written as null, and a missing mode as "chat".
      entry["max_input_tokens"] = vq_infra::json::or_null(model.model_info.max_input_tokens);
      entry["max_output_tokens"] = vq_infra::json::or_null(model.model_info.max_output_tokens);
      entry["mode"] = model.model_info.mode.value_or("chat");
      data.push_back(std::move(entry));
    }
  }
  Json j = Json::object();
  j["object"] = "list";
  j["data"] = std::move(data);
  co_return json_answer(200, j);
}

}  // namespace

std::string finish_reason_of(const std::optional<std::string>& given, bool has_tool_calls) {
  if (given) return *given;
  return has_tool_calls ? "tool_calls" : "stop";
}

Json usage_json(const vq_core::llm::TokenUsage& usage) {
  Json j = Json::object();
  j["prompt_tokens"] = usage.prompt_tokens;
  j["completion_tokens"] = usage.completion_tokens;
  j["total_tokens"] = usage.total_tokens;
  return j;
}

Json stream_tool_calls(const std::vector<vq_core::llm::ChatToolCall>& calls) { return tool_calls_json(calls, true); }

// Writes the 16 bytes of a random UUID as hex, high nibble first, giving 32 lowercase digits; byte
// 0xa3 gives "a3".
std::string uuid_hex() {
  // Seeded once per thread from the system: these ids need to be unique, not
  // secret, and the system's generator costs a system call per id.
  thread_local boost::uuids::random_generator_mt19937 generator;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : generator()) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

// Ids are "chatcmpl-" followed by those 32 digits.
std::string completion_id() { return "chatcmpl-" + uuid_hex(); }

Json server_error_body(std::string_view message) { return error_body(message, "server_error", "internal_error"); }

// Warns on each call while the variable is unset or empty, which is the same condition under which
// check_api_key admits every request.
void warn_when_unguarded() {
  const char* keys = vq_infra::process::env_setting("LLM_PROXY_API_KEY");
  if (keys == nullptr || *keys == '\0') {
    VQ_WARN(kTarget, "LLM_PROXY_API_KEY is not set: /v1/chat/completions and /v1/models accept requests without "
                     "an API key");
  }
}

std::optional<http::Response> check_api_key(const http::Headers& headers) {
  const char* keys = vq_infra::process::env_setting("LLM_PROXY_API_KEY");
  // An unset or empty variable turns the check off, and every request is then admitted.
  if (keys == nullptr || *keys == '\0') return std::nullopt;
  // Digests, so the comparison takes the same time whatever the lengths;
  // every key is compared so the time taken does not tell which one matched.
  const Digest token = digest_of(bearer_token(headers).value_or(""));
  // A list made only of empty pieces, such as ",", leaves no digests, so every request is then
  // refused.
  bool accepted = false;
  for (const Digest& key : key_digests(keys)) {
    if (CRYPTO_memcmp(token.data(), key.data(), token.size()) == 0) accepted = true;
  }
  if (accepted) return std::nullopt;
  return json_answer(401, error_body("Invalid or missing API key", "authentication_error", "invalid_api_key"));
}

// Each handler holds its own share of the registry, keeping it alive as long as the router holds
// the handler.
http::Router routes(std::shared_ptr<LLMRegistry> registry) {
  http::Router router;
  router.post("/chat/completions", [registry](http::Request& req) { return chat_completions(registry, req); });
  router.get("/models", [registry](http::Request& req) { return list_models(registry, req); });
  return router;
}

}  // namespace vq_server::api::llm_proxy
