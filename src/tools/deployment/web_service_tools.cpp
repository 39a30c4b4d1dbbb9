/*
 * Implements two agent tools. StartWebServiceLocalTool confines the requested project folder to
 * the session workspace, then starts it through start_with_ngrok with an npm-install timeout and
 * an optional port, and returns the public and local URLs. GetAllDomainsPortsTool lists the
 * tunnels known for this user and workspace. Each call makes its own call id, and every result,
 * success or error, carries both model-facing data and a display line.
 */
#include "tools/deployment/web_service_tools.h"

#include "infra/fs/confine.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "tools/deployment/domains.h"
#include "tools/web/call_id.h"

namespace vq_tools::deployment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq_core::tools::ToolResult;
constexpr const char* kStartTarget = "vq_tools::deployment::start_web_service_tool";
constexpr const char* kDomainsTarget = "vq_tools::deployment::get_domains_tool";
// Seconds allowed for npm install when the call gives no timeout; it is the same value the schema
// advertises as its default.
constexpr std::uint64_t kDefaultNpmTimeout = 400;

// Returns whatever u64_param yields for the key; an empty optional lets the caller fall back to a
// default or leave the value unset.
std::optional<std::uint64_t> non_negative(const Json& params, const char* key) {
  return vq_core::tools::u64_param(params, key);
}

// Shared failure path: it logs under the start target and prefixes the message with "Startup
// failed: " both in the model text and in the display line.
ToolResult startup_failed(const std::string& call_id, const std::string& message) {
  VQ_ERROR(kStartTarget, "❌ Exception during startup: {}", message);
  return ToolResult::make_error(call_id, "Startup failed: " + message)
      .with_display("❌ [start_web_service] Startup failed: " + message);
}

}  // namespace

StartWebServiceLocalTool::StartWebServiceLocalTool(fs::path workspace, std::string user_id,
                                                   DeploymentSettings settings, std::shared_ptr<TunnelClient> tunnels)
    : workspace_(std::move(workspace)),
      user_id_(std::move(user_id)),
      settings_(std::move(settings)),
      tunnels_(std::move(tunnels)) {}

std::string StartWebServiceLocalTool::description() const {
  return "Start web application with ngrok public tunnel. Installs dependencies, starts dev server, and exposes via "
         "ngrok.";
}

// Only workspace is required; the defaults and the 60–1800 range tell the caller what to send and
// are not read back by execute.
Json StartWebServiceLocalTool::parameters() const {
  Json props = Json::object();
  props["workspace"] = {{"type", "string"}, {"description", "Absolute path to the project directory"}};
  props["timeout"] = {{"type", "integer"},
                      {"description", "Timeout in seconds for npm install. Default: 400s"},
                      {"default", 400},
                      {"minimum", 60},
                      {"maximum", 1800}};
  props["port"] = {{"type", "integer"}, {"description", "Port number for the service. Default: 8000"}, {"default", 8000}};
  return {{"type", "object"}, {"properties", props}, {"required", Json::array({"workspace"})}};
}

// Checks only that workspace is present as a string; timeout and port are not checked here.
bool StartWebServiceLocalTool::validate(const Json& params) const {
  return params.is_object() && params.contains("workspace") && params["workspace"].is_string();
}

