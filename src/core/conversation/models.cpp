/*
 * Converts conversation items and tool data between their in-memory types, the JSON rows they are
 * stored as, and the chat messages sent to the model. Each item kind builds its chat message once;
 * `rendered()` caches it, and `token_count()` caches the token count of that message. On the way
 * out, `to_json` fills in the item's fields, then `finish` adds "type" and the timestamp text. On
 * the way in, `parse_rfc3339` parses timestamps strictly, and the tool readers report errors as
 * "invalid type: …, expected …" or "missing field" texts.
 */
#include "core/conversation/models.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "core/conversation/token_counter.h"
#include "core/utils/utf8.h"
#include "infra/json/json.h"

namespace vq_core::conversation {
namespace {

// Texts of up to 1000 bytes are kept whole. For a 2000-byte ASCII text, head is 475 and tail is
// 1525, so the result is the first 475 bytes, "...(1050 chars omitted)...", then the last 475
// bytes. The count is in bytes, not characters.
constexpr std::size_t kMiddleCutLimit = 1000;
constexpr std::size_t kMiddleCutKeep = 475;

std::string compact(const Json& value) { return vq_infra::json::to_string(value); }

// How a value is named in "invalid type" errors.
std::string describe(const Json& value) {
  // Any type not listed, objects included, falls to the default and is described as "map".
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<Timestamp, std::string> read_timestamp(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "an RFC 3339 formatted date and time string"));
  return parse_rfc3339(value.get_ref<const std::string&>());
}

// Absent optionals become JSON null, so the key is still written. JSON numbers cannot hold NaN or
// infinity, so `finite_or_null` writes those as null.
Json optional_json(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The text of a tool result as the model sees it.
std::string result_text(const ToolResult& result) {
  // An absent or null result reads "No result". A string result is used as is, without JSON
  // quotes. Any other value is written as compact JSON.
  if (!result.result || result.result->is_null()) return "No result";
  if (result.result->is_string()) return result.result->get<std::string>();
  return compact(*result.result);
}

std::map<std::string, std::string> tool_names(const std::vector<ToolCall>& calls) {
  std::map<std::string, std::string> names;
  for (const auto& call : calls) names[call.call_id] = call.tool_name;  // a later call wins
  return names;
}

std::string name_of(const std::map<std::string, std::string>& names, const std::string& call_id) {
  auto it = names.find(call_id);
  // Results whose call id matches no known call are labelled "unknown_tool".
  return it == names.end() ? "unknown_tool" : it->second;
}

Json tool_calls_json(const std::vector<ToolCall>& calls) {
  Json array = Json::array();
  for (const auto& call : calls) array.push_back(call.to_json_value());
  return array;
}

// Runs after the caller's fields are set, so it overwrites the `"timestamp": null` that each
// `to_json` puts in.
std::expected<std::string, std::string> finish(Json object, std::string_view type, Timestamp timestamp) {
  object["type"] = type;
  object["timestamp"] = timestamp_text(timestamp);
  return compact(object);
}

}  // namespace

Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string timestamp_text(Timestamp t) { return tools::format_timestamp_micros(t); }

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  std::string error;
  // Reads exactly `digits` digits and advances `pos`. On end of input or a non-digit it records
  // the error text and returns false, using the comma expression.
  auto number = [&](std::size_t digits, int& out) {
    out = 0;
    for (std::size_t k = 0; k < digits; ++k, ++pos) {
      if (pos >= text.size()) return error = "premature end of input", false;
      if (text[pos] < '0' || text[pos] > '9') return error = "input contains invalid characters", false;
      out = out * 10 + (text[pos] - '0');
    }
    return true;
  };
  // Accepts any single character of `accepted`. For example, "Tt " lets the date and time be
  // separated by T, t or a space.
  auto literal = [&](std::string_view accepted) {
    if (pos >= text.size()) return error = "premature end of input", false;
    if (accepted.find(text[pos]) == std::string_view::npos) return error = "input contains invalid characters", false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!(number(4, year) && literal("-") && number(2, month) && literal("-") && number(2, day) &&
        literal("Tt ") && number(2, hour) && literal(":") && number(2, minute) && literal(":") &&
        number(2, second)))
    return std::unexpected(error);
  std::int64_t nanos = 0;
  // Fractions are truncated to nanoseconds, not rounded. Digits past the ninth are consumed but
  // ignored. ".5" gives one digit, 5, which is then scaled by 10^8 to 500000000.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits, ++pos;
    }
    // A dot followed by no digits is rejected.
    if (digits == 0) return std::unexpected(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  // A zone is required. Text that ends right after the seconds or the fraction fails as premature
  // end.
  if (pos >= text.size()) return std::unexpected("premature end of input");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else {
    // The sign is read here, before `literal("+-")` checks it and consumes it.
    char sign = text[pos];
    int oh, om;
    if (!(literal("+-") && number(2, oh) && literal(":") && number(2, om))) return std::unexpected(error);
    if (oh > 23 || om > 59) return std::unexpected("input is out of range");
    // "+05:30" gives 330 minutes. Subtracting it moves local time to UTC, so 12:00:00+05:30
    // becomes 06:30:00 UTC.
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (pos != text.size()) return std::unexpected("trailing input");
  // A second of 60 is accepted and carries forward through the addition below. For example,
  // 23:59:60Z becomes 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::unexpected("input is out of range");
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // `ok()` rejects days past the end of the month, such as February 30, or February 29 outside
  // leap years.
  if (!date.ok()) return std::unexpected("input is out of range");
  Timestamp t = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                std::chrono::seconds{second} + std::chrono::nanoseconds{nanos};
  return t - std::chrono::minutes{offset_minutes};
}

// The head boundary is moved down and the tail boundary up to UTF-8 character boundaries, so no
// multibyte character is split. The cut can therefore be slightly wider than the omitted count for
// plain ASCII.
std::string middle_cut(std::string_view text) {
  if (text.size() <= kMiddleCutLimit) return std::string(text);
  std::size_t head = utils::floor_char_boundary(text, kMiddleCutKeep);
  std::size_t tail = utils::ceil_char_boundary(text, text.size() - kMiddleCutKeep);
  return fmt::format("{}...({} chars omitted)...{}", text.substr(0, head), tail - head, text.substr(tail));
}

// Writes the object form with four keys, which is the form `read_json` accepts.
Json ToolCall::to_json_value() const {
  Json j = Json::object();
  j["tool_name"] = tool_name;
  j["parameters"] = parameters;
  j["call_id"] = call_id;
  j["timestamp"] = timestamp_text(timestamp);
  return j;
}

// Missing fields take defaults: empty `tool_name` and `call_id`, an empty `parameters` object, and
// a timestamp of the time of reading. Failures are recorded on the reader rather than returned
// here, and the partly filled call is still returned.
ToolCall ToolCall::read_json(vq_infra::json::RecordReader& r) {
  using vq_infra::json::Expect;
  using vq_infra::json::ValueRef;
  ToolCall call;
  if (r.array_form()) {  // stored calls are always objects; the array form is not read
    r.value().fail_type("struct ToolCall");
    return call;
  }
  call.tool_name = r.field<std::string>("tool_name", "");
  call.parameters = r.field<Json>("parameters", Json::object(), Expect::Map);
  call.call_id = r.field<std::string>("call_id", "");
  call.timestamp = r.custom<Timestamp>(
      "timestamp",
      [](const ValueRef& v) -> Timestamp {
        // A non-string timestamp, or one that fails to parse, is reported on the reader, and the
        // epoch `Timestamp{}` is returned in its place.
        if (!v.is_string()) {
          v.fail_type("an RFC 3339 formatted date and time string");
          return {};
        }
        auto parsed = parse_rfc3339(v.text_view());
        if (!parsed) v.fail_at_end(parsed.error());
        return parsed.value_or(Timestamp{});
      },
      now_utc());
  return call;
}

std::expected<ToolCall, std::string> ToolCall::from_json_value(const Json& value) {
  auto call = vq_infra::json::read<ToolCall>(value);
  if (!call) return std::unexpected(call.error().message);
  return *std::move(call);
}

// "call_id", "success" and "result" must all be present before anything is read. Unknown keys are
// ignored. Without a "timestamp" key, the result is stamped with the current time.
std::expected<ToolResult, std::string> tool_result_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ToolResult"));
  for (const char* required : {"call_id", "success", "result"})
    if (!value.contains(required)) return std::unexpected(fmt::format("missing field `{}`", required));
  ToolResult result;
  result.timestamp = now_utc();
  for (const auto& [key, field] : value.items()) {
    // A null value leaves the optional empty rather than failing.
    auto optional_string = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
      if (field.is_null()) return {};
      if (!field.is_string()) return std::unexpected(invalid_type(field, "a string"));
      out = field.get<std::string>();
      return {};
    };
    // Stays successful for keys that do not use it, and is checked after each key.
    std::expected<void, std::string> read;
    if (key == "call_id") {
      if (!field.is_string()) return std::unexpected(invalid_type(field, "a string"));
      result.call_id = field.get<std::string>();
    } else if (key == "success") {
      if (!field.is_boolean()) return std::unexpected(invalid_type(field, "a boolean"));
      result.success = field.get<bool>();
    } else if (key == "result") {
      // Any JSON value is taken, null included. `result_text` later renders null as "No result".
      result.result = field;
    } else if (key == "error") {
      read = optional_string(result.error);
    } else if (key == "display_to_user") {
      read = optional_string(result.display_to_user);
    } else if (key == "execution_time") {
      // Any JSON number is accepted, integers included.
      if (!field.is_number()) return std::unexpected(invalid_type(field, "f64"));
      result.execution_time = field.get<double>();
    } else if (key == "metadata") {
      if (!field.is_object()) return std::unexpected(invalid_type(field, "a map"));
      result.metadata = field;
    } else if (key == "timestamp") {
      auto t = read_timestamp(field);
      if (!t) return std::unexpected(t.error());
      result.timestamp = *t;
    }
    if (!read) return std::unexpected(read.error());
  }
  return result;
}

