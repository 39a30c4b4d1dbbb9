#pragma once
// System endpoints: health, the local sandbox address, and the health of the
// workspace's listening ports and tunnel domains.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "server/http/message.h"
#include "server/services/system/port_service.h"

namespace vq_server::api::system {

// GET /health: {"status":"ok"}.
http::Handler health_handler();

// What domains-health asks the machine; tests put their own in.
struct DomainsHealthSources {
  std::shared_ptr<const services::system::port_service::PortInspector> inspector;
  std::vector<std::uint16_t> ngrok_api_ports;
};
DomainsHealthSources default_sources();

// GET /api/sandbox/domains-health?human_user_id=..&workspace=..
http::Handler domains_health_handler(DomainsHealthSources sources = default_sources());

// POST /sandbox: the address this server is reachable at.
http::Handler sandbox_handler();

// The port the listener actually bound, once main knows it; /sandbox
// reports it in preference to SERVER_PORT.
void set_bound_port(std::uint16_t port);
std::optional<std::uint16_t> bound_port();

}  // namespace vq_server::api::system
