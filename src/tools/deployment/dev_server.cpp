/*
 * Carries out the steps of starting a Node project's dev server on this machine. `find_free_port`
 * picks a port, and `npm_install` fetches dependencies. `start_dev_server` first ends a stale
 * "next dev" of the same workspace, then recreates `.service/service.log` and spawns "npm run dev"
 * with PORT set, sending both of its streams to that log. `wait_for_service_ready` needs that
 * child: it polls the server over HTTP every 2 s and watches for the child exiting. When the child
 * has exited, it reads the log back, and `dev_server_failure` picks the lines to report.
 */
#include "tools/deployment/dev_server.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <sstream>

#include "infra/fs/confine.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/platform/procfs.h"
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
constexpr std::uint16_t kFirstPort = 8000;
constexpr std::uint16_t kLastPort = 8099;
// Both tables are matched case-sensitively against the raw log. For `kErrorTexts` the array order
// decides which text wins when several appear.
constexpr const char* kReadyTexts[] = {"compiled successfully", "ready - started server", "ready in"};
constexpr const char* kErrorTexts[] = {"unable to acquire lock", "error:", "fatal:", "failed to", "cannot"};

// A log that cannot be read or is not valid UTF-8 counts as no log, so failure texts fall back to
// the exit message.
std::optional<std::string> read_log(const ServiceConfig& config) {
  auto text = read_workspace_file(config.workspace, config.log_path);
  if (!text || !vq_infra::text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Trailing '\r' is stripped so CRLF logs split cleanly, and a final newline adds no empty line.
// For example, "a\r\nb\n" becomes {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Joins the half-open range [from, to) with '\n'; from == to gives "".
std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += (i == from ? "" : "\n") + lines[i];
  return out;
}

}  // namespace

ServiceConfig ServiceConfig::for_workspace(fs::path workspace, std::string user_id) {
  // The service folder and log path are always derived from the workspace, never passed in.
  ServiceConfig c{std::move(workspace), std::move(user_id), {}, {}};
  c.service_dir = c.workspace / ".service";
  c.log_path = c.service_dir / "service.log";
  return c;
}

std::string exit_code_text(const std::optional<int>& code) {
  // For example, exit code 1 reads "Some(1)" and no code reads "None".
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

std::expected<std::uint16_t, std::string> find_free_port(std::optional<std::uint16_t> wanted) {
  // The wanted port is tried first even when it lies outside 8000-8099. For example, with 3000
  // wanted but taken and 8000 free, the result is 8000.
  const std::uint16_t first = wanted.value_or(kFirstPort);
  if (!is_port_occupied(first)) return first;
  for (std::uint16_t p = kFirstPort; p <= kLastPort; ++p) {
    if (is_port_occupied(p)) continue;
    VQ_INFO(kTarget, "Port {} occupied, using {} instead", first, p);
    return p;
  }
  return std::unexpected(std::string("No available ports in range 8000-8099"));
}

asio::awaitable<std::expected<void, std::string>> npm_install(const ServiceConfig& config,
                                                              std::uint64_t timeout_secs) {
  VQ_INFO(kTarget, "Installing dependencies (timeout: {}s)...", timeout_secs);
  std::vector<std::string> argv{"npm", "install", "--legacy-peer-deps"};
  // No stop token is given, so only the timeout can end npm early.
  auto running = process::run(std::move(argv), {.cwd = config.workspace, .timeout = std::chrono::seconds(timeout_secs)});
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected("Failed to execute npm install: " + out.error().message);
  if (out->timed_out) co_return std::unexpected(std::string("npm install timeout"));
  // A non-zero exit is logged with both streams and still returns success.
  if (!out->status.success())
    VQ_WARN(kTarget, "npm install warnings: {} {}", vq_infra::text::utf8_lossy(out->stdout_.text()),
            vq_infra::text::utf8_lossy(out->stderr_.text()));
  else
    VQ_INFO(kTarget, "Dependencies installed");
  co_return std::expected<void, std::string>{};
}

std::vector<pid_t> next_dev_processes(const fs::path& workspace) {
  // The root is made absolute and symlink-resolved so it can equal the real cwd path read from
  // /proc.
  const fs::path root = vq_infra::fs::resolve_real(fs::absolute(workspace));
  std::vector<pid_t> found;
  for (const pid_t pid : vq_infra::platform::procfs::process_ids()) {
    // The current process is skipped so it never signals itself.
    if (pid == ::getpid()) continue;
    const auto args = vq_infra::platform::procfs::arguments(pid);
    std::string line;
    // The arguments are joined with spaces, so "next dev" also matches when "next" and "dev" are
    // separate, adjacent arguments.
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    if (line.find("next dev") == std::string::npos) continue;
    const auto cwd = vq_infra::platform::procfs::working_folder(pid);
    bool ours = cwd && *cwd == root;
    // An absolute argument counts when, after lexical normalization, it is the root or lies under
    // it. Relative arguments never count.
    for (const auto& a : args)
      ours = ours || (fs::path(a).is_absolute() && vq_infra::fs::is_within(root, fs::path(a).lexically_normal()));
    if (ours) found.push_back(pid);
  }
  return found;
}

asio::awaitable<void> end_stale_next_dev(const fs::path& workspace, int signal, std::chrono::milliseconds settle) {
  const fs::path lock = fs::path(".next") / "dev" / "lock";
  // Without the lock file nothing is signalled, even if matching processes are running.
  if (!exists_in_workspace(workspace, lock)) co_return;
  VQ_WARN(kTarget, "Found Next.js lock file: {}", (workspace / lock).string());
  const auto pids = next_dev_processes(workspace);
  for (const pid_t pid : pids) {
    VQ_INFO(kTarget, "Killing existing Next.js process: {}", pid);
    ::kill(pid, signal);
  }
  // The settle pause happens only when at least one process was signalled.
  if (!pids.empty()) co_await pause(settle);
  // A failed or empty removal is ignored; only a successful one is logged.
  if (auto removed = remove_from_workspace(workspace, lock); removed && *removed)
    VQ_INFO(kTarget, "Cleaned up Next.js lock file");
}

asio::awaitable<std::expected<process::Child, std::string>> start_dev_server(const ServiceConfig& config,
                                                                             std::uint16_t port) {
  // Any stale server is killed outright with SIGKILL, then given 2 s to release the port and lock.
  co_await end_stale_next_dev(config.workspace, SIGKILL, std::chrono::seconds(2));
  VQ_INFO(kTarget, "Starting dev server on port {}...", port);
  if (auto made = fresh_workspace_file(config.workspace, config.log_path); !made)
    co_return std::unexpected(made.error());
  process::SpawnOptions options{.argv = {"npm", "run", "dev"}, .cwd = config.workspace, .end_with_server = true};
  options.env.set["PORT"] = std::to_string(port);
  // stdout and stderr share one log file, which is the one `read_log` reads back later.
  options.stdout_ = workspace_log(config.workspace, config.log_path);
  options.stderr_ = workspace_log(config.workspace, config.log_path);
  auto child = process::Child::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!child) co_return std::unexpected("Failed to spawn dev server: " + child.error().message);
  // A fixed 2 s pause before returning, whether or not the server is up yet.
  co_await pause(std::chrono::seconds(2));
  VQ_INFO(kTarget, "Dev server process started");
  co_return std::move(*child);
}