const Json& ConversationItem::rendered() const {
  // `call_once` builds the chat message on first use. Concurrent first callers wait for that
  // single render, and every later call returns the cached value.
  std::call_once(render_once_, [this] { rendered_ = to_chat_message(); });
  return rendered_;
}

std::uint32_t ConversationItem::token_count() const {
  std::uint64_t memo = token_memo_.load(std::memory_order_relaxed);
  // The memo stores count + 1, so 0 means "not counted yet" and a real count of 0 is still cached,
  // as 1. Because the ordering is relaxed, racing callers may each compute the count before one of
  // them stores it.
  if (memo != 0) return static_cast<std::uint32_t>(memo - 1);
  auto count = static_cast<std::uint32_t>(token_counter::count_message_tokens(rendered()));
  token_memo_.store(std::uint64_t{count} + 1, std::memory_order_relaxed);
  return count;
}

Json UserMessage::to_chat_message() const { return Json{{"role", "user"}, {"content", content}}; }

std::expected<std::string, std::string> UserMessage::to_json() const {
  Json j = Json::object();
  j["content"] = content;
  // This null is a placeholder; `finish` replaces it with the real timestamp text.
  j["timestamp"] = nullptr;
  j["starts_new_round"] = starts_new_round;
  return finish(std::move(j), item_type(), timestamp);
}

