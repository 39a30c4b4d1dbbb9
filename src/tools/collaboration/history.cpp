/*
 * Turns a search_discussion_history call into one POST to the collaboration service's chat-history
 * path and reshapes the reply for the model. execute reads project_id, an optional limit and an
 * optional relative "before" offset, which history_before_ms turns into epoch milliseconds against
 * the current clock. Each returned message is flattened into string fields, and history_time
 * reformats its timestamp. direct_post failures are logged by kind before their text becomes the
 * tool's error.
 */
#include "tools/collaboration/history.h"

#include "infra/log/log.h"

#include <fmt/format.h>

#include <charconv>

namespace vq_tools::collaboration {

namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::collaboration";

// Returns an empty string when `object` is not an object, lacks `key`, or holds a non-string
// there, so a numeric id or a null field reads as "".
std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// In this file only execute calls it, and only with non-empty text. Example: "30m" with now_ms
// 10,000,000 gives unit 60000, count 30, and 10,000,000 − 1,800,000 = 8,200,000.
std::uint64_t history_before_ms(const std::string& before, std::uint64_t now_ms) {
  auto invalid = [&] {
    VQ_WARN(kTarget, "Invalid time_range '{}', falling back to now", before);
    return now_ms;
  };
  const char last = before.back();
  // Only a lowercase trailing m, h or d is a unit, so "5H" or "5" takes the warning path and
  // returns now_ms.
  const std::uint64_t unit = last == 'm' ? 60000 : last == 'h' ? 3600000 : last == 'd' ? 86400000 : 0;
  if (unit == 0) return invalid();
  std::string_view count_text(before.data(), before.size() - 1);
  // One leading '+' is accepted. A '-' is left for from_chars, which rejects it for an unsigned
  // count, so "-2h" is invalid.
  if (count_text.starts_with('+')) count_text.remove_prefix(1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // Everything before the unit must be digits. "m" has nothing there, "2.5h" stops at the dot, and
  // a count too large for 64 bits fails; all three return now_ms.
  if (count_text.empty() || ec != std::errc() || end != count_text.data() + count_text.size()) return invalid();
  // This guards both the multiplication and the subtraction: when count·unit would exceed now_ms,
  // the result clamps to 0, the epoch. "0d" skips the check and yields now_ms.
  if (count != 0 && unit > now_ms / count) return 0;
  return now_ms - count * unit;
}

std::string history_time(const std::string& created_at) {
  // Text without 'T' is returned unchanged, including the empty string for a missing createdAt.
  if (created_at.find('T') == std::string::npos) return created_at;
  std::string out;
  for (const char c : created_at) {
    // Every 'Z' is dropped and every 'T' becomes a space; then everything from the first '.' on is
    // cut, so fractional seconds vanish.
    if (c == 'Z') continue;
    out += c == 'T' ? ' ' : c;
  }
  if (const auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
  return out;
}

std::string SearchDiscussionHistoryTool::description() const {
  return "Search and retrieve discussion history messages for a project.\n\nUse this tool to look up past discussion "
         "messages in a project, which helps understand prior conversation context and decisions.\n\nNote: "
         "System-level time fields (e.g. 'time') in the results are in UTC. Time references within user message "
         "'content' may use any timezone and should not be assumed as UTC.";
}

Json SearchDiscussionHistoryTool::parameters() const {
  Json props = Json::object();
  props["project_id"] = {{"type", "string"}, {"description", "The project ID to search discussion history for."}};
  props["limit"] = {{"type", "integer"},
                    {"description", "Maximum number of messages to retrieve. Defaults to 20 if not specified."}};
  props["before"] = {
      {"type", "string"},
      {"description",
       "Retrieve messages before this relative time offset from now. Format: number + unit (m=minutes, h=hours, "
       "d=days). Examples: '30m' (before 30 minutes ago), '5h' (before 5 hours ago), '3d' (before 3 days ago). If "
       "not specified, retrieves the most recent messages up to now."}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"project_id"})}};
}

bool SearchDiscussionHistoryTool::validate(const Json& params) const {
  if (!params.is_object()) return false;
  const auto it = params.find("project_id");
  return it != params.end() && it->is_string() && !it->get<std::string>().empty();
}

boost::asio::awaitable<ToolOutcome> SearchDiscussionHistoryTool::execute(Json params, CancelFlag) const {
  const std::string project_id = text_at(params, "project_id");
  // limit defaults to 20 and is replaced only by a non-negative integer; a negative, fractional or
  // string limit keeps 20.
  std::uint64_t limit = 20;
  if (auto it = params.find("limit"); it != params.end() && it->is_number_integer() &&
                                      (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    limit = it->get<std::uint64_t>();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock reading before 1970 clamps to 0 rather than wrapping the unsigned value.
  const auto now_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
  const std::string before_text = text_at(params, "before");
  const std::uint64_t before = before_text.empty() ? now_ms : history_before_ms(before_text, now_ms);

  Json body = Json::object();
  body["projectId"] = project_id;
  body["userId"] = trigger_user_id_;
  body["limit"] = limit;
  body["chatType"] = 0;
  body["before"] = before;
  const std::string path = "/p1/contacts/chat-history";
  auto answer = co_await direct_post(service_, path, body);
  if (!answer) {
    const DirectFailure& f = answer.error();
    if (f.kind == DirectFailure::Kind::Request)
      VQ_ERROR(kTarget, "SearchDiscussionHistoryTool request failed: {}", f.detail);
    else if (f.kind == DirectFailure::Kind::Parse)
      VQ_ERROR(kTarget, "SearchDiscussionHistoryTool failed to parse response: {}", f.detail);
    else
      VQ_WARN(kTarget, "SearchDiscussionHistoryTool failed: {} | project_id={}", f.detail, project_id);
    co_return ToolResult::make_error("", f.text);
  }
  // A reply without "data" is treated as holding no messages and no pagination.
  const Json data = answer->contains("data") ? (*answer)["data"] : Json::object();
  Json messages = Json::array();
  if (data.is_object() && data.contains("messages") && data["messages"].is_array())
    for (const Json& m : data["messages"]) {
      // A message entry that is not an object still produces an entry, with every field empty.
      const Json sender = m.is_object() && m.contains("sender") ? m["sender"] : Json();
      Json out = Json::object();
      out["sender"] = text_at(sender, "name");
      out["sender_id"] = text_at(sender, "id");
      out["content"] = text_at(m, "content");
      out["time"] = history_time(text_at(m, "createdAt"));
      out["message_id"] = text_at(m, "id");
      out["message_type"] = text_at(m, "messageType");
      messages.push_back(std::move(out));
    }
  bool has_more = false;
  if (data.is_object() && data.contains("pagination") && data["pagination"].is_object())
    has_more = data["pagination"].value("hasMore", Json(false)) == Json(true);
  const std::size_t count = messages.size();
  VQ_INFO(kTarget, "SearchDiscussionHistoryTool: retrieved {} messages (project={})", count, project_id);
  Json result = Json::object();
  result["project_id"] = project_id;
  result["messages"] = std::move(messages);
  result["count"] = count;
  result["has_more"] = has_more;
  result["note"] =
      "System-level time fields (e.g. 'time') are in UTC. Time references within user message 'content' may use "
      "any timezone and should not be assumed as UTC.";
  co_return ToolResult::make_success("", std::move(result));
}

}  // namespace vq_tools::collaboration
