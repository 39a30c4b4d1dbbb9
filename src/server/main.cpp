// Process entry: runtime, logging, command line, start-up services, assembly,
// serving until the shutdown signal.
#include "core/config/encryption.h"
#include "core/config/loader.h"
#include "core/llm/config/llm_config.h"
#include "core/llm/config/router_settings.h"
#include "core/llm/request_logger/request_logger.h"
#include "infra/async/blocking.h"
#include "infra/fs/home.h"
#include "infra/process/group_ledger.h"
#include "infra/log/log.h"
#include "infra/platform/processors.h"
#include "infra/process/secret_settings.h"
#include "server/api/system.h"
#include "server/app.h"
#include "server/cli.h"
#include "server/http/server.h"
#include "server/middleware/browser_guard.h"
#include "server/shutdown.h"
#include "server/startup.h"
#include "server/websocket/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace vq_server {
namespace {

constexpr const char* kTarget = "vq_server::main";

// glibc raises its mmap threshold (up to 32 MiB) each time a large block is
// freed, after which large request and answer buffers come from the threads'
// arena heaps, which shrink only from the top and only past a trim threshold
// that rises with it: after one large request the server would keep hundreds
// of MiB for good. Fixed values keep large blocks in mappings of their own,
// returned when freed, and let the heaps shrink.
void bound_allocator_caches() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

// Read at process entry: a parent that dies while the server is still
// starting must still be noticed, so the pid is not looked up only later.
// 0 means there is none (the server is the first process of its namespace);
// 1 is an ordinary parent that happens never to end.
pid_t g_parent_at_start = 0;

// "host:port" parsed as a socket address literal: IPv4, or IPv6 in brackets.
std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(const std::string& host,
                                                                       std::uint16_t port) {
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
  } else {
    address = asio::ip::make_address_v4(host, ec);
  }
  if (ec) return std::unexpected(std::string("invalid socket address syntax"));
  return asio::ip::tcp::endpoint(address, port);
}

// The address as parsed, in its canonical spelling ("[::1]:8000").
std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Any web page the user visits may call a server that accepts every origin;
// beyond loopback, so may every machine that reaches the port.
void warn_about_open_origins(const asio::ip::tcp::endpoint& endpoint, const middleware::BrowserPolicy& policy) {
  if (!policy.any_origin || endpoint.address().is_loopback()) return;
  VQ_WARN(kTarget,
          "ALLOWED_ORIGINS=* while listening on {}: any web page, opened on any machine that reaches this "
          "address, can run commands and read files through this server",
          endpoint.address().to_string());
}