Json ToolExeResults::to_chat_message() const {
  auto names = tool_names(tool_calls);
  // In native mode the message is a JSON array with one "tool" message per result, not a single
  // message. A failed result reads "Error: " followed by its middle-cut error, or by "Unknown
  // error".
  if (use_native_tool_calls) {
    Json messages = Json::array();
    for (const auto& result : results) {
      std::string content = result.success ? result_text(result)
                                           : "Error: " + middle_cut(result.error.value_or("Unknown error"));
      messages.push_back(Json{{"role", "tool"},
                              {"tool_call_id", result.call_id},
                              {"name", name_of(names, result.call_id)},
                              {"content", std::move(content)}});
    }
    return messages;
  }
  // Outside native mode, all results go into one user message, and an empty result list gets a
  // fixed text.
  if (results.empty()) return Json{{"role", "user"}, {"content", "Tool Execution: No tools executed"}};
  std::size_t successes = 0;
  for (const auto& result : results) successes += result.success ? 1 : 0;
  // For two results where only a `search` call succeeded, the report starts "Tool Execution
  // Results (1/2 successful):\n1. ✓ search: …".
  std::string report = fmt::format("Tool Execution Results ({}/{} successful):", successes, results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ToolResult& result = results[i];
    report += fmt::format("\n{}. {} {}: {}", i + 1, result.success ? "✓" : "✗", name_of(names, result.call_id),
                          result_text(result));
    // An error line is added whenever `error` is set, even on a successful result. The middle cut
    // applies to the whole line, including its "   Error: " prefix.
    if (result.error) report += "\n" + middle_cut("   Error: " + *result.error);
  }
  return Json{{"role", "user"}, {"content", std::move(report)}};
}

