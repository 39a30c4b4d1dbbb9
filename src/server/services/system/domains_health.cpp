/*
 * Builds the domains-health JSON array by merging listening ports with tunnel domains, matched on
 * port number. A port is chosen when it is reportable and either its listener is not placed
 * outside the workspace or a tunnel forwards to it. The std::set gives ascending order without
 * duplicates. Ports with a listener become "binding" entries with process details and a git-based
 * service name. Ports known only from a tunnel become "available" entries. Placement compares
 * canonical paths and drives both the choice of ports and workspace_match.
 */
#include "server/services/system/domains_health.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace vq_server::services::system {
namespace {

namespace fs = std::filesystem;
using vq_infra::json::Json;
using port_service::ListeningPort;
using app_domains::LocalAppDomain;

bool reportable(std::uint16_t port) {
  // Example: 8080 passes, while 80 (below 1024) and 6379 (listed) do not.
  return port >= 1024 && std::find(std::begin(kExcludedPorts), std::end(kExcludedPorts), port) == std::end(kExcludedPorts);
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  // canonical needs the path to exist, so a missing or unreadable folder yields nullopt.
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Compared component by component: the folder itself or anything below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Example: inner /w/app under outer /w gives true; /w2 gives false because component "w2"
  // differs from "w", where a plain string-prefix test would say true.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

enum class Placement { Unknown, Unresolved, Outside, Inside };

Placement place(const ListeningPort& lp, const fs::path& workspace) {
  // "/unknown" is the working folder get_listening_ports gives when no process or folder could be
  // read.
  if (lp.cwd == "/unknown") return Placement::Unknown;
  auto cwd = resolved(lp.cwd);
  auto ws = resolved(workspace);
  // Unresolved is not Outside, so such ports are still chosen, and they report workspace_match
  // false.
  if (!cwd || !ws) return Placement::Unresolved;
  return within(*cwd, *ws) ? Placement::Inside : Placement::Outside;
}

// The nearest folder from the process's own up to (not including) the
// workspace that holds ".git"; the workspace itself only when the process
// runs there.
std::string service_name(const ListeningPort& lp, const fs::path& workspace) {
  if (place(lp, workspace) != Placement::Inside) return {};
  const fs::path ws = *resolved(workspace);
  fs::path current = *resolved(lp.cwd);
  while (true) {
    std::error_code ec;
    if (fs::exists(current / ".git", ec)) {
      const std::string name = current.filename().string();
      return name;
    }
    const fs::path parent = current.parent_path();
    // The walk stops at the workspace, at the root (where the parent equals itself), or on leaving
    // the workspace. Example: cwd /w/repo/src with .git in /w/repo gives "repo"; cwd /w/src with
    // no .git anywhere reaches parent /w and gives "".
    if (parent.empty() || parent == ws || parent == current || !within(parent, ws)) return {};
    current = parent;
  }
}

}  // namespace

Json domains_health_entries(const std::vector<ListeningPort>& ports, const std::vector<LocalAppDomain>& domains,
                            const fs::path& workspace) {
  std::unordered_map<std::uint16_t, const ListeningPort*> by_port;
  // emplace keeps the first record for a port, and get_listening_ports already gives at most one
  // per port.
  for (const auto& lp : ports) by_port.emplace(lp.port, &lp);
  std::unordered_map<std::uint16_t, const LocalAppDomain*> domain_by_port;
  for (const auto& d : domains) domain_by_port[d.port] = &d;  // the later one wins

  std::set<std::uint16_t> chosen;
  for (const auto& lp : ports) {
    if (!reportable(lp.port)) continue;
    const Placement p = place(lp, workspace);
    // Unknown and Unresolved listeners are kept; only a process known to run elsewhere drops its
    // port.
    if (p != Placement::Outside) chosen.insert(lp.port);
  }
  for (const auto& d : domains)
    if (reportable(d.port)) chosen.insert(d.port);

  Json entries = Json::array();
  for (const std::uint16_t port : chosen) {
    const auto domain_it = domain_by_port.find(port);
    const LocalAppDomain* domain = domain_it == domain_by_port.end() ? nullptr : domain_it->second;
    Json e = Json::object();
    const auto lp_it = by_port.find(port);
    if (lp_it != by_port.end()) {
      const ListeningPort& lp = *lp_it->second;
      // With a tunnel on the same port, its name, subdomain and type win over the port-based
      // defaults.
      e["name"] = domain ? domain->name : "Port " + std::to_string(port);
      e["subdomain"] = domain ? domain->subdomain : "";
      e["port"] = port;
      e["type"] = domain ? domain->type : "general";
      e["status"] = "binding";
      e["service_name"] = service_name(lp, workspace);
      e["process_info"] = Json{{"pid", lp.pid},
                               {"command", lp.name},
                               {"working_directory", lp.cwd},
                               {"uptime_seconds", lp.uptime},
                               {"memory_rss_kb", lp.memory}};
      const Placement p = place(lp, workspace);
      // An Unknown placement leaves out the workspace_match key entirely.
      if (p != Placement::Unknown) e["workspace_match"] = p == Placement::Inside;
    } else {
      // A port reaches this branch only through the domains loop, so domain_by_port holds it and
      // domain is set.
      e["name"] = domain->name;
      e["subdomain"] = domain->subdomain;
      e["port"] = port;
      e["type"] = domain->type;
      e["status"] = "available";
      e["service_name"] = "";
      // This flag comes from the tunnel host matching the user's subdomain, not from any process
      // folder.
      if (domain->workspace_match) e["workspace_match"] = *domain->workspace_match;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace vq_server::services::system
