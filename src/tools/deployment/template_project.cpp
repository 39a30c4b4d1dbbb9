/*
 * Runs a template project's service from its JSON config on fixed port 3000 and publishes it
 * through the ngrok program on the workspace's stable domain. Steps run in order: folder, optional
 * install command, program check, tunnel program, service spawn, port polling with lsof, then an
 * HTTP probe. Only a folder failure returns an unexpected error. Later failures come back as a
 * ServiceResult carrying an error, with the port set once the service has started. A failed HTTP
 * probe is only logged. On success, the tunnel program and the service are handed to the
 * io_context's kept list.
 */
#include "tools/deployment/template_project.h"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "core/tools/tool.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/process/run.h"
#include "infra/text/utf8.h"
#include "tools/deployment/kept.h"
#include "tools/deployment/local_ngrok.h"
#include "tools/deployment/workspace_files.h"

namespace vq_tools::deployment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = vq_infra::process;
using vq_infra::json::Json;
constexpr const char* kTarget = "vq_tools::deployment::template_project";
// Every template service is started on this port, and the tunnel forwards to it.
constexpr std::uint16_t kPort = 3000;
// Six lsof checks with 3-second pauses between them, so the last check comes about 15 seconds
// after the first.
constexpr int kPortChecks = 6;
// Used when the config has no "dependencies" object or its "timeout" is absent.
constexpr std::uint64_t kDefaultInstallSecs = 300;

// Null when `object` is not an object or lacks the key, so callers can chain lookups into missing
// or wrong-typed parts.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present value that is not a string, such as a number, also gives nullopt.
std::optional<std::string> text_at(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> nested_text(const Json& object, const char* outer, const char* inner) {
  const Json* o = member(object, outer);
  return o ? text_at(*o, inner) : std::nullopt;
}

std::uint64_t install_timeout(const Json& config) {
  const Json* deps = member(config, "dependencies");
  return deps ? vq_core::tools::u64_param(*deps, "timeout").value_or(kDefaultInstallSecs) : kDefaultInstallSecs;
}

// With `started`, the result carries kPort so the caller knows where the running service was;
// otherwise the port stays at its default.
ServiceResult failed(const fs::path& log_path, std::string error, bool started) {
  ServiceResult r;
  r.error = std::move(error);
  r.log_path = log_path;
  if (started) r.port = kPort;
  return r;
}

// Whether something listens on the port, by lsof. An error when lsof cannot run.
asio::awaitable<std::expected<bool, std::string>> port_listens(std::uint16_t port) {
  std::vector<std::string> argv{"lsof", "-i", ":" + std::to_string(port), "-sTCP:LISTEN"};
  auto running = process::run(std::move(argv), {.timeout = std::chrono::seconds(30)});
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected(out.error().message);
  // lsof exits with failure when nothing matches, so a failed exit or empty output both mean not
  // listening. Only a failure to run lsof is an error.
  co_return out->status.success() && !out->stdout_.text().empty();
}

}  // namespace

// With method "env" and no env_var, the result is "PORT=3000 npm run dev". With method "arg" and
// no template, the result is "npm run dev --port 3000". Any other or missing method gives the
// start command alone.
std::string service_command_line(const Json& config, std::uint16_t port) {
  const std::string start = text_at(config, "start_command").value_or("npm run dev");
  const auto method = nested_text(config, "port_injection", "method");
  const std::string port_text = std::to_string(port);
  if (method == "env")
    return nested_text(config, "port_injection", "env_var").value_or("PORT") + "=" + port_text + " " + start;
  if (method == "arg") {
    std::string arg = nested_text(config, "port_injection", "arg_template").value_or("--port {PORT}");
    // Searching resumes after the inserted port text, so each "{PORT}" is replaced and replaced
    // text is never searched again.
    for (auto pos = arg.find("{PORT}"); pos != std::string::npos; pos = arg.find("{PORT}", pos + port_text.size()))
      arg.replace(pos, 6, port_text);
    return start + " " + arg;
  }
  return start;
}

