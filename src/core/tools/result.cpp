/*
 * Builds ToolResult values and turns them into JSON. make_success and make_error stamp the current
 * UTC time in nanoseconds. with_display and with_metadata chain on a temporary result. The full
 * and compact forms differ in which keys they always emit and in how the timestamp is written.
 */
#include "core/tools/result.h"

#include <cmath>

#include "infra/time/utc_format.h"

namespace vq_core::tools {
namespace {

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// JSON has no NaN or infinity, so a non-finite time becomes null instead of a number.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

ToolResult ToolResult::make_success(std::string call_id, Json data) {
  ToolResult r;
  r.call_id = std::move(call_id);
  r.success = true;
  r.result = std::move(data);
  r.timestamp = now_utc();
  return r;
}

ToolResult ToolResult::make_error(std::string call_id, std::string error) {
  ToolResult r;
  r.call_id = std::move(call_id);
  r.success = false;
  r.error = std::move(error);
  r.timestamp = now_utc();
  return r;
}

// Callable only on an rvalue, so a chain like make_success(id, data).with_display(text) moves one
// result through each step.
ToolResult ToolResult::with_display(std::string text) && {
  display_to_user = std::move(text);
  return std::move(*this);
}

ToolResult ToolResult::with_metadata(const std::string& key, Json value) && {
  // A repeated key replaces the earlier value.
  metadata[key] = std::move(value);
  return std::move(*this);
}

std::string format_timestamp_micros(Timestamp t) {
  return vq_infra::time::rfc3339_utc(t, vq_infra::time::UtcMark::Offset, vq_infra::time::Fraction::Micros);
}

std::string format_timestamp_rfc3339(Timestamp t) { return vq_infra::time::rfc3339_utc(t, vq_infra::time::UtcMark::Z); }

Json ToolResult::to_full_json() const {
  Json j = Json::object();
  j["call_id"] = call_id;
  j["success"] = success;
  // Absent optionals become explicit nulls, so every key is present.
  j["result"] = result ? *result : Json(nullptr);
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["execution_time"] = finite_or_null(execution_time);
  j["display_to_user"] = display_to_user ? Json(*display_to_user) : Json(nullptr);
  j["metadata"] = metadata;
  j["timestamp"] = format_timestamp_micros(timestamp);
  return j;
}

Json ToolResult::to_compact_json() const {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(8);  // a regrowth would copy the result
  j["call_id"] = call_id;
  j["success"] = success;
  // Absent fields are left out, while present ones keep this insertion order in the ordered JSON
  // object.
  if (result) j["result"] = *result;
  if (error) j["error"] = *error;
  j["execution_time"] = finite_or_null(execution_time);
  if (display_to_user) j["display_to_user"] = *display_to_user;
  j["metadata"] = metadata;
  j["timestamp"] = format_timestamp_rfc3339(timestamp);
  return j;
}

Json tool_results_to_json(const std::vector<ToolResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) out.push_back(r.to_compact_json());
  return out;
}

}  // namespace vq_core::tools
