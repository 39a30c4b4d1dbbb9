/*
 * Starts a workspace's dev server and publishes it on its stable domain, through an in-process
 * tunnel client when one can connect, otherwise through the ngrok program. Both attempts begin
 * with prepare (folder, domain, port), then install dependencies and wait for the dev server to be
 * ready. The in-process attempt opens the tunnel after the server is ready, while the program
 * attempt spawns the tunnel program before starting the server. Only on success are the tunnel and
 * processes handed to the io_context's kept list. On any earlier return their locals are
 * destroyed, before start_with_ngrok begins the fallback attempt.
 */
#include "tools/deployment/local_ngrok.h"

#include <boost/asio/this_coro.hpp>

#include "infra/log/log.h"
#include "infra/process/run.h"
#include "infra/text/utf8.h"
#include "tools/deployment/domains.h"
#include "tools/deployment/kept.h"
#include "tools/deployment/workspace_files.h"

namespace vq_tools::deployment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = vq_infra::process;
constexpr const char* kTarget = "vq_tools::deployment::local_ngrok";
// The seconds limit passed to wait_for_service_ready in both attempts.
constexpr std::uint64_t kReadySecs = 90;

// can_connect returns false, so start_with_ngrok goes straight to the program path. connect fails
// with a fixed message if it is called anyway.
class NoTunnelClient final : public TunnelClient {
 public:
  asio::awaitable<std::expected<std::unique_ptr<TunnelSession>, std::string>> connect(std::string) override {
    co_return std::unexpected(std::string("no in-process tunnel client in this build"));
  }
  bool can_connect() const override { return false; }
};

// Steps 1-3 of both attempts: the service folder, the domain and the port.
struct Prepared {
  std::string domain;
  // Zero only until find_free_port succeeds in prepare.
  std::uint16_t port = 0;
};

// Called anew by each attempt, so a fallback after a failed in-process attempt makes the folder,
// domain and port again. The port may differ from the first attempt's. Any error text comes back
// unchanged.
std::expected<Prepared, std::string> prepare(const ServiceConfig& config, std::optional<std::uint16_t> wanted,
                                             const DeploymentSettings& settings) {
  if (auto made = make_workspace_folder(config.workspace, config.service_dir); !made)
    return std::unexpected(made.error());
  Prepared p{stable_domain(config, settings), 0};
  VQ_INFO(kTarget, "Generated stable domain: {}", p.domain);
  auto port = find_free_port(wanted);
  if (!port) return std::unexpected(port.error());
  p.port = *port;
  VQ_INFO(kTarget, "Using port {} for domain {}", p.port, p.domain);
  return p;
}

ServiceResult started(const ServiceConfig& config, const Prepared& p) {
  return {"https://" + p.domain, p.domain, config.log_path, std::nullopt, p.port, true};
}

