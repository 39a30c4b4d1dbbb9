#pragma once
// Creating a project in one request: blank (new repository with the blank
// template), imported (a clone) or from a template archive; then the global
// skills and the metadata file.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/json/json.h"
#include "infra/json/reader.h"

namespace vq_server::services::projects {

inline constexpr const char* kDefaultUserName = "Velquin User";
inline constexpr const char* kDefaultUserEmail = "user@velquin.local";
// Completes an imported project's git e-mail when only a user name is given.
inline constexpr const char* kLocalEmailDomain = "velquin.local";

struct CreateProjectRequest {
  static constexpr std::string_view json_name = "CreateProjectRequest";
  std::string project_id, org_id, project_name, description;
  std::int32_t is_imported = 0;
  std::optional<std::string> repo_url;
  std::string branch = "main";
  std::optional<vq_infra::json::Json> auth_info;
  std::string user_name = kDefaultUserName;
  std::string user_email = kDefaultUserEmail;
  std::optional<std::string> template_url;
  std::optional<std::string> user_id;
  static CreateProjectRequest read_json(vq_infra::json::RecordReader& r);
};

// The answer object, or the error's outermost message.
boost::asio::awaitable<std::expected<vq_infra::json::Json, std::string>> create_project(
    std::filesystem::path base, std::filesystem::path project, CreateProjectRequest request);

}  // namespace vq_server::services::projects
