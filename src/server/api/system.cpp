/*
 * Serves the health, sandbox-address and domains-health endpoints, each handler a coroutine lambda
 * built once and run per request. The sandbox and domains-health handlers are gated by
 * ENABLE_LOCAL_TESSARY, read afresh on each request. The sandbox answer takes its port from
 * g_bound_port, filled through set_bound_port, and falls back to SERVER_PORT. Domains health joins
 * tunnel domains looked up from local ngrok API ports with listening ports read through an
 * inspector, and runs the blocking steps through vq_infra::blocking.
 */
#include "server/api/system.h"

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "server/http/extract.h"
#include "server/services/system/app_domains.h"
#include "server/services/system/domains_health.h"
#include "tools/deployment/domains.h"

namespace vq_server::api::system {
namespace {

namespace sys = vq_server::services::system;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;
constexpr const char* kTarget = "vq_server::api::system";

// Atomic so handlers can read it while another thread stores it; since 0 means not bound, a stored
// 0 reads back as nothing.
std::atomic<std::uint32_t> g_bound_port{0};  // 0: not bound yet

// Both query parameters are required; when one is missing, read_query's error becomes the
// response.
struct DomainsHealthQuery {
  static constexpr std::string_view json_name = "DomainsHealthQuery";
  std::string human_user_id;
  std::string workspace;
  static DomainsHealthQuery read_json(RecordReader& r) {
    DomainsHealthQuery q;
    q.human_user_id = r.required<std::string>("human_user_id");
    q.workspace = r.required<std::string>("workspace");
    return q;
  }
};

struct SandboxRequest {
  static constexpr std::string_view json_name = "SandboxRequest";
  std::string user_id;
  // user_id is required for the body to parse.
  static SandboxRequest read_json(RecordReader& r) { return {r.required<std::string>("user_id")}; }
};

// ENABLE_LOCAL_TESSARY, lower-cased, must read "true"; read on every request.
bool local_sandbox_enabled() {
  const char* v = vq_infra::process::env_setting("ENABLE_LOCAL_TESSARY");
  // An unset variable counts as "false".
  std::string s = v ? v : "false";
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

// Falls back to 8000 when unset, empty, not wholly digits, or above 65535, which from_chars
// reports as out of range: "8080x" and "70000" both give 8000, while "0" is taken as 0.
std::uint16_t server_port_from_env() {
  const char* v = vq_infra::process::env_setting("SERVER_PORT");
  if (!v) return 8000;
  std::string_view text(v);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 8000;
  return port;
}

}  // namespace

void set_bound_port(std::uint16_t port) { g_bound_port.store(port); }

std::optional<std::uint16_t> bound_port() {
  const auto p = g_bound_port.load();
  if (p == 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

http::Handler health_handler() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, R"({"status":"ok"})");
  };
}

DomainsHealthSources default_sources() {
  return {std::make_shared<sys::port_service::ProcfsInspector>(), vq_tools::deployment::candidate_api_ports()};
}

http::Handler domains_health_handler(DomainsHealthSources sources) {
  // sources is copied into the handler, so every request shares its inspector and port list.
  return [sources](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<DomainsHealthQuery>(req);
    if (!query) co_return std::move(query.error());
    VQ_INFO(kTarget, "Getting domains health for user {}, workspace {}", query->human_user_id, query->workspace);
    if (!local_sandbox_enabled()) {
      VQ_WARN(kTarget, "ENABLE_LOCAL_TESSARY is not enabled, returning empty domains");
      // Disabled mode still answers 200, with success false in the body rather than an error
      // status.
      co_return http::Response::json(200, R"({"success":false,"error":"ENABLE_LOCAL_TESSARY mode is not enabled"})");
    }
    VQ_INFO(kTarget, "Using local ngrok tools to get domains for user {}", query->human_user_id);
    auto lookup = sys::app_domains::get_local_app_domains(query->human_user_id, query->workspace, sources.ngrok_api_ports);
    auto domains = co_await std::move(lookup);
    VQ_INFO(kTarget, "Retrieved {} app domains from local ngrok tools", domains.size());
    // The /proc walk blocks; keep it off the I/O threads.
    auto inspector = sources.inspector;
    // The job holds its own shared_ptr copy of the inspector.
    auto job = [inspector] { return sys::port_service::get_listening_ports(*inspector); };
    auto ports = co_await vq_infra::blocking(std::move(job));
    // A failed port read ends the request with a plain-text 500.
    if (!ports) co_return http::Response::text(500, "Failed to get socket info: " + ports.error());
    const std::string workspace = query->workspace;
    // ports and domains are captured by reference because they live in this coroutine frame, which
    // stays suspended until the job finishes; workspace is copied.
    auto build = [&ports, &domains, workspace] { return sys::domains_health_entries(*ports, domains, workspace); };
    Json entries = co_await vq_infra::blocking(std::move(build));
    VQ_INFO(kTarget, "Retrieved domains health for user {}, workspace {} with {} domains", query->human_user_id,
            query->workspace, entries.size());
    Json body = Json::object();
    body["success"] = true;
    // The answer reads {"success":true,"data":{"app_domains":[...]}}.
    body["data"] = Json{{"app_domains", std::move(entries)}};
    co_return http::Response::json(200, vq_infra::json::to_string(body));
  };
}

http::Handler sandbox_handler() {
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::read_json_body<SandboxRequest>(req);
    if (!body) co_return std::move(body.error());
    VQ_INFO(kTarget, "Sandbox request for user: {}", body->user_id);
    // The body is parsed before this check, so a malformed body gets its parse error even when the
    // mode is off.
    if (!local_sandbox_enabled()) co_return http::Response::text(501, "Only ENABLE_LOCAL_TESSARY mode is supported");
    // The bound port wins over SERVER_PORT; with neither, this reports localhost:8000.
    const std::uint16_t port = bound_port().value_or(server_port_from_env());
    Json answer = Json::object();
    answer["success"] = true;
    answer["data"] = Json{{"subdomain", "localhost:" + std::to_string(port)}};
    co_return http::Response::json(200, vq_infra::json::to_string(answer));
  };
}

}  // namespace vq_server::api::system
