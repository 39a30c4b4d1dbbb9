#pragma once
// Publishing a workspace's dev server under its stable domain: first through
// an in-process tunnel client, and when anything in that attempt fails, again
// from the beginning with the ngrok program.
#include "tools/deployment/dev_server.h"
#include "tools/deployment/settings.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace vq_tools::deployment {

// An open tunnel; dropping it closes the tunnel.
class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
};

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // Serves `domain` and passes its requests to `forward_to`.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<TunnelHandle>, std::string>> listen(
      std::string domain, std::string forward_to) = 0;
};

// The tunnel service's client library, by kind.
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<TunnelSession>, std::string>> connect(
      std::string authtoken) = 0;
  // False for a client that can never connect: the in-process attempt would
  // only install the dependencies and start a dev server for nothing.
  virtual bool can_connect() const { return true; }
};

// No tunnel client is linked into this build: it cannot connect, so starts
// go straight to the ngrok program.
std::shared_ptr<TunnelClient> default_tunnel_client();

// "p-<hash>.<tunnel domain>" for the config's user and workspace.
std::string stable_domain(const ServiceConfig& config, const DeploymentSettings& settings);

// Checks that the ngrok program runs. Errors: "Failed to execute ngrok
// config", "Failed to configure ngrok: {stderr}".
boost::asio::awaitable<std::expected<void, std::string>> configure_ngrok();

// "ngrok http --domain=<domain> <port>" in `workspace`, its output to
// service_dir/ngrok.log (made anew), the authtoken in its environment only.
// Pauses 3 seconds after the start. Error: "Failed to spawn ngrok: ...".
boost::asio::awaitable<std::expected<vq_infra::process::Child, std::string>> start_ngrok_process(
    const std::filesystem::path& service_dir, const std::filesystem::path& workspace, const std::string& domain,
    std::uint16_t port, const DeploymentSettings& settings);

// Whatever a successful start started keeps running (see kept.h); a failed
// attempt ends what it started before the next one begins.
boost::asio::awaitable<std::expected<ServiceResult, std::string>> start_with_ngrok(
    const ServiceConfig& config, const std::filesystem::path& workspace, std::uint64_t npm_timeout_secs,
    std::optional<std::uint16_t> port, const DeploymentSettings& settings, std::shared_ptr<TunnelClient> tunnels);

}  // namespace vq_tools::deployment
