/*
 * Holds one process-wide template runner behind a mutex; start-up registers it and
 * run_template_service calls it. The runner is copied out under the lock and called after the lock
 * is released, so the lock is not held across the coroutine's wait and a later registration does
 * not affect a run already under way.
 */
#include "server/services/projects/template_runner.h"

#include <mutex>

#include "tools/deployment/template_project.h"

namespace vq_server::services::projects {

namespace {
std::mutex runner_mutex;
TemplateRunner registered_runner;  // guarded by runner_mutex
}  // namespace

void register_template_runner(TemplateRunner runner) {
  std::lock_guard lock(runner_mutex);
  registered_runner = std::move(runner);
}

namespace {

// A plain function, not a capturing coroutine lambda: the frame owns its copies.
boost::asio::awaitable<std::expected<TemplateRunResult, std::string>> run_with_deployment_tools(
    vq_tools::deployment::DeploymentSettings deployment, TemplateRunnerSettings s, vq_infra::json::Json service_config) {
  const vq_tools::deployment::TemplateProjectRunner runner{s.project_dir, s.user_id, s.project_id, s.service_dir,
                                                           s.log_file,    nullptr,   std::move(deployment)};
  auto running = runner.run(std::move(service_config));
  auto run = co_await std::move(running);
  if (!run) co_return std::unexpected(run.error());
  // The deployment result's `running` flag becomes `success`; the other fields are copied one for
  // one.
  co_return TemplateRunResult{run->running, run->browser_url, run->port, run->domain, run->log_path, run->error};
}

}  // namespace

void register_deployment_template_runner() {
  // The environment's deployment settings are read once, when this is called, and each run gets
  // its own copy of them.
  register_template_runner([deployment = vq_tools::deployment::DeploymentSettings::from_env()](
                               TemplateRunnerSettings s, vq_infra::json::Json service_config) {
    return run_with_deployment_tools(deployment, std::move(s), std::move(service_config));
  });
}

boost::asio::awaitable<std::expected<TemplateRunResult, std::string>> run_template_service(
    TemplateRunnerSettings settings, vq_infra::json::Json service_config) {
  TemplateRunner runner;
  {
    std::lock_guard lock(runner_mutex);
    runner = registered_runner;
  }
  // An empty function, as before any registration, gives the fixed error instead of a call.
  if (!runner) co_return std::unexpected(std::string("Template project runner is not available"));
  co_return co_await runner(std::move(settings), std::move(service_config));
}

}  // namespace vq_server::services::projects
