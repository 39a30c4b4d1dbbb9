#include "server/services/projects/template_runner.h"

#include <mutex>

namespace vq_server::services::projects {

namespace {
std::mutex runner_mutex;
TemplateRunner registered_runner;  // guarded by runner_mutex
}  // namespace

void register_template_runner(TemplateRunner runner) {
  std::lock_guard lock(runner_mutex);
  registered_runner = std::move(runner);
}

boost::asio::awaitable<std::expected<TemplateRunResult, std::string>> run_template_service(
    TemplateRunnerSettings settings, vq_infra::json::Json service_config) {
  TemplateRunner runner;
  {
    std::lock_guard lock(runner_mutex);
    runner = registered_runner;
  }
  if (!runner) co_return std::unexpected(std::string("Template project runner is not available"));
  co_return co_await runner(std::move(settings), std::move(service_config));
}

}  // namespace vq_server::services::projects
