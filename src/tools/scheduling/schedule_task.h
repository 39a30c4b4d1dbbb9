#pragma once
// schedule_task: creates and manages the scheduled tasks of the trigger
// system. It is only a client of the scheduled-task API under /api/v1 (one
// fresh HTTP client and 30 seconds per request) and never opens the trigger
// database itself.
#include "core/tools/tool.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vq_tools::scheduling {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;
using vq_core::tools::ToolResult;

// What the tool reads of the agent session it belongs to; it becomes the
// agent configuration of every task it creates.
struct SchedulerSession {
  std::string agent_id;
  std::string agent_type;
  std::string agent_name;
  std::string workspace;
  std::string org_id;
  std::string human_user_id;
  std::string session_id;
  std::optional<std::string> original_chat_id;
  std::optional<std::string> original_app_id;
  Json additional_params = Json::object();
};

struct SchedulerSettings {
  std::string endpoint;    // the API's base address ending in "/api/v1"
  std::string project_id;  // the workspace's last folder name, or "unknown"
  std::string time_zone;   // an IANA zone name
  // Shared: every session in the same zone and offset has the same text.
  std::shared_ptr<const std::string> description;
};

class SchedulerTool : public vq_core::tools::Tool {
 public:
  SchedulerTool(SchedulerSettings settings, SchedulerSession session)
      : settings_(std::move(settings)), session_(std::move(session)) {}

  std::string name() const override { return "schedule_task"; }
  std::string description() const override { return settings_.description ? *settings_.description : ""; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

  // One request to the API: `path` is relative to the endpoint and already
  // encoded. The answer's JSON, or the failure in the tool's words.
  boost::asio::awaitable<std::expected<Json, std::string>> api_request(const std::string& method,
                                                                       const std::string& path,
                                                                       std::optional<Json> body) const;

 private:
  boost::asio::awaitable<ToolResult> create(const Json& params) const;
  boost::asio::awaitable<ToolResult> list() const;
  boost::asio::awaitable<ToolResult> check(const std::string& task_id) const;
  boost::asio::awaitable<ToolResult> set_status(const std::string& task_id, const std::string& status) const;
  boost::asio::awaitable<ToolResult> remove(const std::string& task_id) const;
  boost::asio::awaitable<ToolResult> update(const std::string& task_id, const Json& params) const;
  // The trigger body of a new or changed time schedule ("after" made a "once").
  std::expected<Json, ToolResult> schedule_trigger(std::string schedule_type, const std::string& value) const;

  SchedulerSettings settings_;
  SchedulerSession session_;
};

// The failure shape of every action: the text as error and as {"error": text}.
ToolResult scheduler_error_result(const std::string& message);

// The minutes of a delay written "<digits>[blanks]m" or "...h" (either case).
std::optional<std::int64_t> delay_minutes(const std::string& value);
// The "once" moment `value` ("10m", "2 H") after `now`, written in `zone`
// with its offset ("2026-01-16T15:30:00+08:00"); the refusal text otherwise.
std::expected<std::string, std::string> after_to_once(const std::string& value, const std::string& zone,
                                                      std::chrono::system_clock::time_point now);
// The machine's zone name ("UTC" when it cannot be told).
std::string machine_zone_name();
// "+08:00", "-05:30", "+00:00".
std::string utc_offset_text(long offset_seconds);
// "+08:00": the UTC offset of `zone` at `when` (the machine's zone when
// `zone` is unknown).
std::string zone_offset_text(const std::string& zone, std::chrono::system_clock::time_point when);

}  // namespace vq_tools::scheduling
