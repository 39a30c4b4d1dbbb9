/*
 * Turns chat messages, tool definitions and tool choices into the gateway's JSON along two
 * parallel paths: part_to_json, content_to_json and tool_call_to_json build ordered_json trees for
 * ChatMessage::to_json_value, while append_part, append_content and append_tool_call write the
 * same value as compact text for ChatMessage::append_json. Both paths emit the same keys in the
 * same insertion order, so a key added or reordered on one path must be changed on the other. The
 * ChatMessage factories, LLMError::message, to_openai_tools and tool_choice_value are small
 * standalone conversions beside them.
 */
#include "core/llm/traits.h"

#include "infra/json/direct_writer.h"
#include "infra/json/json.h"

#include <utility>

namespace vq_core::llm {
namespace {

using nlohmann::ordered_json;

ordered_json part_to_json(const ContentPart& part) {
  ordered_json out = ordered_json::object();
  // Alternatives are tried in variant order; the final branch takes what is left with std::get,
  // which would throw std::bad_variant_access if ContentPart ever gained a fourth alternative.
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out["type"] = "text";
    out["text"] = text->text;
    // An unset cache_control leaves the key out entirely rather than writing null.
    if (text->cache_control) out["cache_control"] = *text->cache_control;
  } else if (const auto* image = std::get_if<ImageUrlPart>(&part)) {
    out["type"] = "image_url";
    ordered_json data = ordered_json::object();
    data["url"] = image->image_url.url;
    // "detail" is likewise left out when unset, so an image part can be just {"url":...}.
    if (image->image_url.detail) data["detail"] = *image->image_url.detail;
    out["image_url"] = std::move(data);
  } else {
    const auto& video = std::get<VideoUrlPart>(part);
    out["type"] = "video_url";
    ordered_json data = ordered_json::object();
    data["url"] = video.video_url.url;
    out["video_url"] = std::move(data);
  }
  return out;
}

ordered_json content_to_json(const std::optional<MessageContent>& content) {
  // Missing content is still written, as "content":null, unlike name, tool_calls and tool_call_id,
  // which are left out when unset.
  if (!content) return nullptr;
  // A plain string becomes a JSON string; a parts vector becomes an array, [] when it is empty.
  if (const auto* text = std::get_if<std::string>(&*content)) return *text;
  ordered_json parts = ordered_json::array();
  for (const auto& part : std::get<std::vector<ContentPart>>(*content)) {
    parts.push_back(part_to_json(part));
  }
  return parts;
}

ordered_json tool_call_to_json(const AssistantToolCall& call) {
  ordered_json function = ordered_json::object();
  function["name"] = call.function.name;
  function["arguments"] = call.function.arguments;
  ordered_json out = ordered_json::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = std::move(function);
  return out;
}

// The writers below spell what the functions above build, key for key.

void append_part(std::string& out, const ContentPart& part) {
  // Each branch opens the outer object with its "type" key; the shared closing brace at the end
  // closes it, after the image and video branches have closed their inner object.
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out += R"({"type":"text","text":)";
    // append_quoted does the quoting and escaping, standing in for what the tree path gets from
    // the JSON library.
    vq_infra::json::append_quoted(out, text->text);
    if (text->cache_control) {
      out += R"(,"cache_control":)";
      out += vq_infra::json::to_string(*text->cache_control);
    }
  } else if (const auto* image = std::get_if<ImageUrlPart>(&part)) {
    out += R"({"type":"image_url","image_url":{"url":)";
    vq_infra::json::append_quoted(out, image->image_url.url);
    if (image->image_url.detail) {
      out += R"(,"detail":)";
      vq_infra::json::append_quoted(out, *image->image_url.detail);
    }
    out += '}';
  } else {
    out += R"({"type":"video_url","video_url":{"url":)";
    vq_infra::json::append_quoted(out, std::get<VideoUrlPart>(part).video_url.url);
    out += '}';
  }
  out += '}';
}

// Mirrors content_to_json: null, a quoted string, or a bracketed list.
void append_content(std::string& out, const std::optional<MessageContent>& content) {
  if (!content) {
    out += "null";
    return;
  }
  if (const auto* text = std::get_if<std::string>(&*content)) {
    vq_infra::json::append_quoted(out, *text);
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(*content)) {
    // std::exchange returns true only on the first pass and sets the flag to false, so a comma
    // goes before every element but the first.
    if (!std::exchange(first, false)) out += ',';
    append_part(out, part);
  }
  out += ']';
}

