#pragma once
// The outcome of one tool call and its two JSON forms: the full form stored in
// conversation items and the compact form the planning agent sends back to
// the model.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vq_core::tools {

using Json = nlohmann::ordered_json;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ToolResult {
  std::string call_id;
  bool success = false;
  std::optional<Json> result;
  std::optional<std::string> error;
  double execution_time = 0.0;  // seconds
  std::optional<std::string> display_to_user;
  Json metadata = Json::object();  // key order not significant
  Timestamp timestamp;

  static ToolResult make_success(std::string call_id, Json data);
  static ToolResult make_error(std::string call_id, std::string error);
  ToolResult with_display(std::string text) &&;
  ToolResult with_metadata(const std::string& key, Json value) &&;

  // Full form: every key present, absent values as null, timestamp with six
  // fractional digits and "+00:00".
  Json to_full_json() const;
  // Compact form: absent values left out, RFC 3339 timestamp ending in "Z".
  Json to_compact_json() const;
};

// The data of a tool_results message: one compact object per result, in order.
Json tool_results_to_json(const std::vector<ToolResult>& results);

// "%Y-%m-%dT%H:%M:%S.ffffff+00:00".
std::string format_timestamp_micros(Timestamp t);
// RFC 3339 in UTC with "Z", fraction of 0, 3, 6 or 9 digits (the fewest exact).
std::string format_timestamp_rfc3339(Timestamp t);

}  // namespace vq_core::tools
