/*
 * Decodes one output line of the program into a Message, choosing the decoder by the line's
 * "type", and builds the line for a user turn. Each decoder gives a message, nullopt for lines or
 * blocks it skips, or a MessageParseError carrying the compact text of the offending JSON.
 * Assistant content goes block by block through parse_block, and one bad block fails the whole
 * message. Result lines are read strictly first and, when any rule fails, leniently with defaults,
 * so a result line with a string "type" never yields an error.
 */
#include "wrenlow/messages.h"

#include <limits>

#include "infra/log/log.h"

namespace wrenlow {
namespace {

constexpr const char* kTarget = "wrenlow::message_parser";

SdkError fail(const char* error, const Json& raw) {
  return SdkError::message_parse_error(error, compact(raw));
}

std::expected<std::optional<ContentBlock>, SdkError> parse_block(const Json& block) {
  // A required member must be a JSON string; its absence or any other type fails with the given
  // text and the block's JSON.
  auto required = [&](const char* key, const char* error) -> std::expected<std::string, SdkError> {
    if (auto s = string_member(block, key)) return *s;
    return std::unexpected(fail(error, block));
  };
  auto type = string_member(block, "type");
  // A block without a string "type" still counts as text when it has a string "text"; otherwise it
  // is skipped, not an error.
  if (!type) {
    if (auto text = string_member(block, "text")) return ContentBlock{TextContent{*text}};
    VQ_TRACE(kTarget, "Skipping non-text content block without type");
    return std::nullopt;
  }
  if (*type == "text") {
    auto text = required("text", "Missing 'text' field in text block");
    if (!text) return std::unexpected(text.error());
    return ContentBlock{TextContent{*text}};
  }
  if (*type == "thinking") {
    auto thinking = required("thinking", "Missing 'thinking' field in thinking block");
    if (!thinking) return std::unexpected(thinking.error());
    auto signature = required("signature", "Missing 'signature' field in thinking block");
    if (!signature) return std::unexpected(signature.error());
    return ContentBlock{ThinkingContent{*thinking, *signature}};
  }
  if (*type == "tool_use") {
    auto id = required("id", "Missing 'id' field in tool_use block");
    if (!id) return std::unexpected(id.error());
    auto name = required("name", "Missing 'name' field in tool_use block");
    if (!name) return std::unexpected(name.error());
    const Json* input = member(block, "input");
    // A missing "input" becomes an empty object; a present one is kept whatever its type.
    return ContentBlock{ToolUseContent{*id, *name, input ? *input : Json::object()}};
  }
  if (*type == "tool_result") {
    auto id = required("tool_use_id", "Missing 'tool_use_id' field in tool_result block");
    if (!id) return std::unexpected(id.error());
    ToolResultContent result{*id, std::nullopt, std::nullopt};
    // Content that is neither a string nor an array (a number, say) leaves content unset, and
    // is_error is taken only when boolean.
    if (const Json* c = member(block, "content")) {
      if (c->is_string()) result.content = ContentValue{c->get<std::string>()};
      else if (c->is_array()) result.content = ContentValue{std::vector<Json>(c->begin(), c->end())};
    }
    if (const Json* e = member(block, "is_error"); e && e->is_boolean()) result.is_error = e->get<bool>();
    return ContentBlock{std::move(result)};
  }
  // Unknown block types are skipped so the rest of the message still decodes.
  VQ_DEBUG(kTarget, "Unknown content block type: {}", *type);
  return std::nullopt;
}

// The strict reading of a result line; nullopt when any rule fails.
std::optional<ResultMessage> strict_result(const Json& line) {
  // All six required members must be present, is_error must be boolean, and the two durations and
  // num_turns must be whole numbers that fit in int64.
  ResultMessage r;
  auto subtype = string_member(line, "subtype");
  auto session = string_member(line, "session_id");
  const Json* d = member(line, "duration_ms");
  const Json* da = member(line, "duration_api_ms");
  const Json* err = member(line, "is_error");
  const Json* turns = member(line, "num_turns");
  if (!subtype || !session || !d || !da || !err || !turns || !err->is_boolean()) return std::nullopt;
  auto dv = as_i64(*d), dav = as_i64(*da), tv = as_i64(*turns);
  // num_turns must also fit int32, so 3000000000 fails here and the line is read by
  // lenient_result.
  if (!dv || !dav || !tv || *tv < std::numeric_limits<std::int32_t>::min() ||
      *tv > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  r.subtype = *subtype;
  r.session_id = *session;
  r.duration_ms = *dv;
  r.duration_api_ms = *dav;
  r.is_error = err->get<bool>();
  r.num_turns = static_cast<std::int32_t>(*tv);
  // Null optional members count as absent, but a present value of the wrong type fails the strict
  // reading.
  if (const Json* c = member(line, "total_cost_usd"); c && !c->is_null()) {
    if (!c->is_number()) return std::nullopt;
    r.total_cost_usd = c->get<double>();
  }
  if (const Json* u = member(line, "usage"); u && !u->is_null()) r.usage = *u;
  if (const Json* s = member(line, "result"); s && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    r.result = s->get<std::string>();
  }
  const Json* so = member(line, "structured_output");
  const Json* so2 = member(line, "structuredOutput");
  // Both spellings of the structured output together fail the strict reading; the lenient reading
  // then prefers the snake_case one.
  if (so && so2) return std::nullopt;
  if (!so) so = so2;
  if (so && !so->is_null()) r.structured_output = *so;
  return r;
}

// Never fails: missing strings become "unknown", missing or non-whole numbers 0, and wrongly typed
// optional members are left unset.
ResultMessage lenient_result(const Json& line) {
  ResultMessage r;
  r.subtype = string_member(line, "subtype").value_or("unknown");
  r.session_id = string_member(line, "session_id").value_or("unknown");
  auto whole = [&](const char* key) -> std::optional<std::int64_t> {
    const Json* v = member(line, key);
    return v ? as_i64(*v) : std::nullopt;
  };
  r.duration_ms = whole("duration_ms").value_or(0);
  r.duration_api_ms = whole("duration_api_ms").value_or(0);
  // The casts keep the low 32 bits: 3000000000 becomes uint32 3000000000, then int32 -1294967296;
  // -5 stays -5.
  r.num_turns = static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(whole("num_turns").value_or(0))));
  if (const Json* e = member(line, "is_error"); e && e->is_boolean()) r.is_error = e->get<bool>();
  if (const Json* c = member(line, "total_cost_usd"); c && c->is_number()) r.total_cost_usd = c->get<double>();
  // Any usage value is kept here, null included.
  if (const Json* u = member(line, "usage")) r.usage = *u;
  r.result = string_member(line, "result");
  // A present snake_case member wins even when null, so a null structured_output hides a non-null
  // structuredOutput.
  if (const Json* so = member(line, "structured_output")) {
    if (!so->is_null()) r.structured_output = *so;
  } else if (const Json* so2 = member(line, "structuredOutput"); so2 && !so2->is_null()) {
    r.structured_output = *so2;
  }
  return r;
}

using Parsed = std::expected<std::optional<Message>, SdkError>;

Parsed parse_user(const Json& line) {
  const Json* message = member(line, "message");
  if (!message) return std::unexpected(fail("Missing 'message' field", line));
  // A non-object message also gives nullptr here and ends in the content error below.
  const Json* content = member(*message, "content");
  // Only string content makes a UserMessage; uuid is attached when the line has it as a string.
  if (content && content->is_string()) return Message{UserMessage{content->get<std::string>(), string_member(line, "uuid")}};
  if (content && content->is_array()) {
    VQ_DEBUG(kTarget, "Skipping user message with array content (likely tool result)");
    return std::nullopt;
  }
  return std::unexpected(fail("Missing or invalid 'content' field", line));
}

Parsed parse_assistant(const Json& line) {
  const Json* message = member(line, "message");
  if (!message) return std::unexpected(fail("Missing 'message' field", line));
  const Json* content = member(*message, "content");
  if (!content || !content->is_array())
    return std::unexpected(fail("Missing or invalid 'content' array", line));
  AssistantMessage out;
  for (const Json& block : *content) {
    auto parsed = parse_block(block);
    if (!parsed) return std::unexpected(parsed.error());
    // Skipped blocks are dropped, so the message can hold fewer blocks than the line's array.
    if (*parsed) out.content.push_back(std::move(**parsed));
  }
  return Message{std::move(out)};
}

}  // namespace

