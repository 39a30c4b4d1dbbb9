#pragma once
// Creating a project from a template while reporting each step to the client
// as server-sent events: the steps run as the stream is read.
#include <filesystem>
#include <optional>
#include <string>

#include "infra/json/json.h"
#include "infra/json/reader.h"
#include "server/http/message.h"

namespace vq_server::services::projects {

struct CreateProjectFromTemplateRequest {
  static constexpr std::string_view json_name = "CreateProjectFromTemplateRequest";
  std::string project_id, user_id, template_url;
  std::optional<std::string> org_id, project_name;
  std::string user_name, user_email;
  // The object form, or the text form as given (parsed during validation).
  std::optional<vq_infra::json::Json> deploy_config;
  static CreateProjectFromTemplateRequest read_json(vq_infra::json::RecordReader& r);
};

vq_infra::json::Json step_update_event(std::string_view step, std::string_view status, std::string_view message,
                                       std::optional<unsigned> progress = std::nullopt,
                                       std::optional<vq_infra::json::Json> data = std::nullopt);
vq_infra::json::Json error_event(std::string_view message, std::string_view code,
                                 std::optional<std::string_view> step = std::nullopt);
// "data: <compact JSON>\n\n"
std::string sse_json_event(const vq_infra::json::Json& event);

// Checks a deploy configuration; gives the configuration value or the reason.
std::expected<vq_infra::json::Json, std::string> validate_deploy_config(const vq_infra::json::Json& given);

// The streaming answer; `project` is the confined project folder.
http::Response create_from_template_stream(CreateProjectFromTemplateRequest request, std::filesystem::path project);

}  // namespace vq_server::services::projects
