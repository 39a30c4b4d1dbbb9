/*
 * Finds the tunnels of the local tunnel agent and matches them to a workspace. `get_all_domains`
 * asks each candidate local API port for /api/tunnels and gathers every tunnel listed. For each
 * tunnel it reads the forwarded port from config.addr and the host from public_url. It then
 * records whether that port is bound here and whether the host's first label is the workspace's
 * stable subdomain. That subdomain is "p-" plus a base-62 XXH3 hash of the user id and workspace
 * path, so the same pair always yields the same name.
 */
#include "tools/deployment/domains.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>

#include "infra/http_client/http_client.h"
#include "infra/log/log.h"

namespace vq_tools::deployment {
namespace {

using vq_infra::json::Json;
constexpr const char* kTarget = "vq_tools::deployment::domains";
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
}

// Returns nullopt on a connection failure, a body read failure, a non-2xx status or unparsable
// JSON. The body is read before the status is checked.
boost::asio::awaitable<std::optional<Json>> fetch_tunnels(vq_infra::http_client::HttpClient& client,
                                                          std::uint16_t port) {
  vq_infra::http_client::Request request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/api/tunnels", {}, {}};
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    VQ_DEBUG(kTarget, "Failed to connect to ngrok API on port {}: {}", port, response.error().message);
    co_return std::nullopt;
  }
  auto body = co_await response->read_all();
  if (!body) {
    VQ_DEBUG(kTarget, "Failed to connect to ngrok API on port {}: {}", port, body.error().message);
    co_return std::nullopt;
  }
  if (response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto parsed = vq_infra::json::parse(*body);
  if (!parsed) {
    VQ_WARN(kTarget, "Failed to parse ngrok API response from port {}: {}", port, parsed.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*parsed);
}

}  // namespace

std::optional<std::uint16_t> forwarded_port(const Json& tunnel) {
  // The port is the text after the last colon, or the whole address when there is none. For
  // example, "localhost:3000" gives 3000. An empty text, a non-number, or one above 65535 gives
  // nullopt.
  const std::string addr = tunnel.is_object() && tunnel.contains("config") ? text_at(tunnel["config"], "addr") : "";
  const auto colon = addr.rfind(':');
  const std::string text = colon == std::string::npos ? addr : addr.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::string tunnel_host(const Json& tunnel) {
  std::string host = text_at(tunnel, "public_url");
  erase_all(host, "https://");
  erase_all(host, "http://");
  return host;
}

// Ports 9000-9999 are labelled "mobile"; every other port is "general".
std::string port_kind(std::uint16_t port) { return port >= 9000 && port <= 9999 ? "mobile" : "general"; }

std::uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// The value is emitted least significant digit first, then reversed. For example, 125 gives 125 %
// 62 = 1 and 125 / 62 = 2, so "21"; zero gives "0".
std::string to_base62(std::uint64_t value) {
  std::string digits;
  do {
    digits += kBase62[value % 62];
    value /= 62;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string stable_domain_hash(std::string_view user_id, std::string_view workspace) {
  // The user id and the workspace text are joined with no separator before hashing.
  std::string joined(user_id);
  joined += workspace;
  return to_base62(xxh3_64(joined));
}

std::string stable_subdomain(std::string_view user_id, std::string_view workspace) {
  return "p-" + stable_domain_hash(user_id, workspace);
}

// Each of these three ports is queried in order, and the tunnels from all of them are merged.
std::vector<std::uint16_t> candidate_api_ports() { return {4040, 4041, 4042}; }

bool is_port_occupied(std::uint16_t port) {
  // If no socket can be made, the port is reported free.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // A port counts as occupied exactly when binding to it on all addresses fails.
  const bool failed = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return failed;
}

boost::asio::awaitable<std::vector<Json>> fetch_agent_tunnels(std::vector<std::uint16_t> api_ports) {
  std::vector<Json> tunnels;
  for (const auto port : api_ports) {
    // A new client with a 2 s total timeout is made per port, so one silent port costs at most 2
    // s.
    auto client = vq_infra::http_client::HttpClient::create({.total_timeout = std::chrono::seconds(2)});
    if (!client) {
      VQ_WARN(kTarget, "Failed to create HTTP client: {}", client.error().message);
      continue;
    }
    auto answer = co_await fetch_tunnels(**client, port);
    if (!answer || !answer->is_object()) continue;
    auto list = answer->find("tunnels");
    if (list == answer->end() || !list->is_array()) continue;
    VQ_INFO(kTarget, "Found {} tunnels on ngrok API port {}", list->size(), port);
    // Tunnels are appended in the order of `api_ports`, so duplicates across ports are kept.
    for (auto& t : *list) tunnels.push_back(t);
  }
  co_return tunnels;
}

boost::asio::awaitable<std::vector<DomainInfo>> get_all_domains(std::string user_id, std::string workspace,
                                                                std::vector<std::uint16_t> api_ports) {
  const std::string own = stable_subdomain(user_id, workspace);
  auto fetching = fetch_agent_tunnels(std::move(api_ports));
  auto tunnels = co_await std::move(fetching);
  std::vector<DomainInfo> domains;
  for (const Json& t : tunnels) {
    const auto port = forwarded_port(t);
    if (!port) continue;
    const std::string host = tunnel_host(t);
    // The first label is the host up to its first '.', or the whole host when there is none. For
    // example, "p-abc.example.app" matches an own subdomain of "p-abc".
    const bool mine = host.substr(0, host.find('.')) == own;
    // Tunnels whose address yields no port were skipped above. The host fills both text fields,
    // and the occupied check tests the local port at this moment.
    domains.push_back({host, host, port_kind(*port), *port,
                       is_port_occupied(*port), mine});
  }
  VQ_INFO(kTarget, "Retrieved {} total tunnels from ngrok processes", domains.size());
  co_return domains;
}

}  // namespace vq_tools::deployment
