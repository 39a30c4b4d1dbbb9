/*
 * Turns workspace file paths into share links by posting one request per path to a share service
 * named by environment settings. Each request carries a freshly signed HS256 token built from the
 * user id and a secret, with a per-request HTTP client whose time-out is also read from the
 * environment. A path whose request fails in any way is logged and recorded with a null URL rather
 * than stopping the batch. The call succeeds when at least one link was made, and reports an
 * error, still carrying every entry, when none was.
 */
#include "tools/share/share_link.h"

#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

namespace vq_tools::share {
namespace {

using vq_core::tools::ToolResult;
namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_tools::share";
constexpr std::int64_t kTokenLifetimeMs = 2'592'000'000;  // 30 days
constexpr const char* kAccountDomain = "velquin.ai";
constexpr std::chrono::seconds kDefaultTimeout{10};

// Wraps the process setting lookup so an unset name becomes nullopt.
std::optional<std::string> env(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// One share request; the URL when the service made the link.
boost::asio::awaitable<std::optional<std::string>> share_one(const std::string& base, const std::string& project_id,
                                                             const std::string& user_id, const std::string& secret,
                                                             const std::string& path) {
  // A new token per request, stamped with the current time.
  auto token = share_jwt(user_id, secret, std::chrono::system_clock::now());
  if (!token) {
    VQ_WARN(kTarget, "Failed to build share JWT: {}", token.error());
    co_return std::nullopt;
  }
  // Each request gets its own client, and SHARE_API_TIMEOUT is read again every time.
  auto client = http::HttpClient::create({.total_timeout = share_request_timeout()});
  if (!client) {
    VQ_WARN(kTarget, "Failed to build HTTP client for share link: {}", client.error().message);
    co_return std::nullopt;
  }
  http::Request request;
  request.url = base + "/api/shares/create";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  request.body = vq_infra::json::to_string(
      Json{{"projectId", project_id}, {"shareType", "document"}, {"filePath", path}});
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    VQ_WARN(kTarget, "Share link request failed for {}: {}", path, response.error().message);
    co_return std::nullopt;
  }
  // The body is read before the status is checked, so a body read failure is reported even for a
  // non-201 answer.
  auto body = co_await response->read_all();
  if (!body) {
    VQ_WARN(kTarget, "Share link request failed for {}: {}", path, body.error().message);
    co_return std::nullopt;
  }
  // Only 201 counts as created; any other status, 200 included, yields no URL.
  if (response->status() != 201) {
    VQ_WARN(kTarget, "Share API returned {} for {}", response->status(), path);
    co_return std::nullopt;
  }
  std::optional<std::string> url;
  // A 201 answer without a string "shareUrl" in an object body gives no URL, is logged as "None"
  // and is not counted as created.
  if (auto parsed = vq_infra::json::parse(*body); parsed && parsed->is_object())
    if (auto it = parsed->find("shareUrl"); it != parsed->end() && it->is_string()) url = it->get<std::string>();
  VQ_INFO(kTarget, "Share link created: {} -> {}", path, url.value_or("None"));
  co_return url;
}

}  // namespace

std::chrono::seconds share_request_timeout() {
  const std::string text = env("SHARE_API_TIMEOUT").value_or("");
  std::uint64_t seconds = 0;
  // Examples: "15" gives 15 s; "15s" stops parsing early and falls back to 10 s; "-3" and a value
  // too large for uint64 fail to parse and fall back; "0" is accepted as zero seconds.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return kDefaultTimeout;
  return std::chrono::seconds(seconds);
}

// Trailing slashes are stripped and the last path component becomes the project id:
// "/home/u/proj/" gives "proj", a path without a slash is used whole, and "/" leaves both empty,
// which execute reports as missing project_id.
ShareLinkTool::ShareLinkTool(const std::string& workspace, std::string user_id) : user_id_(std::move(user_id)) {
  workspace_ = workspace;
  while (!workspace_.empty() && workspace_.back() == '/') workspace_.pop_back();
  const auto slash = workspace_.rfind('/');
  project_id_ = slash == std::string::npos ? workspace_ : workspace_.substr(slash + 1);
}

std::string ShareLinkTool::description() const {
  return "Convert local file paths into shareable links. Input one or more file paths (relative to workspace), "
         "returns a share URL for each file that can be shared externally. Use this when the user asks to share a "
         "file or get a link to a file.";
}

Json ShareLinkTool::parameters() const {
  Json file_paths = {{"type", "array"},
                     {"description",
                      "List of file paths to generate share links for. Use relative paths (relative to workspace "
                      "root). Example: [\"src/index.html\",\"docs/readme.md\"]"},
                     {"items", {{"type", "string"}}}};
  return {{"type", "object"},
          {"properties", {{"file_paths", std::move(file_paths)}}},
          {"required", Json::array({"file_paths"})}};
}

// An empty array passes here; execute rejects it.
bool ShareLinkTool::validate(const Json& params) const {
  if (!params.is_object()) return false;
  auto it = params.find("file_paths");
  if (it == params.end() || !it->is_array()) return false;
  for (const auto& p : *it)
    if (!p.is_string()) return false;
  return true;
}

std::string base64url_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 input bytes plus a terminating NUL, hence
  // the extra byte; its return value excludes that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::expected<std::string, std::string> share_jwt(const std::string& user_id, const std::string& secret,
                                                  std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A negative millisecond count would make a negative expiry, so a clock before 1970 is rejected.
  if (ms < 0) return std::unexpected(std::string("system time is before the Unix epoch"));
  const Json header = {{"typ", "JWT"}, {"alg", "HS256"}};
  // expire_time is in milliseconds since the epoch, not seconds.
  const Json claims = {{"user_id", user_id},
                       {"expire_time", static_cast<std::int64_t>(ms) + kTokenLifetimeMs},
                       {"account", user_id + "@" + kAccountDomain},
                       {"client_info", "virtualorg"},
                       {"name", "coding_agent"}};
  // The signed input is the encoded header and claims joined by "."; the encoded MAC is appended
  // after a second ".".
  const std::string input = base64url_encode(vq_infra::json::to_string(header)) + "." +
                            base64url_encode(vq_infra::json::to_string(claims));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns null on failure; on success len is the digest size, 32 bytes for SHA-256.
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &len))
    return std::unexpected(std::string("HMAC-SHA256 failed"));
  return input + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string share_path(const std::string& workspace, const std::string& path) {
  // The workspace is matched as a plain text prefix; an empty workspace leaves the path unchanged.
  if (workspace.empty() || !path.starts_with(workspace)) return path;
  std::string rest = path.substr(workspace.size());
  const auto first = rest.find_first_not_of('/');
  // Leading slashes after the prefix are dropped: workspace "/w" and path "/w/src/a.txt" give
  // "src/a.txt", and the workspace itself gives "".
  return first == std::string::npos ? std::string() : rest.substr(first);
}

