#pragma once
// The seam to the deployment tools: the runner that installs and starts a
// template project's service. The deployment tools register it at start-up;
// until one is registered, starting a service fails with a clear message.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "infra/json/json.h"

namespace vq_server::services::projects {

struct TemplateRunnerSettings {
  std::filesystem::path project_dir;
  std::string user_id;
  std::string project_id;
  std::filesystem::path service_dir;  // ".service" in the project
  std::filesystem::path log_file;     // "service.log" in the service folder
};

struct TemplateRunResult {
  bool success = false;
  std::optional<std::string> browser_url;
  std::optional<std::uint16_t> port;
  std::optional<std::string> domain;
  std::optional<std::filesystem::path> log_path;
  std::optional<std::string> error;
};

using TemplateRunner = std::function<boost::asio::awaitable<std::expected<TemplateRunResult, std::string>>(
    TemplateRunnerSettings settings, vq_infra::json::Json service_config)>;

// Replaces the registered runner (set once at start-up, before requests).
void register_template_runner(TemplateRunner runner);

// Registers the deployment tools' template project runner, with the
// deployment settings of the server's environment.
void register_deployment_template_runner();

// Runs the registered runner, or fails with "Template project runner is not available".
boost::asio::awaitable<std::expected<TemplateRunResult, std::string>> run_template_service(
    TemplateRunnerSettings settings, vq_infra::json::Json service_config);

}  // namespace vq_server::services::projects