std::string dev_server_failure(const std::string& exit_message, const std::optional<std::string>& log) {
  if (!log) return exit_message;
  const auto lines = split_lines(*log);
  for (const char* needle : kErrorTexts) {
    if (log->find(needle) == std::string::npos) continue;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos)
        return join(lines, i >= 2 ? i - 2 : 0, std::min(lines.size(), i + 3));
    break;  // only the first error text found counts
  }
  return join(lines, lines.size() > 10 ? lines.size() - 10 : 0, lines.size());
}

asio::awaitable<std::expected<void, std::string>> wait_for_service_ready(const ServiceConfig& config,
                                                                         process::Child& server,
                                                                         std::uint64_t timeout_secs,
                                                                         std::uint16_t port) {
  VQ_INFO(kTarget, "Waiting for service on port {}...", port);
  const auto start = std::chrono::steady_clock::now();
  // Each probe may take up to 5 s on top of the 2 s pause, so the overall timeout can be overrun
  // by that much.
  auto client = vq_infra::http_client::HttpClient::create({.total_timeout = std::chrono::seconds(5)});
  if (!client) co_return std::unexpected(client.error().message);
  const std::string url = "http://localhost:" + std::to_string(port);
  while (true) {
    // The deadline is checked only at the top of each round.
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_secs))
      co_return std::unexpected(fmt::format("Service startup timeout after {}s", timeout_secs));
    // `try_wait` does not block; an exit is turned into a failure text built from the log.
    if (auto ended = server.try_wait()) {
      const auto log = read_log(config);
      co_return std::unexpected("Dev server failed: " +
                                dev_server_failure("Process exited with code " + exit_code_text(ended->code), log));
    }
    // A ready text in the log is only logged; the HTTP probe below alone decides readiness.
    if (auto log = read_log(config))
      for (const char* ready : kReadyTexts)
        if (log->find(ready) != std::string::npos) {
          VQ_INFO(kTarget, "Service ready (matched: {})", ready);
          break;
        }
    auto sending = (*client)->send({"GET", url, {}, {}});
    auto response = co_await std::move(sending);
    // Any 2xx or 3xx answer counts as ready. Connection errors and other statuses just lead to
    // another round.
    if (response && response->status() >= 200 && response->status() <= 399) {
      VQ_INFO(kTarget, "Service verified (HTTP {})", response->status());
      co_return std::expected<void, std::string>{};
    }
    co_await pause(std::chrono::seconds(2));
  }
}

}  // namespace vq_tools::deployment
