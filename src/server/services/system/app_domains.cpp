#include "server/services/system/app_domains.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>

#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

namespace vq_server::services::system::app_domains {
namespace {

using vq_infra::json::Json;
constexpr const char* kTarget = "vq_server::services::deployment::domains";
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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
  auto parsed = vq_infra::json::parse(*body);
  if (!parsed) {
    VQ_WARN(kTarget, "Failed to parse ngrok API response from port {}: {}", port, parsed.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*parsed);
}

}  // namespace

std::vector<std::uint16_t> candidate_api_ports() { return {4040, 4041, 4042}; }

std::string stable_domain_hash(const std::string& user_id, const std::string& workspace) {
  const std::string joined = user_id + workspace;
  std::uint64_t value = XXH3_64bits(joined.data(), joined.size());
  std::string digits;
  do {
    digits += kBase62[value % 62];
    value /= 62;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool is_port_occupied(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool failed = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return failed;
}

boost::asio::awaitable<std::vector<LocalAppDomain>> get_local_app_domains(std::string user_id, std::string workspace,
                                                                          std::vector<std::uint16_t> api_ports) {
  std::vector<Json> tunnels;
  for (const auto port : api_ports) {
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
    for (auto& t : *list) tunnels.push_back(t);
  }
  const std::string own = lower("p-" + stable_domain_hash(user_id, workspace));
  std::vector<LocalAppDomain> domains;
  for (const Json& t : tunnels) {
    std::string host = text_at(t, "public_url");
    const std::string addr = t.is_object() && t.contains("config") ? text_at(t["config"], "addr") : std::string();
    erase_all(host, "https://");
    erase_all(host, "http://");
    const auto colon = addr.rfind(':');
    const std::string port_text = colon == std::string::npos ? addr : addr.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || host.empty()) continue;
    const std::string label = host.substr(0, host.find('.'));
    domains.push_back({host, host, port >= 9000 && port <= 9999 ? "mobile" : "general", port, is_port_occupied(port),
                       lower(label) == own});
  }
  VQ_INFO(kTarget, "Retrieved {} total tunnels from ngrok processes", domains.size());
  co_return domains;
}

}  // namespace vq_server::services::system::app_domains
