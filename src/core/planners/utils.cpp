/*
 * Turns a model's free-text answer into a PlanningDecision. parse_llm_json tries progressively
 * looser readings of the outermost brace span: a plain parse, a parse after escaping quotes that
 * sit inside prose, a parse that also escapes typographic quotes, then library repair of the
 * escaped span and of the whole trimmed response. Any parse result is accepted only if it is an
 * object whose tool calls pass validate_tool_calls. parse_planning_decision fills defaults for
 * missing fields and turns a parse failure into a decision with a parse-error status, and
 * parse_response then applies the display fallback.
 */
#include "core/planners/utils.h"

#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/json/repair.h"
#include "infra/log/log.h"

#include <array>

namespace vq_core::planners {
namespace {

constexpr const char* kTarget = "vq_core::planners::utils";
constexpr std::string_view kQuoteEscape = "\\u0022";

// Matches do not overlap, and the text after the last match is copied as is. For example,
// replacing "aa" in "aaa" makes one replacement, then copies the final "a".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Matches the six ASCII whitespace characters with no locale lookup.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Full-width colon, ideographic full stop, full-width exclamation and
// question marks, full-width comma, ideographic comma, full-width semicolon,
// ellipsis: a quote right after one of them sits inside prose.
constexpr std::array<std::string_view, 8> kProsePunctuation = {
    "\xEF\xBC\x9A", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
    "\xEF\xBC\x8C", "\xE3\x80\x81", "\xEF\xBC\x9B", "\xE2\x80\xA6"};

// A punctuation mark, then a quote not followed by "," or "}".
std::string escape_after_prose_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool done = false;
    for (auto mark : kProsePunctuation) {
      if (text.substr(i, mark.size()) == mark && i + mark.size() < text.size() && text[i + mark.size()] == '"') {
        std::size_t after = i + mark.size() + 1;
        // Breaking here leaves done false, so the mark's first byte is copied as plain text and
        // the scan moves on by one byte.
        if (after < text.size() && (text[after] == ',' || text[after] == '}')) break;
        out.append(mark).append(kQuoteEscape);
        i = after;
        done = true;
        break;
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

// A quote that follows prose (not a quote, ",", ":", a bracket, a brace or a
// backslash) and is followed by the two characters \n.
std::string escape_before_escaped_newline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' && i > 0 && i + 2 < text.size() + 0 && text[i + 1] == '\\' && text[i + 2] == 'n') {
      char before = text[i - 1];
      if (std::string_view("\",:{}[]\\").find(before) == std::string_view::npos) {
        out.append(kQuoteEscape).append("\\n");
        // Skips the backslash and the n, which were already appended with the escape.
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// The two characters \n, an optional "-" and blanks, then a quote followed by
// something other than a blank, "," or "}".
std::string escape_after_escaped_newline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      std::size_t j = i + 2;
      if (j < text.size() && text[j] == '-') ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j < text.size() && text[j] == '"' && j + 1 < text.size() && !is_space(text[j + 1]) &&
          text[j + 1] != ',' && text[j + 1] != '}') {
        // Copies the \n, dash and blanks unchanged and writes the escape in place of the quote.
        out.append(text.substr(i, j - i)).append(kQuoteEscape);
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string protect_typographic_quotes(std::string_view text) {
  std::string out = replace_all(text, "\xE2\x80\x9C", "\\u201c");
  out = replace_all(out, "\xE2\x80\x9D", "\\u201d");
  out = replace_all(out, "\xE2\x80\x98", "\\u2018");
  return replace_all(out, "\xE2\x80\x99", "\\u2019");
}

std::string_view trim_view(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// The span from the first "{" to the last "}" after it; the whole text when there is none.
std::string_view candidate_of(std::string_view response) {
  auto open = response.find('{');
  if (open == std::string_view::npos) return response;
  auto close = response.rfind('}');
  if (close == std::string_view::npos || close < open) return response;
  return response.substr(open, close - open + 1);
}

std::string compact(const Json& value) { return vq_infra::json::to_string(value); }

}  // namespace

std::string restore_escaped_quotes(std::string_view text) {
  if (text.find(kQuoteEscape) == std::string_view::npos) return std::string(text);
  return replace_all(text, kQuoteEscape, "\"");
}

// Fixed patterns are applied first: a quote wrapped in ASCII or full-width parentheses, or next to
// backticks. Three context scans follow, each working on the previous pass's output.
std::string escape_inner_quotes(std::string_view candidate) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kReplacements = {{
      {"(\"\")", "(\\u0022\\u0022)"},
      {"\xEF\xBC\x88\"\"\xEF\xBC\x89", "\xEF\xBC\x88\\u0022\\u0022\xEF\xBC\x89"},
      {"(\")", "(\\u0022)"},
      {"\xEF\xBC\x88\"\xEF\xBC\x89", "\xEF\xBC\x88\\u0022\xEF\xBC\x89"},
      {"`\"\"`", "`\\u0022\\u0022`"},
      {"`\"`", "`\\u0022`"},
      {"`\"", "`\\u0022"},
      {"\"`", "\\u0022`"},
  }};
  std::string text(candidate);
  for (auto [from, to] : kReplacements) text = replace_all(text, from, to);
  text = escape_after_prose_punctuation(text);
  text = escape_before_escaped_newline(text);
  return escape_after_escaped_newline(text);
}

// Returns true when tool_calls is absent or not an array, and it skips non-object entries. A
// missing tool_name passes here; parse_planning_decision drops that call later.
bool validate_tool_calls(const Json& object) {
  auto it = object.find("tool_calls");
  if (it == object.end() || !it->is_array()) return true;
  for (const auto& call : *it) {
    if (!call.is_object()) continue;
    if (auto name = call.find("tool_name"); name != call.end()) {
      if (!name->is_string()) return false;
      if (trim_view(name->get_ref<const std::string&>()).empty()) {
        VQ_WARN(kTarget, "Empty tool_name detected in tool_call: {}", compact(call));
        return false;
      }
    }
    auto params = call.find("parameters");
    if (params == call.end() || !params->is_object()) continue;
    for (const auto& [key, _] : params->items()) {
      // The key is cut to 50 bytes on a character boundary, and only for the log line.
      auto excerpt = utils::truncate_at_char_boundary(key, 50);
      if (key.find_first_of("\n\r") != std::string::npos) {
        VQ_WARN(kTarget, "Invalid parameter key with newline detected: {}", excerpt);
        return false;
      }
      if (key.find_first_of("[]") != std::string::npos) {
        VQ_WARN(kTarget, "Invalid parameter key with brackets detected: {}", excerpt);
        return false;
      }
    }
  }
  return true;
}

// Each stage logs and falls through to the next. first_error keeps the first outright parse error
// for the final message.
std::expected<Json, std::string> parse_llm_json(std::string_view response) {
  if (trim_view(response).empty()) return std::unexpected("Empty response");
  std::string first_error;
  const std::string_view candidate = candidate_of(response);

  // A direct parse that gives a valid object wins, so a well-formed answer is never rewritten.
  if (auto direct = vq_infra::json::parse(candidate); !direct) {
    first_error = direct.error().message;
    VQ_DEBUG(kTarget, "Direct JSON parse failed: {}", first_error);
  } else if (!direct->is_object()) {
    VQ_DEBUG(kTarget, "Direct parse result is not an object: {}", compact(*direct));
  } else if (!validate_tool_calls(*direct)) {
    VQ_WARN(kTarget, "Direct parse succeeded but validation failed");
  } else {
    VQ_DEBUG(kTarget, "JSON parsed successfully (direct, no preprocessing)");
    return std::move(*direct);
  }

  const std::string escaped = escape_inner_quotes(candidate);
  // Skipped when escaping changed nothing, because this parse would repeat the one above.
  if (escaped != candidate) {
    if (auto parsed = vq_infra::json::parse(escaped); !parsed) {
      if (first_error.empty()) first_error = parsed.error().message;
      VQ_DEBUG(kTarget, "JSON parse after escape failed: {}", parsed.error().message);
    } else if (parsed->is_object()) {
      if (!validate_tool_calls(*parsed)) {
        VQ_WARN(kTarget, "Parse after escape succeeded but validation failed");
      } else {
        VQ_DEBUG(kTarget, "JSON parsed successfully after escaping quotes");
        return std::move(*parsed);
      }
    }
  }

  // Runs even when escaping changed nothing, so a span that failed only on typographic quotes is
  // still retried.
  if (auto parsed = vq_infra::json::parse(protect_typographic_quotes(escaped)); !parsed) {
    VQ_DEBUG(kTarget, "JSON parse with protected quotes failed: {}", parsed.error().message);
  } else if (parsed->is_object()) {
    if (!validate_tool_calls(*parsed)) {
      VQ_WARN(kTarget, "Parse with protected quotes succeeded but validation failed");
    } else {
      VQ_DEBUG(kTarget, "JSON parsed successfully after protecting Unicode quotes");
      return std::move(*parsed);
    }
  }

  struct RepairStep {
    std::string_view input;
    const char* repair_failed;
    const char* parse_failed;
    const char* invalid;
    const char* success;
  };
  // Repair runs first on the escaped span, then on the whole trimmed response, which can reach
  // text outside the braces.
  const RepairStep steps[] = {
      {escaped, "JSON repair on extracted text failed: {}", "Failed to parse repaired JSON: {}",
       "repair_json (extracted) produced invalid structure, rejecting", "JSON repaired successfully (extracted text)"},
      {trim_view(response), "JSON repair on original response failed: {}",
       "Failed to parse repaired original JSON: {}", "repair_json (original) produced invalid structure, rejecting",
       "JSON repaired successfully (original response)"},
  };
  for (const auto& step : steps) {
    auto repaired = vq_infra::json::repair_json(step.input);
    if (!repaired) {
      // fmt::runtime is needed because these format strings come from the table rather than from
      // literals.
      VQ_DEBUG(kTarget, fmt::runtime(step.repair_failed), repaired.error());
      continue;
    }
    auto parsed = vq_infra::json::parse(*repaired);
    if (!parsed) {
      VQ_DEBUG(kTarget, fmt::runtime(step.parse_failed), parsed.error().message);
      continue;
    }
    if (!parsed->is_object()) continue;
    if (!validate_tool_calls(*parsed)) {
      VQ_WARN(kTarget, "{}", step.invalid);
      continue;
    }
    VQ_DEBUG(kTarget, "{}", step.success);
    return std::move(*parsed);
  }

  // A long response is cut to 200 bytes at a character boundary. first_error can be empty here,
  // for example when the direct parse gave a valid array.
  if (response.size() > 200) {
    return std::unexpected(fmt::format("Failed to parse JSON after all attempts. First error: {}. Response preview: {}...",
                                       first_error, utils::truncate_at_char_boundary(response, 200)));
  }
  return std::unexpected(
      fmt::format("Failed to parse JSON after all attempts. First error: {}. Response: {}", first_error, response));
}

// A blank response is an error. Unparseable text instead returns a decision with kStatusParseError
// and confidence 0, so the caller still gets a value.
std::expected<PlanningDecision, std::string> parse_planning_decision(std::string_view response) {
  if (trim_view(response).empty()) return std::unexpected("Empty response from LLM");
  auto object = parse_llm_json(response);
  PlanningDecision decision;
  if (!object) {
    VQ_WARN(kTarget, "Failed to parse JSON: {}", object.error());
    decision.status = kStatusParseError;
    decision.reasoning = "Failed to parse JSON: " + object.error();
    decision.confidence = 0.0;
    return decision;
  }
  Json& o = *object;
  auto reasoning = o.find("reasoning");
  decision.reasoning = reasoning != o.end() && reasoning->is_string() ? reasoning->get<std::string>()
                                                                      : "No reasoning provided";
  auto confidence = o.find("confidence");
  // Any JSON number is taken unclamped, so 1.7 or -2 pass through; a missing or non-number
  // confidence becomes 0.5.
  decision.confidence = confidence != o.end() && confidence->is_number() ? confidence->get<double>() : 0.5;
  auto display = o.find("display_to_user");
  // Moving the text out is possible because o is this function's own parsed object.
  decision.display_to_user = display != o.end() && display->is_string()
                                 ? std::move(display->get_ref<std::string&>())
                                 : "Processing your request...";
  if (auto calls = o.find("tool_calls"); calls != o.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      auto name = call.find("tool_name");
      // A call with a missing, non-string or blank name is skipped rather than failing the whole
      // decision.
      std::string tool_name = name != call.end() && name->is_string() ? name->get<std::string>() : std::string();
      if (trim_view(tool_name).empty()) {
        VQ_WARN(kTarget, "Skipping tool_call with empty tool_name");
        continue;
      }
      ToolCall tool_call;
      tool_call.tool_name = std::move(tool_name);
      auto params = call.find("parameters");
      if (params != call.end() && params->is_object()) tool_call.parameters = *params;
      // Every kept call gets a fresh id from new_plan_id; the call's own fields are never read for
      // an id.
      tool_call.call_id = conversation::PlanningDecision::new_plan_id();
      decision.tool_calls.push_back(std::move(tool_call));
    }
  }
  return decision;
}

// Only an exactly empty string gets the fallback; whitespace-only text is kept.
PlanningDecision extract_display(PlanningDecision decision) {
  if (decision.display_to_user.empty()) {
    VQ_WARN(kTarget, "display_to_user is empty, using fallback");
    decision.display_to_user = "Processing your request...";
  }
  return decision;
}

std::expected<PlanningDecision, std::string> parse_response(std::string_view response) {
  auto decision = parse_planning_decision(response);
  if (!decision) return decision;
  return extract_display(std::move(*decision));
}

// Returns nullopt for invalid JSON or for a non-object top level. Keys come out in std::map order.
std::optional<std::map<std::string, Json>> parse_json_object(std::string_view text) {
  auto parsed = vq_infra::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, Json> out;
  for (auto& [key, value] : parsed->items()) out[key] = value;
  return out;
}

}  // namespace vq_core::planners
