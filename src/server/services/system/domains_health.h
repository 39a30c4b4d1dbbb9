#pragma once
// The domains-health view: one entry per port that either a process inside
// the workspace listens on or a local tunnel forwards to.
#include <filesystem>
#include <vector>

#include "infra/json/json.h"
#include "server/services/system/app_domains.h"
#include "server/services/system/port_service.h"

namespace vq_server::services::system {

// Never reported, besides every port below 1024.
inline constexpr std::uint16_t kExcludedPorts[] = {2048, 3306, 6379, 33060};

// The `app_domains` array, entries in ascending port order.
vq_infra::json::Json domains_health_entries(const std::vector<port_service::ListeningPort>& ports,
                                            const std::vector<app_domains::LocalAppDomain>& domains,
                                            const std::filesystem::path& workspace);

}  // namespace vq_server::services::system
