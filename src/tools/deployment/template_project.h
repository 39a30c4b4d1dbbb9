#pragma once
// Starts the service of a project made from a template: the template's own
// install command, the tunnel program on the project's stable domain, the
// template's start command on port 3000 through a shell, then a check that
// the port listens and a probe over HTTP.
#include "infra/json/json.h"
#include "tools/deployment/dev_server.h"
#include "tools/deployment/settings.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vq_tools::deployment {

using ProgressCallback = std::function<void(unsigned percent, const std::string& message)>;

struct TemplateProjectRunner {
  std::filesystem::path workspace;
  std::string user_id;
  std::string project_id;
  std::filesystem::path service_dir;
  std::filesystem::path log_path;
  std::shared_ptr<ProgressCallback> progress_callback;
  DeploymentSettings settings;

  // Fails only when the service folder cannot be made; every later failure
  // is a result with `running` false. A successful run leaves the tunnel
  // program and the service running; a failed one ends what it started.
  boost::asio::awaitable<std::expected<ServiceResult, std::string>> run(vq_infra::json::Json service_config) const;
};

// The shell line that starts the service: the start command ("npm run dev")
// with the port injected as the configuration's "port_injection" asks.
std::string service_command_line(const vq_infra::json::Json& service_config, std::uint16_t port);


}  // namespace vq_tools::deployment