std::expected<std::string, std::string> ToolExeResults::to_json() const {
  Json j = Json::object();
  Json result_array = Json::array();
  // Results are written with `to_full_json`, and calls in the object form that
  // `ToolCall::read_json` reads.
  for (const auto& result : results) result_array.push_back(result.to_full_json());
  j["results"] = std::move(result_array);
  j["tool_calls"] = tool_calls_json(tool_calls);
  j["execution_summary"] = optional_json(execution_summary);
  j["timestamp"] = nullptr;
  j["use_native_tool_calls"] = use_native_tool_calls;
  return finish(std::move(j), item_type(), timestamp);
}

std::string PlanningDecision::new_plan_id() {
  // Each thread has its own generator, so threads never share one when making plan ids.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

Json PlanningDecision::to_chat_message() const {
  // Native calls use the "function" tool-call shape, with the parameters passed as a compact JSON
  // string. The content is the non-empty `raw_response`, else the non-empty `display_to_user`,
  // else null.
  if (use_native_tool_calls && !tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : tool_calls)
      calls.push_back(Json{{"id", call.call_id},
                           {"type", "function"},
                           {"function", {{"name", call.tool_name}, {"arguments", compact(call.parameters)}}}});
    Json content = raw_response && !raw_response->empty() ? Json(*raw_response)
                   : !display_to_user.empty()             ? Json(display_to_user)
                                                          : Json(nullptr);
    return Json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}};
  }
  // Here `raw_response` wins whenever it is set, even when empty, unlike the native branch.
  // Otherwise it is `display_to_user` when non-empty, and `reasoning` last.
  const std::string& text = raw_response ? *raw_response : !display_to_user.empty() ? display_to_user : reasoning;
  return Json{{"role", "assistant"}, {"content", text}};
}

std::expected<std::string, std::string> PlanningDecision::to_json() const {
  Json j = Json::object();
  j["reasoning"] = reasoning;
  // Non-finite `confidence`, `risk_level` and `estimated_cost` are stored as null, and absent
  // optionals as null, so every key is always written.
  j["confidence"] = finite_or_null(confidence);
  j["status"] = status;
  j["display_to_user"] = display_to_user;
  j["structure_to_user"] = structure_to_user;
  j["todo_list"] = Json(todo_list);
  j["raw_response"] = optional_text(raw_response);
  j["strategy"] = strategy;
  j["approach_description"] = approach_description;
  j["tool_calls"] = tool_calls_json(tool_calls);
  j["enable_parallel"] = enable_parallel;
  j["risk_level"] = finite_or_null(risk_level);
  j["estimated_cost"] = finite_or_null(estimated_cost);
  j["task_summary"] = optional_json(task_summary);
  j["parse_error_details"] = optional_json(parse_error_details);
  j["plan_id"] = plan_id;
  j["task_description"] = task_description;
  j["timestamp"] = nullptr;
  j["use_native_tool_calls"] = use_native_tool_calls;
  return finish(std::move(j), item_type(), timestamp);
}

}  // namespace vq_core::conversation