asio::awaitable<std::expected<ServiceResult, std::string>> start_with_sdk(const ServiceConfig& config,
                                                                        const fs::path& workspace,
                                                                        std::uint64_t npm_timeout_secs,
                                                                        std::optional<std::uint16_t> wanted,
                                                                        const DeploymentSettings& settings,
                                                                        TunnelClient& tunnels) {
  auto p = prepare(config, wanted, settings);
  if (!p) co_return std::unexpected(p.error());
  VQ_INFO(kTarget, "Starting web service with ngrok SDK: workspace={}, port={}, domain={}", workspace.string(),
          p->port, p->domain);
  VQ_INFO(kTarget, "Installing project dependencies (timeout: {}s)...", npm_timeout_secs);
  // Dependencies are installed before the dev server starts, because the server command needs
  // them.
  if (auto installed = co_await npm_install(config, npm_timeout_secs); !installed)
    co_return std::unexpected(installed.error());
  auto server = co_await start_dev_server(config, p->port);
  if (!server) co_return std::unexpected(server.error());
  VQ_INFO(kTarget, "Waiting for dev server to be ready...");
  // The tunnel is opened only after the server answers, so the public domain never points at a
  // port with nothing behind it.
  if (auto ready = co_await wait_for_service_ready(config, *server, kReadySecs, p->port); !ready)
    co_return std::unexpected(ready.error());
  VQ_INFO(kTarget, "Creating ngrok tunnel with SDK: domain={}, port={}", p->domain, p->port);
  auto connecting = tunnels.connect(settings.ngrok_authtoken);
  auto session = co_await std::move(connecting);
  if (!session) {
    VQ_DEBUG(kTarget, "ngrok session: {}", session.error());
    // The detailed reason goes to the debug log only. The caller gets fixed text, which
    // start_with_ngrok puts in its fallback warning.
    co_return std::unexpected(std::string("Failed to connect to ngrok"));
  }
  auto listening = (*session)->listen(p->domain, "http://localhost:" + std::to_string(p->port));
  auto tunnel = co_await std::move(listening);
  if (!tunnel) {
    VQ_DEBUG(kTarget, "ngrok endpoint: {}", tunnel.error());
    co_return std::unexpected(std::string("Failed to create ngrok tunnel"));
  }
  auto result = started(config, *p);
  VQ_INFO(kTarget, "ngrok SDK tunnel established: {}", *result.browser_url);
  // Past this point nothing can fail. The tunnel handle and the server Child move into the
  // io_context's kept list and outlive this coroutine.
  const auto ex = co_await asio::this_coro::executor;
  keep_open(ex, std::move(*tunnel));
  keep_running(ex, std::move(*server));
  co_return result;
}

// The tunnel program starts before the dev server here. start_ngrok_process already pauses 3
// seconds, and the pause below adds 3 more, so the server starts about 6 seconds after the
// program.
asio::awaitable<std::expected<ServiceResult, std::string>> start_with_cli(const ServiceConfig& config,
                                                                        const fs::path& workspace,
                                                                        std::uint64_t npm_timeout_secs,
                                                                        std::optional<std::uint16_t> wanted,
                                                                        const DeploymentSettings& settings) {
  auto p = prepare(config, wanted, settings);
  if (!p) co_return std::unexpected(p.error());
  VQ_INFO(kTarget, "Starting web service with ngrok binary: workspace={}, port={}, domain={}", workspace.string(),
          p->port, p->domain);
  VQ_INFO(kTarget, "Configuring ngrok token...");
  if (auto configured = co_await configure_ngrok(); !configured) co_return std::unexpected(configured.error());
  VQ_INFO(kTarget, "Installing project dependencies (timeout: {}s)...", npm_timeout_secs);
  if (auto installed = co_await npm_install(config, npm_timeout_secs); !installed)
    co_return std::unexpected(installed.error());
  auto ngrok = co_await start_ngrok_process(config.service_dir, config.workspace, p->domain, p->port, settings);
  if (!ngrok) co_return std::unexpected(ngrok.error());
  co_await pause(std::chrono::seconds(3));
  // If the server fails to start or to become ready, the ngrok Child local is destroyed on return;
  // nothing reaches the kept list.
  auto server = co_await start_dev_server(config, p->port);
  if (!server) co_return std::unexpected(server.error());
  VQ_INFO(kTarget, "Waiting for service to be ready...");
  if (auto ready = co_await wait_for_service_ready(config, *server, kReadySecs, p->port); !ready)
    co_return std::unexpected(ready.error());
  auto result = started(config, *p);
  VQ_INFO(kTarget, "Service started successfully: {}", *result.browser_url);
  const auto ex = co_await asio::this_coro::executor;
  keep_running(ex, std::move(*ngrok));
  keep_running(ex, std::move(*server));
  co_return result;
}

}  // namespace

// Returns the client whose can_connect is false.
std::shared_ptr<TunnelClient> default_tunnel_client() { return std::make_shared<NoTunnelClient>(); }