asio::awaitable<std::expected<ServiceResult, std::string>> TemplateProjectRunner::run(Json config) const {
  // Reports progress only when a callback is set and non-empty.
  auto progress = [this](unsigned percent, const std::string& message) {
    if (progress_callback && *progress_callback) (*progress_callback)(percent, message);
  };
  if (auto made = make_workspace_folder(workspace, service_dir); !made) co_return std::unexpected(made.error());
  progress(10, "Preparing environment...");
  // Uses the same stable_domain as the local ngrok path, so both publish a workspace under one
  // name.
  const std::string domain = stable_domain(ServiceConfig{workspace, user_id, service_dir, log_path}, settings);
  VQ_INFO(kTarget, "Generated stable domain: {}", domain);
  VQ_INFO(kTarget, "Using port {} for domain {}", kPort, domain);

  // Runs only when dependencies.install_command is a string. It runs through sh -c in the
  // workspace, with the timeout from install_timeout.
  if (auto install = nested_text(config, "dependencies", "install_command")) {
    const std::uint64_t limit = install_timeout(config);
    VQ_INFO(kTarget, "Installing dependencies: {}", *install);
    progress(30, "Installing dependencies (this may take 30-60 seconds)...");
    // The template's own command line, as the template wrote it.
    std::vector<std::string> argv{"sh", "-c", *install};
    auto running = process::run(std::move(argv), {.cwd = workspace, .timeout = std::chrono::seconds(limit)});
    auto out = co_await std::move(running);
    if (!out) co_return failed(log_path, "Installation failed: Failed to execute install command", false);
    if (out->timed_out) co_return failed(log_path, "Installation failed: Installation timeout", false);
    // A nonzero exit is only logged and the run continues. Only a failure to run, or a timeout,
    // stops it.
    if (!out->status.success())
      VQ_WARN(kTarget, "Installation warnings: {} {}", vq_infra::text::utf8_lossy(out->stdout_.text()),
              vq_infra::text::utf8_lossy(out->stderr_.text()));
    else
      VQ_INFO(kTarget, "Dependencies installed");
  }

  VQ_INFO(kTarget, "Configuring ngrok token...");
  if (auto configured = co_await configure_ngrok(); !configured)
    co_return failed(log_path, "Failed to configure ngrok: " + configured.error(), false);
  VQ_INFO(kTarget, "Starting ngrok with domain: {}", domain);
  auto ngrok = co_await start_ngrok_process(service_dir, workspace, domain, kPort, settings);
  if (!ngrok) co_return failed(log_path, "Failed to start ngrok: " + ngrok.error(), false);

  const std::string command = service_command_line(config, kPort);
  progress(80, "Starting service...");
  // Called before the spawn with SIGTERM and a one-second limit, so whatever it ends no longer
  // holds the workspace when the new service starts.
  co_await end_stale_next_dev(workspace, SIGTERM, std::chrono::seconds(1));

  VQ_INFO(kTarget, "Starting service: {}", command);
  std::optional<process::Child> service;
  {
    // The service log is made anew each run, and stdout and stderr both go to it.
    if (auto made = fresh_workspace_file(workspace, log_path); !made)
      co_return failed(log_path, "Service failed to start: " + made.error(), false);
    process::SpawnOptions options{.argv = {"sh", "-c", command}, .cwd = workspace, .end_with_server = true};
    options.stdout_ = workspace_log(workspace, log_path);
    options.stderr_ = workspace_log(workspace, log_path);
    auto child = process::Child::spawn(co_await asio::this_coro::executor, std::move(options));
    if (!child) co_return failed(log_path, "Service failed to start: Failed to spawn service: " + child.error().message, false);
    service.emplace(std::move(*child));
  }
  // Gives the service 2 seconds before the first port check.
  co_await pause(std::chrono::seconds(2));
  VQ_INFO(kTarget, "Service process started");

  // Failures from here on set the port and the domain, because the service and the tunnel are
  // already running.
  auto port_failure = [&](std::string why) {
    auto r = failed(log_path, "Port check failed: " + why, true);
    r.domain = domain;
    return r;
  };
  VQ_INFO(kTarget, "Waiting for service on port {}...", kPort);
  for (int attempt = 1;; ++attempt) {
    // The exit check comes first in each round, so a crashed service is reported with its exit
    // code instead of waiting out every attempt.
    if (auto ended = service->try_wait())
      co_return port_failure("Service process exited with code " + exit_code_text(ended->code));
    auto listens = co_await port_listens(kPort);
    if (!listens) co_return port_failure(listens.error());
    if (*listens) {
      VQ_INFO(kTarget, "Port {} is listening", kPort);
      break;
    }
    if (attempt == kPortChecks)
      co_return port_failure(fmt::format("Port {} is not listening after {} attempts", kPort, kPortChecks));
    VQ_INFO(kTarget, "Port {} not listening yet, waiting... (attempt {}/{})", kPort, attempt, kPortChecks);
    co_await pause(std::chrono::seconds(3));
  }

  // The probe can only add a warning; the result below is a success whatever it finds.
  std::optional<std::string> probe_failure;
  if (auto ended = service->try_wait()) {
    probe_failure = "Service process exited with code " + exit_code_text(ended->code);
  } else {
    const std::string url = "http://localhost:" + std::to_string(kPort) + nested_text(config, "health_check", "path").value_or("/");
    VQ_INFO(kTarget, "Verifying HTTP endpoint: {}", url);
    auto client = vq_infra::http_client::HttpClient::create({.total_timeout = std::chrono::seconds(10)});
    if (!client) {
      probe_failure = client.error().message;
    } else {
      auto sending = (*client)->send({"GET", url, {}, {}});
      auto response = co_await std::move(sending);
      if (!response) {
        VQ_WARN(kTarget, "HTTP check failed: {}", response.error().message);
        probe_failure = "HTTP check failed: " + response.error().message;
      } else if (response->status() >= 500) {
        VQ_WARN(kTarget, "HTTP returned {}", response->status());
        probe_failure = fmt::format("HTTP check returned {}", response->status());
      } else {
        VQ_INFO(kTarget, "HTTP check passed (status: {})", response->status());
      }
    }
  }
  if (probe_failure)
    VQ_WARN(kTarget, "HTTP check failed: {}. Assuming service is running based on port check.", *probe_failure);

  ServiceResult result{"https://" + domain, domain, log_path, std::nullopt, kPort, true};
  VQ_INFO(kTarget, "Service running on port {}, URL: {}", kPort, *result.browser_url);
  const auto ex = co_await asio::this_coro::executor;
  // Reached only on success. Earlier returns drop the ngrok and service Child locals instead.
  keep_running(ex, std::move(*ngrok));
  keep_running(ex, std::move(*service));
  progress(100, "Service ready!");
  co_return result;
}

}  // namespace vq_tools::deployment
