#pragma once
// Starting a project's development server on this machine: a free port, the
// npm dependencies, "npm run dev" with PORT set, and a wait until it answers.
// Written for Node projects; takes care of a Next.js dev server of the same
// workspace left running from an earlier start.
#include "infra/process/child.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq_tools::deployment {

// One start of a workspace's service.
struct ServiceConfig {
  std::filesystem::path workspace;
  std::string user_id;
  std::filesystem::path service_dir;  // workspace/.service
  std::filesystem::path log_path;     // service_dir/service.log: the server's output

  static ServiceConfig for_workspace(std::filesystem::path workspace, std::string user_id);
};

struct ServiceResult {
  std::optional<std::string> browser_url;
  std::optional<std::string> domain;
  std::optional<std::filesystem::path> log_path;
  std::optional<std::string> error;
  std::optional<std::uint16_t> port;
  bool running = false;
};

// The wanted port (8000 when none) when it is free, else the first free one
// of 8000-8099.
std::expected<std::uint16_t, std::string> find_free_port(std::optional<std::uint16_t> wanted);

// "npm install --legacy-peer-deps" in the workspace. A non-zero exit is only
// a warning; a time-out ends npm and fails with "npm install timeout".
boost::asio::awaitable<std::expected<void, std::string>> npm_install(const ServiceConfig& config,
                                                                     std::uint64_t timeout_secs);

// "npm run dev" in the workspace with PORT set, both streams to the log file
// (made anew). The server runs as long as the returned child is held.
boost::asio::awaitable<std::expected<vq_infra::process::Child, std::string>> start_dev_server(
    const ServiceConfig& config, std::uint16_t port);

// Polls http://localhost:port until it answers 200-399, the server exits
// ("Dev server failed: ..." with the telling part of its log) or
// `timeout_secs` pass ("Service startup timeout after {}s").
boost::asio::awaitable<std::expected<void, std::string>> wait_for_service_ready(const ServiceConfig& config,
                                                                                vq_infra::process::Child& server,
                                                                                std::uint64_t timeout_secs,
                                                                                std::uint16_t port);

// The failure text for a server that exited: the lines around the first
// error text in its log, else the log's last 10 lines, else `exit_message`.
std::string dev_server_failure(const std::string& exit_message, const std::optional<std::string>& log);

// Processes running "next dev" for exactly this workspace (their working
// folder is it, or an argument is it or lies below it), from /proc.
std::vector<pid_t> next_dev_processes(const std::filesystem::path& workspace);

// When workspace/.next/dev/lock exists: sends `signal` to the workspace's
// "next dev" processes, pauses `settle` when there were any, and removes the
// lock. Best effort throughout.
boost::asio::awaitable<void> end_stale_next_dev(const std::filesystem::path& workspace, int signal,
                                                std::chrono::milliseconds settle);

// "Some(1)" or "None": how an exit code reads in failure texts.
std::string exit_code_text(const std::optional<int>& code);

}  // namespace vq_tools::deployment