asio::awaitable<std::expected<void, std::string>> run_server(const Args& args) {
  auto endpoint = parse_socket_address(args.host, args.port);
  if (!endpoint) {
    std::fprintf(stderr, "Invalid socket address: %s\n", endpoint.error().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  BuiltApp app = co_await build_app();
  ShutdownHandle shutdown;
  app.router.post("/api/system/shutdown", shutdown_handler(shutdown));
  // Outermost, over every route including the shutdown route.
  auto browsers = middleware::BrowserPolicy::from_env();
  warn_about_open_origins(*endpoint, browsers);
  app.router.layer(middleware::browser_guard(std::move(browsers)));

  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  http::ServerOptions server_options;
  server_options.max_connections = http::max_connections_from_env();
  http::Server server(io, std::make_shared<const http::Router>(std::move(app.router)), server_options);
  auto bound = server.bind(*endpoint);
  if (!bound) co_return std::unexpected(bound.error());
  api::system::set_bound_port(*bound);
  if (app.port_callback) std::exchange(app.port_callback, nullptr)(*bound);
  websocket::start(co_await asio::this_coro::executor, *bound);

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ctrl_c_listener(shutdown), asio::detached);
  const pid_t parent = g_parent_at_start;
  if (parent <= 0) {
    VQ_WARN(kTarget, "Could not determine parent PID, skipping parent watcher");
  } else {
    VQ_INFO(kTarget, "Parent process watcher started (ppid={})", parent);
    asio::co_spawn(ex, parent_process_watcher(parent, shutdown), asio::detached);
  }
  VQ_INFO(kTarget, "Server listening on {}", address_text(*endpoint));
  asio::co_spawn(ex, force_exit_after_shutdown(shutdown), asio::detached);
  asio::co_spawn(
      ex,
      [shutdown, &server, on_shutdown = std::move(app.shutdown_callback)]() -> asio::awaitable<void> {
        co_await shutdown.wait();
        if (on_shutdown) on_shutdown();
        server.stop();
      },
      asio::detached);

  co_await server.serve();
  // Drained before the forced exit: what the server started still ends with it.
  end_child_processes(true);
  co_return std::expected<void, std::string>{};
}

std::string log_file_path() {
  if (const char* v = vq_infra::process::env_setting("LOG_FILE")) return v;
  std::error_code ec;
  if (!fs::exists("logs", ec)) fs::create_directory("logs", ec);
  return (fs::path("logs") / "server.log").string();
}

// Dev servers and tunnel programs that an earlier run left when it was killed
// (and so could not end them) are ended before this run starts its own; this
// run's are recorded for the next. The record lives in the home folder, so
// servers with their own HOME keep their own.
std::shared_ptr<vq_infra::process::GroupLedger> open_group_ledger() {
  auto home = vq_infra::fs::home_folder(vq_infra::fs::HomeRule::Variable);
  if (!home) return nullptr;
  auto opened = vq_infra::process::GroupLedger::open(fs::path(*home) / ".velquin" / "run");
  if (!opened) {
    VQ_WARN(kTarget, "Programs started for projects will not be ended after a crash: {}", opened.error());
    return nullptr;
  }
  if (opened->ended != 0)
    VQ_WARN(kTarget, "Ended {} processes that an earlier run left running", opened->ended);
  return opened->ledger;
}

// The server's secrets leave its environment before anything else runs
// (secret_settings.h): every child runs as the server's user and could read
// the server's /proc/<pid>/environ. The configuration files are read first,
// as the variables they take values from count among the secrets.
void withhold_secrets() {
  vq_core::config::global_config();
  // The models files are otherwise first read when the model layer is
  // assembled, or only when a request needs them; read here, their
  // references are known before anything is started.
  (void)vq_core::config::encryption::load_default_models_config();
  const char* named = vq_infra::process::env_setting("LLM_CONFIG_PATH");
  if (std::ifstream file(named ? named : vq_core::llm::config::kDefaultModelsPath, std::ios::binary); file) {
    const std::string text(std::istreambuf_iterator<char>(file), {});
    (void)vq_core::llm::config::substitute_env_references(text);
  }
  const auto withheld = vq_infra::process::withhold_secret_settings();
  if (!withheld.empty())
    VQ_INFO(kTarget, "Secret settings withheld from the environment: {}", fmt::join(withheld, ", "));
}

asio::awaitable<std::expected<void, std::string>> server_main(int argc, char** argv) {
  vq_infra::log::LogConfig config;
  config.file_path = log_file_path();
  if (auto started = vq_infra::log::init(config); !started) co_return std::unexpected(started.error());
  const Args args = parse_command_line_or_exit(argc, argv);

  VQ_INFO(kTarget, "Starting Velquin Agent Server");
  VQ_INFO(kTarget, "Server configuration: {}:{}", args.host, args.port);
  const char* queue_type = vq_infra::process::env_setting("MESSAGE_QUEUE_TYPE");
  VQ_INFO(kTarget, "Initialized QueueManager singleton with type: {}", queue_type ? queue_type : "local");
  withhold_secrets();

  vq_infra::process::install_group_ledger(co_await vq_infra::blocking(open_group_ledger));
  co_await init_startup_services();
  auto served = co_await run_server(args);
  // Children still running hold the ledger; its file goes with the last.
  vq_infra::process::install_group_ledger(nullptr);
  // The model request log writes in the background: what it holds is written now.
  if (auto logger = vq_core::llm::request_logger::global()) co_await logger->flush();
  if (!served) co_return served;
  VQ_INFO(kTarget, "Server shutdown complete");
  co_return std::expected<void, std::string>{};
}

}  // namespace
}  // namespace vq_server

int main(int argc, char** argv) {
  vq_server::g_parent_at_start = ::getppid();
  vq_server::bound_allocator_caches();
  const unsigned threads = vq_infra::platform::usable_processors();
  asio::io_context io(static_cast<int>(threads));
  std::expected<void, std::string> result;
  asio::co_spawn(io, vq_server::server_main(argc, argv),
                 [&](std::exception_ptr error, std::expected<void, std::string> r) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       r = std::unexpected(std::string(e.what()));
                     }
                   }
                   result = std::move(r);
                   io.stop();
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  if (!result) {
    std::fprintf(stderr, "Server error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
