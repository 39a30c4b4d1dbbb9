#pragma once
// Stable tunnel domains and the tunnels that local ngrok agents hold.
//
// A workspace's service is published under "p-" + stable_domain_hash(user id,
// workspace) on the tunnel domain. The tunnel starts, the domain listing tool
// and the domains-health endpoint all derive the name here, so they always
// agree on it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json/json.h"

namespace vq_tools::deployment {

// XXH3 64-bit with the default secret and seed 0.
std::uint64_t xxh3_64(std::string_view bytes);
// "0-9A-Za-z", most significant digit first; 0 gives "0".
std::string to_base62(std::uint64_t value);
// Base 62 of the hash of the user id immediately followed by the workspace
// text (no separator).
std::string stable_domain_hash(std::string_view user_id, std::string_view workspace);
// "p-" + stable_domain_hash.
std::string stable_subdomain(std::string_view user_id, std::string_view workspace);

// The local agent API ports asked for tunnels: 4040, 4041, 4042.
std::vector<std::uint16_t> candidate_api_ports();
// Whether binding 0.0.0.0:port (without address reuse) fails.
bool is_port_occupied(std::uint16_t port);

// The "tunnels" entries of every agent that answers on `api_ports`, asked one
// after another, in the order found. An agent that cannot be reached, answers
// outside 2xx or without a "tunnels" array adds nothing.
boost::asio::awaitable<std::vector<vq_infra::json::Json>> fetch_agent_tunnels(std::vector<std::uint16_t> api_ports);

// One "tunnels" entry read: its "public_url" with every "https://" and then
// every "http://" removed; the decimal port after the last ':' of its
// "config"."addr" (none when that is no 16-bit number); "mobile" for ports
// 9000-9999, else "general".
std::string tunnel_host(const vq_infra::json::Json& tunnel);
std::optional<std::uint16_t> forwarded_port(const vq_infra::json::Json& tunnel);
std::string port_kind(std::uint16_t port);

struct DomainInfo {
  std::string subdomain;
  std::string name;
  std::string type;  // "mobile" for ports 9000-9999, else "general"
  std::uint16_t port = 0;
  std::optional<bool> port_occupied;
  std::optional<bool> workspace_match;
};

// The tunnels of the local agents with their forwarded ports; a tunnel
// without a readable port is left out. `workspace_match` compares the first
// host label with the user's stable subdomain exactly.
boost::asio::awaitable<std::vector<DomainInfo>> get_all_domains(std::string user_id, std::string workspace,
                                                                std::vector<std::uint16_t> api_ports);

}  // namespace vq_tools::deployment
