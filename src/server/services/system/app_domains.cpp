/*
 * Gathers the tunnels reported by local agents and turns each one into a LocalAppDomain. It awaits
 * the deployment tools' fetch for the given API ports and computes the user's stable subdomain
 * once. For each tunnel that has both a host and a forwarded port, it records the host, the port's
 * kind, whether the port is occupied, and whether the host's first label matches that subdomain.
 */
#include "server/services/system/app_domains.h"

#include <cctype>

#include "infra/json/json.h"
#include "infra/log/log.h"
#include "tools/deployment/domains.h"

namespace vq_server::services::system::app_domains {
namespace {

namespace deployment = vq_tools::deployment;
using vq_infra::json::Json;
constexpr const char* kTarget = "vq_server::services::deployment::domains";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

boost::asio::awaitable<std::vector<LocalAppDomain>> get_local_app_domains(std::string user_id, std::string workspace,
                                                                          std::vector<std::uint16_t> api_ports) {
  auto fetching = deployment::fetch_agent_tunnels(std::move(api_ports));
  auto tunnels = co_await std::move(fetching);
  const std::string own = lower(deployment::stable_subdomain(user_id, workspace));
  std::vector<LocalAppDomain> domains;
  for (const Json& t : tunnels) {
    const std::string host = deployment::tunnel_host(t);
    const auto port = deployment::forwarded_port(t);
    if (!port || host.empty()) continue;
    // The label is the text before the first dot, e.g. "abc.example.app" gives "abc"; with no dot,
    // find gives npos and the whole host is kept.
    const std::string label = host.substr(0, host.find('.'));
    domains.push_back({host, host, deployment::port_kind(*port), *port, deployment::is_port_occupied(*port),
                       lower(label) == own});
  }
  VQ_INFO(kTarget, "Retrieved {} total tunnels from ngrok processes", domains.size());
  co_return domains;
}

}  // namespace vq_server::services::system::app_domains