// The workspace path's native text is converted lossily to UTF-8, so a path with invalid bytes
// still hashes. With the default tunnel domain, the result is "p-" + base 62 hash + ".ngrok.app".
std::string stable_domain(const ServiceConfig& config, const DeploymentSettings& settings) {
  const std::string workspace = vq_infra::text::utf8_lossy(config.workspace.native());
  return stable_subdomain(config.user_id, workspace) + "." + settings.tunnel_domain;
}

asio::awaitable<std::expected<void, std::string>> configure_ngrok() {
  // The authtoken is not written into ngrok's own configuration (that would
  // put it on a command line); each tunnel gets it in its environment.
  std::vector<std::string> argv{"ngrok", "version"};
  // Runs "ngrok version" with a 30-second limit; success means only that the program ran and
  // exited with success.
  auto running = process::run(std::move(argv), {.timeout = std::chrono::seconds(30)});
  auto out = co_await std::move(running);
  if (!out) {
    // The caller's message stays the fixed text; why the program did not run
    // goes to the log only.
    VQ_WARN(kTarget, "ngrok could not be run: {}", out.error().message);
    co_return std::unexpected(std::string("Failed to execute ngrok config"));
  }
  // A nonzero exit puts the program's stderr, lossily decoded, into the error.
  if (!out->status.success())
    co_return std::unexpected("Failed to configure ngrok: " + vq_infra::text::utf8_lossy(out->stderr_.text()));
  VQ_INFO(kTarget, "ngrok token configured");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<process::Child, std::string>> start_ngrok_process(const fs::path& service_dir,
                                                                               const fs::path& workspace,
                                                                               const std::string& domain,
                                                                               std::uint16_t port,
                                                                               const DeploymentSettings& settings) {
  // The folder is made here as well, because the template runner calls this directly without
  // prepare.
  if (auto made = make_workspace_folder(workspace, service_dir); !made) co_return std::unexpected(made.error());
  VQ_INFO(kTarget, "Starting ngrok: domain={}, port={}", domain, port);
  const fs::path log = service_dir / "ngrok.log";
  // The log is made anew before the spawn, and both output streams of the program go to it.
  if (auto made = fresh_workspace_file(workspace, log); !made) co_return std::unexpected(made.error());
  process::SpawnOptions options{
      .argv = {"ngrok", "http", "--domain=" + domain, std::to_string(port)}, .cwd = workspace, .end_with_server = true};
  // Without a token, no NGROK_AUTHTOKEN entry is set here.
  if (!settings.ngrok_authtoken.empty()) options.env.set["NGROK_AUTHTOKEN"] = settings.ngrok_authtoken;
  options.stdout_ = workspace_log(workspace, log);
  options.stderr_ = workspace_log(workspace, log);
  auto child = process::Child::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!child) co_return std::unexpected("Failed to spawn ngrok: " + child.error().message);
  // The pause only gives the program time to register the domain; it does not check whether the
  // program is still running.
  co_await pause(std::chrono::seconds(3));
  VQ_INFO(kTarget, "ngrok started");
  co_return std::move(*child);
}

// A null client or one that cannot connect skips the in-process attempt. A failed in-process
// attempt is logged with its reason and then the whole start runs again with the program.
asio::awaitable<std::expected<ServiceResult, std::string>> start_with_ngrok(
    const ServiceConfig& config, const fs::path& workspace, std::uint64_t npm_timeout_secs,
    std::optional<std::uint16_t> port, const DeploymentSettings& settings, std::shared_ptr<TunnelClient> tunnels) {
  if (!tunnels || !tunnels->can_connect())
    co_return co_await start_with_cli(config, workspace, npm_timeout_secs, port, settings);
  auto sdk = co_await start_with_sdk(config, workspace, npm_timeout_secs, port, settings, *tunnels);
  if (sdk) {
    VQ_INFO(kTarget, "Successfully deployed using ngrok SDK");
    co_return sdk;
  }
  VQ_WARN(kTarget, "SDK deployment failed ({}), falling back to binary", sdk.error());
  co_return co_await start_with_cli(config, workspace, npm_timeout_secs, port, settings);
}

}  // namespace vq_tools::deployment