asio::awaitable<ToolOutcome> StartWebServiceLocalTool::execute(Json params, CancelFlag) const {
  // The id is made before validation, so even the missing-workspace error carries one.
  const std::string call_id = vq_tools::web::new_call_id();
  if (!validate(params))
    co_return ToolResult::make_error(call_id, "workspace parameter is required")
        .with_display("❌ [start_web_service] workspace parameter is required");
  const std::string requested = params["workspace"].get<std::string>();
  const std::uint64_t timeout = non_negative(params, "timeout").value_or(kDefaultNpmTimeout);
  std::optional<std::uint16_t> port;
  // Only the low 16 bits are kept, so 70000 becomes 70000 − 65536 = 4464.
  if (auto p = non_negative(params, "port")) port = static_cast<std::uint16_t>(*p & 0xFFFF);
  VQ_INFO(kStartTarget, "Starting web service: workspace={}, timeout={}s, port={}", requested, timeout,
          port ? "Some(" + std::to_string(*port) + ")" : std::string("None"));
  // Only projects of this session: a call naming another folder would run its
  // npm scripts.
  auto inside = vq_infra::fs::confine(workspace_, requested);
  if (!inside) co_return startup_failed(call_id, inside.error());
  // The folder that was checked, never the text again: a relative text would
  // name a folder under the server's own working folder.
  const auto config = ServiceConfig::for_workspace(*inside, user_id_);
  auto starting = start_with_ngrok(config, config.workspace, timeout, port, settings_, tunnels_);
  auto outcome = co_await std::move(starting);
  // A failure to run the start sequence at all goes through startup_failed, while a service that
  // ran but is not up is reported below along with its log path.
  if (!outcome) co_return startup_failed(call_id, outcome.error());
  const ServiceResult& r = *outcome;
  if (!r.running) {
    // When no error text is given, the result carries an empty message.
    const std::string error = r.error.value_or("");
    VQ_ERROR(kStartTarget, "❌ Service failed to start: {}", error);
    co_return ToolResult::make_error(call_id, error)
        .with_display("❌ Startup failed: " + error + "\nCheck logs: " + (r.log_path ? r.log_path->string() : ""));
  }
  const std::string url = r.browser_url.value_or("");
  VQ_INFO(kStartTarget, "✅ Service started successfully: {}", url);
  Json data = Json::object();
  data["browser_url"] = url;
  // Built from the port the service reports, not the requested one; null when none is reported.
  data["local_url"] = r.port ? Json("http://localhost:" + std::to_string(*r.port)) : Json(nullptr);
  data["port"] = vq_infra::json::or_null(r.port);
  data["domain"] = vq_infra::json::or_null(r.domain);
  data["status"] = "running";
  // The log path's raw bytes are converted lossily to UTF-8 so they can go into the JSON result.
  data["log_path"] = r.log_path ? Json(vq_infra::text::utf8_lossy(r.log_path->native())) : Json(nullptr);
  co_return ToolResult::make_success(call_id, std::move(data))
      .with_display("✅ Website ready at [" + url + "](" + url + "), http code: 200");
}

GetAllDomainsPortsTool::GetAllDomainsPortsTool(fs::path workspace, std::string user_id)
    : workspace_(std::move(workspace)), user_id_(std::move(user_id)) {}

Json GetAllDomainsPortsTool::parameters() const {
  return {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
}

asio::awaitable<ToolOutcome> GetAllDomainsPortsTool::execute(Json, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  const std::string& native = workspace_.native();
  // A workspace path that is not valid UTF-8 is passed as an empty string.
  const std::string workspace = vq_infra::text::is_valid_utf8(native) ? native : std::string();
  auto listing = get_all_domains(user_id_, workspace, candidate_api_ports());
  auto domains = co_await std::move(listing);
  VQ_INFO(kDomainsTarget, "Found {} active ngrok tunnels", domains.size());
  Json list = Json::array();
  // port_occupied and workspace_match become JSON null when the listing leaves them unset.
  for (const auto& d : domains)
    list.push_back({{"subdomain", d.subdomain},
                    {"port", d.port},
                    {"name", d.name},
                    {"type", d.type},
                    {"port_occupied", vq_infra::json::or_null(d.port_occupied)},
                    {"workspace_match", vq_infra::json::or_null(d.workspace_match)}});
  // The entries are returned under the key "subdomainlist", and the display line repeats their
  // count.
  co_return ToolResult::make_success(call_id, Json{{"subdomainlist", std::move(list)}})
      .with_display(fmt::format("✅ [get_all_domains_ports] Found {} active ngrok tunnels", domains.size()));
}

}  // namespace vq_tools::deployment