void append_tool_call(std::string& out, const AssistantToolCall& call) {
  out += R"({"id":)";
  vq_infra::json::append_quoted(out, call.id);
  out += R"(,"type":)";
  vq_infra::json::append_quoted(out, call.type);
  out += R"(,"function":{"name":)";
  vq_infra::json::append_quoted(out, call.function.name);
  out += R"(,"arguments":)";
  vq_infra::json::append_quoted(out, call.function.arguments);
  // Closes both the "function" object and the call object.
  out += "}}";
}

}  // namespace

ChatMessage ChatMessage::system(std::string text) {
  // Only role and content are set; the unset optionals are left out by both writers.
  return ChatMessage{.role = "system", .content = MessageContent{std::move(text)}};
}

ChatMessage ChatMessage::user(std::vector<ContentPart> parts) {
  return ChatMessage{.role = "user", .content = MessageContent{std::move(parts)}};
}

ChatMessage ChatMessage::user_text(std::string_view text) {
  return ChatMessage{.role = "user", .content = MessageContent{std::string(text)}};
}

ChatMessage ChatMessage::assistant(MessageContent content, std::vector<AssistantToolCall> tool_calls) {
  // tool_calls is always set here, so an assistant message with no calls is written with
  // "tool_calls":[].
  return ChatMessage{.role = "assistant", .content = std::move(content), .tool_calls = std::move(tool_calls)};
}

ordered_json ChatMessage::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["role"] = role;
  out["content"] = content_to_json(content);
  if (name) out["name"] = *name;
  // A present but empty tool_calls gives an empty array; only an unset one drops the key.
  if (tool_calls) {
    ordered_json calls = ordered_json::array();
    for (const auto& call : *tool_calls) calls.push_back(tool_call_to_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (tool_call_id) out["tool_call_id"] = *tool_call_id;
  return out;
}

void ChatMessage::append_json(std::string& out) const {
  out += R"({"role":)";
  vq_infra::json::append_quoted(out, role);
  out += R"(,"content":)";
  append_content(out, content);
  if (name) {
    out += R"(,"name":)";
    vq_infra::json::append_quoted(out, *name);
  }
  if (tool_calls) {
    out += R"(,"tool_calls":[)";
    bool first = true;
    for (const auto& call : *tool_calls) {
      if (!std::exchange(first, false)) out += ',';
      append_tool_call(out, call);
    }
    out += ']';
  }
  if (tool_call_id) {
    out += R"(,"tool_call_id":)";
    vq_infra::json::append_quoted(out, *tool_call_id);
  }
  out += '}';
}

// Every Kind has a prefix; the trailing return only covers a value outside the enum, which yields
// the bare detail.
std::string LLMError::message() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + detail;
    case Kind::Parse: return "Parse error: " + detail;
    case Kind::Provider: return "Provider error: " + detail;
    case Kind::Io: return "IO error: " + detail;
  }
  return detail;
}

// Each tool is wrapped as {"type":"function","function":{"name","description","parameters"}}; an
// empty span gives [].
ordered_json to_openai_tools(std::span<const vq_core::tools::ToolDefinition> tools) {
  ordered_json out = ordered_json::array();
  for (const auto& tool : tools) {
    ordered_json function = ordered_json::object();
    function["name"] = tool.name;
    function["description"] = tool.description;
    function["parameters"] = tool.parameters;
    ordered_json entry = ordered_json::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

// The three modes become bare strings; Function breaks out to build
// {"type":"function","function":{"name":...}} from function_name as given, even when empty.
ordered_json tool_choice_value(const ToolChoice& choice) {
  switch (choice.kind) {
    case ToolChoice::Kind::Auto: return "auto";
    case ToolChoice::Kind::Required: return "required";
    case ToolChoice::Kind::None: return "none";
    case ToolChoice::Kind::Function: break;
  }
  ordered_json function = ordered_json::object();
  function["name"] = choice.function_name;
  ordered_json out = ordered_json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

}  // namespace vq_core::llm