boost::asio::awaitable<ToolOutcome> ShareLinkTool::execute(Json params, CancelFlag) const {
  std::vector<std::string> paths;
  // Non-string entries are silently skipped, so a list holding only non-strings ends up empty.
  if (auto it = params.is_object() ? params.find("file_paths") : params.end();
      params.is_object() && it != params.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) co_return ToolResult::make_error("", "file_paths is empty");
  // An empty secret would let anyone sign tokens the service accepts.
  const auto secret = env("SHARE_JWT_SECRET");
  const auto base = env("SHARE_API_BASE");
  // Both settings must be present and non-empty.
  if (!secret || secret->empty() || !base || base->empty())
    co_return ToolResult::make_error("", "Missing config: SHARE_JWT_SECRET and SHARE_API_BASE must be set");
  std::vector<std::string> missing;
  if (project_id_.empty()) missing.push_back("project_id");
  if (user_id_.empty()) missing.push_back("user_id");
  if (!missing.empty()) co_return ToolResult::make_error("", fmt::format("Missing config: {}", fmt::join(missing, ", ")));

  Json entries = Json::array();
  std::size_t created = 0;
  // Paths are shared one after another, each request awaited before the next.
  for (const auto& raw : paths) {
    const std::string path = share_path(workspace_, raw);
    auto url = co_await share_one(*base, project_id_, user_id_, *secret, path);
    if (url) ++created;
    // Every path keeps an entry; a failed one has a null shareUrl.
    entries.push_back({{"filePath", path}, {"shareUrl", vq_infra::json::or_null(url)}});
  }
  VQ_INFO(kTarget, "ShareLinkTool: {}/{} links created", created, entries.size());
  Json data = {{"results", std::move(entries)}};
  // A call that made no link at all failed, even though each entry is kept.
  if (created == 0) {
    auto r = ToolResult::make_error("", "No share link could be created");
    r.result = std::move(data);
    co_return r;
  }
  // Success as soon as one link was made, even if others failed.
  co_return ToolResult::make_success("", std::move(data));
}

}  // namespace vq_tools::share
