#include "core/llm/providers/proxy/response_types.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace vq_core::llm::providers::proxy {
namespace {

using json = nlohmann::json;

// Builds a JSON value like the library's own parser, but refuses an object
// that repeats a key instead of silently keeping the last value.
class StrictDomBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    json* slot = place(json::object());
    stack_.push_back(slot);
    return slot != nullptr;
  }
  bool key(string_t& value) override {
    json& object = *stack_.back();
    if (object.contains(value)) return fail(fmt::format("duplicate field `{}`", value));
    pending_ = &object[value];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* slot = place(json::array());
    stack_.push_back(slot);
    return slot != nullptr;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

 private:
  template <class V>
  bool put(V&& value) {
    return place(json(std::forward<V>(value))) != nullptr;
  }
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  std::vector<json*> stack_;
  json* pending_ = nullptr;
};

std::expected<json, std::string> parse_strict(std::string_view text) {
  StrictDomBuilder builder;
  bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

// Reading failures travel as this exception inside one reader call only.
struct ReadFault {
  std::string text;
};

std::string type_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

[[noreturn]] void wrong_type(const json& value, std::string_view expected) {
  throw ReadFault{fmt::format("invalid type: {}, expected {}", type_text(value), expected)};
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) throw ReadFault{fmt::format("missing field `{}`", key)};
  return *value;
}

const json& as_record(const json& value, std::string_view name) {
  if (!value.is_object()) wrong_type(value, fmt::format("struct {}", name));
  return value;
}

std::string as_text(const json& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.get<std::string>();
}

std::uint32_t as_u32(const json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
    throw ReadFault{fmt::format("invalid value: integer `{}`, expected u32", number)};
  }
  if (value.is_number_integer()) {
    throw ReadFault{fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>())};
  }
  wrong_type(value, "u32");
}

template <class F>
auto optional_of(const json& object, const char* key, F read) -> std::optional<decltype(read(object))> {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  return read(*value);
}

template <class F>
auto list_of(const json& value, F read) -> std::vector<decltype(read(value))> {
  if (!value.is_array()) wrong_type(value, "a sequence");
  std::vector<decltype(read(value))> items;
  items.reserve(value.size());
  for (const auto& element : value) items.push_back(read(element));
  return items;
}

OpenAIUsage read_usage(const json& value) {
  const json& object = as_record(value, "OpenAIUsage");
  OpenAIUsage usage;
  usage.prompt_tokens = as_u32(required(object, "prompt_tokens"));
  usage.completion_tokens = as_u32(required(object, "completion_tokens"));
  usage.total_tokens = as_u32(required(object, "total_tokens"));
  usage.prompt_tokens_details = optional_of(object, "prompt_tokens_details", [](const json& details) {
    return OpenAIPromptTokensDetails{
        optional_of(as_record(details, "OpenAIPromptTokensDetails"), "cached_tokens", as_u32)};
  });
  usage.cache_creation_input_tokens = optional_of(object, "cache_creation_input_tokens", as_u32);
  usage.cache_read_input_tokens = optional_of(object, "cache_read_input_tokens", as_u32);
  return usage;
}

OpenAIToolCall read_tool_call(const json& value) {
  const json& object = as_record(value, "OpenAIToolCall");
  OpenAIToolCall call;
  call.id = as_text(required(object, "id"));
  const json& function = as_record(required(object, "function"), "OpenAIFunctionCall");
  call.function.name = as_text(required(function, "name"));
  call.function.arguments = as_text(required(function, "arguments"));
  return call;
}

OpenAIChoice read_choice(const json& value) {
  const json& object = as_record(value, "OpenAIChoice");
  const json& message = as_record(required(object, "message"), "OpenAIMessage");
  OpenAIChoice choice;
  choice.message.content = optional_of(message, "content", as_text);
  choice.message.tool_calls = optional_of(message, "tool_calls", [](const json& calls) {
    return list_of(calls, read_tool_call);
  });
  return choice;
}

OpenAIStreamToolCall read_stream_tool_call(const json& value) {
  const json& object = as_record(value, "OpenAIStreamToolCall");
  OpenAIStreamToolCall call;
  call.index = optional_of(object, "index", as_u32);
  call.id = optional_of(object, "id", as_text);
  call.function = optional_of(object, "function", [](const json& function) {
    const json& record = as_record(function, "OpenAIStreamFunction");
    return OpenAIStreamFunction{optional_of(record, "name", as_text),
                                optional_of(record, "arguments", as_text)};
  });
  return call;
}

OpenAIStreamChoice read_stream_choice(const json& value) {
  const json& object = as_record(value, "OpenAIStreamChoice");
  const json& delta = as_record(required(object, "delta"), "OpenAIDelta");
  OpenAIStreamChoice choice;
  choice.delta.content = optional_of(delta, "content", as_text);
  choice.delta.tool_calls = optional_of(delta, "tool_calls", [](const json& calls) {
    return list_of(calls, read_stream_tool_call);
  });
  choice.finish_reason = optional_of(object, "finish_reason", as_text);
  return choice;
}

template <class Record, class F>
std::expected<Record, std::string> read_document(std::string_view text, F read) {
  auto document = parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  try {
    return read(*document);
  } catch (const ReadFault& fault) {
    return std::unexpected(fault.text);
  }
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

std::expected<OpenAIResponse, std::string> read_response(std::string_view text) {
  return read_document<OpenAIResponse>(text, [](const json& value) {
    const json& object = as_record(value, "OpenAIResponse");
    OpenAIResponse response;
    response.choices = list_of(required(object, "choices"), read_choice);
    response.usage = optional_of(object, "usage", read_usage);
    response.model = optional_of(object, "model", as_text);
    return response;
  });
}

std::expected<OpenAIStreamChunk, std::string> read_stream_chunk(std::string_view text) {
  return read_document<OpenAIStreamChunk>(text, [](const json& value) {
    const json& object = as_record(value, "OpenAIStreamChunk");
    OpenAIStreamChunk chunk;
    chunk.choices = list_of(required(object, "choices"), read_stream_choice);
    chunk.usage = optional_of(object, "usage", read_usage);
    chunk.model = optional_of(object, "model", as_text);
    return chunk;
  });
}

std::optional<std::string> read_gateway_error(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("error");
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto message = it->find("message");
    if (message != it->end() && message->is_string()) return message->get<std::string>();
  }
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::uint32_t> reported_cached_tokens(const OpenAIUsage& usage) {
  if (usage.cache_read_input_tokens) return usage.cache_read_input_tokens;
  if (usage.prompt_tokens_details) return usage.prompt_tokens_details->cached_tokens;
  return std::nullopt;
}

TokenUsage to_token_usage(const OpenAIUsage& usage) {
  TokenUsage tokens;
  tokens.cached_tokens = reported_cached_tokens(usage);
  tokens.cache_creation_tokens = usage.cache_creation_input_tokens;
  // Only the Anthropic-style counts come on top of the prompt count; the
  // OpenAI details' count is a part of it already.
  tokens.prompt_tokens = saturating_add(usage.prompt_tokens, usage.cache_read_input_tokens.value_or(0));
  tokens.prompt_tokens = saturating_add(tokens.prompt_tokens, usage.cache_creation_input_tokens.value_or(0));
  tokens.completion_tokens = usage.completion_tokens;
  tokens.total_tokens = saturating_add(tokens.prompt_tokens, tokens.completion_tokens);
  return tokens;
}

}  // namespace vq_core::llm::providers::proxy