namespace message_parser {

Parsed parse_message(Json line) {
  auto type = string_member(line, "type");
  if (!type) return std::unexpected(fail("Missing 'type' field", line));
  if (*type == "user") return parse_user(line);
  if (*type == "assistant") return parse_assistant(line);
  if (*type == "system") {
    const Json* data = member(line, "data");
    // System lines never fail: subtype defaults to "unknown" and data to an empty object.
    return Message{SystemMessage{string_member(line, "subtype").value_or("unknown"),
                                 data ? *data : Json::object()}};
  }
  if (*type == "result") {
    if (auto strict = strict_result(line)) return Message{std::move(*strict)};
    return Message{lenient_result(line)};
  }
  if (*type == "stream_event") {
    auto session = string_member(line, "session_id");
    if (!session) return std::unexpected(fail("Missing 'session_id' field", line));
    const Json* event = member(line, "event");
    if (!event) return std::unexpected(fail("Missing 'event' field", line));
    return Message{StreamEvent{*session, *event}};
  }
  // Unknown line types are skipped rather than reported as errors.
  VQ_DEBUG(kTarget, "Ignoring message type: {}", *type);
  return std::nullopt;
}

}  // namespace message_parser

InputMessage InputMessage::user_turn(const std::string& prompt, std::string session_id) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = prompt;
  // The turn has no parent tool use.
  return InputMessage{"user", std::move(message), std::nullopt, std::move(session_id)};
}

Json InputMessage::to_json() const {
  Json line = Json::object();
  line["type"] = type;
  line["message"] = message;
  // parent_tool_use_id is always written, as null when unset; the four keys go out in this order
  // because Json keeps insertion order.
  line["parent_tool_use_id"] = parent_tool_use_id ? Json(*parent_tool_use_id) : Json(nullptr);
  line["session_id"] = session_id;
  return line;
}

}  // namespace wrenlow
