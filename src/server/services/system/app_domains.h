#pragma once
// The public tunnel domains that local ngrok agents serve (their web
// interfaces on 127.0.0.1:4040-4042), as the domains-health endpoint needs
// them, with the user's stable tunnel subdomain to tell which are theirs.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq_server::services::system::app_domains {

struct LocalAppDomain {
  std::string subdomain;
  std::string name;
  std::string type;  // "general" or "mobile"
  std::uint16_t port = 0;
  std::optional<bool> port_occupied;
  std::optional<bool> workspace_match;
};

// The tunnels of every agent that answers, in the order found; an agent that
// fails is logged and skipped. The stable subdomain and the tunnel fetch are
// the deployment tools' (tools/deployment/domains.h); only the filter is this
// endpoint's own: host names compare without regard to case, and a tunnel
// without a host is left out.
boost::asio::awaitable<std::vector<LocalAppDomain>> get_local_app_domains(std::string user_id, std::string workspace,
                                                                          std::vector<std::uint16_t> api_ports);

}  // namespace vq_server::services::system::app_domains
