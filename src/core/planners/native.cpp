#include "core/planners/native.h"

#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vq_core::planners {
namespace {

constexpr const char* kTarget = "vq_core::planners::planner";

// Lowers through unsigned char so bytes above 127 never reach tolower as negative values.
char ascii_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The first position of `needle` in `hay` at or after `from`, ignoring ASCII case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  // Only hay is lowered, so needle must already be lowercase, as every tag passed here is; a from
  // past the end gives npos because the loop condition fails at once.
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size(); ++k) {
      if (ascii_lower(hay[i + k]) != needle[k]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// Every <reasoning>...</reasoning> block removed (shortest match, any case);
// an unclosed block stays.
std::string strip_reasoning(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto open = find_ci(text, "<reasoning>", pos);
    if (open == std::string_view::npos) break;
    // 11 and 12 are the lengths of the opening and closing tags, and the close is searched for
    // after the open tag. Example: "a<reasoning>x</reasoning>b" gives "ab", while "a<reasoning>x"
    // is kept whole because the loop stops at the unclosed block.
    auto close = find_ci(text, "</reasoning>", open + 11);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + 12;
  }
  // The text after the last removed block, or all of it when none was found, is appended.
  out.append(text.substr(pos));
  return out;
}

std::optional<std::vector<Json>> todo_from_tag(std::string_view text) {
  auto open = find_ci(text, "<todo>");
  if (open == std::string_view::npos) return std::nullopt;
  auto close = find_ci(text, "</todo>", open + 6);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = vq_infra::json::parse(utils::trim_whitespace(text.substr(open + 6, close - open - 6)));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Json> items;
  for (auto& item : *parsed)
    if (item.is_object()) items.push_back(item);
  return items;
}

// Letters and digits of any script (the Alphabetic property and the number
// categories) and "-" stay; every other character becomes one "_", and so
// does each ill-formed UTF-8 sequence.
std::string sanitize_call_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(id.data());
  // ICU's macros index with 32-bit integers, so the length is narrowed to int32_t.
  const auto length = static_cast<std::int32_t>(id.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one code point, or past one ill-formed sequence while setting c
    // negative, so a bad sequence yields a single "_". Kept characters are copied as their
    // original bytes. Example: "call.1" becomes "call_1".
    U8_NEXT(bytes, i, length, c);
    const bool kept = c == '-' || (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                              (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0));
    if (kept) out.append(id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else out += '_';
  }
  return out;
}

// A parse failure becomes JSON null, which callers reject through their is_object checks.
Json parse_or_null(std::string_view text) {
  auto parsed = vq_infra::json::parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace

PlanningDecision build_native_decision(const StreamingResult& result) {
  PlanningDecision decision;
  decision.display_to_user = utils::trim_whitespace(strip_reasoning(result.content));
  auto tag_list = todo_from_tag(result.content);
  std::optional<std::vector<Json>> update_list;
  std::set<std::string> used_ids;
  for (const auto& native : result.native_tool_calls) {
    // update_todo calls never become tool calls. A call with a valid items array replaces any
    // earlier list, while one with unusable arguments leaves the earlier list unchanged.
    if (native.name == "update_todo") {
      Json args = parse_or_null(native.arguments);
      if (args.is_object()) {
        auto items = args.find("items");
        if (items != args.end() && items->is_array()) {
          std::vector<Json> list;
          for (auto& item : *items)
            if (item.is_object()) list.push_back(item);
          VQ_INFO(kTarget, "Intercepted update_todo: {} items", list.size());
          update_list = std::move(list);
        }
      }
      continue;
    }
    ToolCall call;
    call.tool_name = native.name;
    Json args = parse_or_null(native.arguments);
    // Arguments that are not a JSON object, invalid JSON included, become an empty object.
    call.parameters = args.is_object() ? std::move(args) : Json::object();
    // The executor keys its maps by call id: an empty or repeated id gets a
    // fresh one so no two calls of a decision share it.
    std::string id = sanitize_call_id(native.id);
    if (id.empty() || used_ids.contains(id)) id = conversation::PlanningDecision::new_plan_id();
    // The replacement id is recorded too.
    used_ids.insert(id);
    call.call_id = std::move(id);
    decision.tool_calls.push_back(std::move(call));
  }
  if (update_list) decision.todo_list = std::move(update_list);
  else if (tag_list) decision.todo_list = std::move(tag_list);
  decision.confidence = 0.9;
  decision.use_native_tool_calls = true;
  return decision;
}

std::optional<std::string> sanitize_attachment(std::string_view attachment, std::string_view prefix,
                                               std::set<std::string>& seen_keys) {
  std::string lower;
  // The empty-word check ignores case, so "None" and "NULL" are dropped too; whitespace is not
  // trimmed here.
  for (char c : attachment) lower += ascii_lower(c);
  if (lower.empty() || lower == "null" || lower == "none" || lower == "undefined" || lower == "nil")
    return std::nullopt;
  std::string result(attachment);
  bool is_link = result.starts_with("http://") || result.starts_with("https://");
  // Links keep their form; a local path that starts with the prefix loses it and the slashes after
  // it. Example: prefix "/ws" turns "/ws//out/a.txt" into "out/a.txt".
  if (!is_link && !prefix.empty() && result.starts_with(prefix)) {
    result.erase(0, prefix.size());
    // Removes the leading slashes, or the whole rest when it holds nothing but slashes.
    result.erase(0, result.find_first_not_of('/') == std::string::npos ? result.size() : result.find_first_not_of('/'));
  }
  std::string key = result;
  while (!key.empty() && key.back() == '/') key.pop_back();
  // The key ignores trailing slashes, so "out/" after "out" is dropped, and the first spelling
  // seen is the one returned.
  if (!seen_keys.insert(key).second) return std::nullopt;
  return result;
}

bool intercept_deliver_result(const ToolCall& call, std::string_view prefix, std::optional<Json>& product) {
  // Returns true to keep a call; deliver_result calls are the only ones dropped.
  if (call.tool_name != "deliver_result") return true;
  std::vector<std::string> raw;
  auto attachments = call.parameters.find("attachments");
  if (attachments != call.parameters.end()) {
    if (attachments->is_array()) {
      for (auto& item : *attachments)
        if (item.is_string()) raw.push_back(item.get<std::string>());
    } else if (attachments->is_string()) {
      // A string value is read as one attachment per line; lines are trimmed and blank ones
      // skipped.
      const auto& text = attachments->get_ref<const std::string&>();
      std::size_t pos = 0;
      while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        std::string line = utils::trim_whitespace(std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (!line.empty()) raw.push_back(std::move(line));
        if (end == std::string::npos) break;
        pos = end + 1;
      }
    }
  }
  // One seen set per call, so repeats are dropped within this call only.
  std::set<std::string> seen;
  Json kept = Json::array();
  for (auto& attachment : raw)
    if (auto clean = sanitize_attachment(attachment, prefix, seen)) kept.push_back(std::move(*clean));
  auto summary = call.parameters.find("summary");
  Json out = Json::object();
  // summary is copied whatever its JSON type; a missing one becomes the empty string.
  out["summary"] = summary != call.parameters.end() ? *summary : Json("");
  out["attachments"] = kept;
  VQ_INFO(kTarget, "Intercepted deliver_result: {} attachment(s)", kept.size());
  // Each deliver_result call replaces any product an earlier one wrote.
  product = std::move(out);
  return false;
}

std::vector<llm::AssistantToolCall> native_tool_calls_to_tool_calls(const Json& values) {
  std::vector<llm::AssistantToolCall> out;
  if (!values.is_array()) return out;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    auto id = value.find("id");
    auto function = value.find("function");
    if (id == value.end() || !id->is_string() || function == value.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    auto arguments = function->find("arguments");
    // Missing or non-string arguments become "{}".
    out.push_back({id->get<std::string>(), "function",
                   {name->get<std::string>(), arguments != function->end() && arguments->is_string()
                                                  ? arguments->get<std::string>()
                                                  : std::string("{}")}});
  }
  return out;
}

std::vector<tools::ToolDefinition> collect_enabled_definition(const tools::ToolRegistry& registry,
                                                              const std::vector<std::string>& filter) {
  // Forwards to the registry, which does any filtering.
  return registry.get_definitions(filter);
}

std::vector<Json> strip_tool_traffic(const std::vector<Json>& messages) {
  std::vector<Json> out;
  for (const auto& message : messages) {
    // Non-object messages and ones without a string role are kept as they are.
    auto role = message.is_object() ? message.find("role") : message.end();
    bool has_role = message.is_object() && role != message.end() && role->is_string();
    if (has_role && *role == "tool") continue;
    // An assistant message keeps its text but loses tool_calls; the change is made on a copy, so
    // the input stays unchanged.
    if (has_role && *role == "assistant" && message.contains("tool_calls")) {
      Json copy = message;
      copy.erase("tool_calls");
      out.push_back(std::move(copy));
      continue;
    }
    out.push_back(message);
  }
  return out;
}

}  // namespace vq_core::planners
