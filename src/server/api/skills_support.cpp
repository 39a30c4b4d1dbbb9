/*
 * Shared plumbing for the skills endpoints: environment switches, the project folder from request
 * headers, calls to the remote skill service, and checks on names before they become folder paths.
 * A remote call runs from remote_post or remote_get through action_url, built from
 * remote_base_url, to remote_call with a fresh HTTP client and then read_remote_answer; each
 * failure on that path becomes an error_response with a {"detail"} body. Environment values are
 * read on each call through env_text, which treats malformed UTF-8 as unset. Names pass
 * refuse_name before join_inside confines the joined path under its root.
 */
#include "server/api/skills_support.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "infra/fs/confine.h"
#include "infra/http_client/http_client.h"
#include "infra/process/secret_settings.h"
#include "infra/text/url_text.h"
#include "infra/text/utf8.h"

namespace vq_server::api::skills {

namespace fs = std::filesystem;
using vq_infra::json::Json;

namespace {

// Each is passed as the client's total_timeout for one call; POST gets the longer one.
constexpr auto kPostTimeout = std::chrono::seconds(30);
constexpr auto kGetTimeout = std::chrono::seconds(15);

std::optional<std::string> env_text(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  // Unset and non-UTF-8 values both give nothing, so a malformed setting reads as missing.
  if (value == nullptr || !vq_infra::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string percent_decoded_utf8(const std::string& raw) {
  std::string decoded = http::percent_decode(raw);
  // Falls back to the raw text when decoding yields invalid UTF-8: "%FF" decodes to the lone byte
  // 0xFF, so "%FF" is kept as sent.
  return vq_infra::text::is_valid_utf8(decoded) ? decoded : raw;
}

// A visible rendering of a refused value (control bytes as escapes).
std::string shown(std::string_view value) { return Json(vq_infra::text::utf8_lossy(value)).dump(); }

std::optional<std::string> plain_name_fault(std::string_view value) {
  if (value.empty()) return "must not be empty";
  if (value == "." || value == "..") return "must be a plain name";
  // The explicit length 3 puts the NUL into the set; a plain literal would end at it.
  if (value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return "must be a plain name";
  return std::nullopt;
}

std::optional<std::string> entry_path_fault(std::string_view value) {
  if (value.empty()) return "must not be empty";
  if (value.find('\0') != std::string_view::npos) return "must be a relative path";
  // front() needs a non-empty value, which the first check ensures.
  if (value.front() == '/' || value.front() == '\\') return "must be a relative path";
  std::size_t start = 0;
  // Both separators split parts, and start may equal the size so a trailing separator yields a
  // final empty part. "a\\..\\b" is refused, while "a/./b" and "a//b" pass.
  while (start <= value.size()) {
    const auto end = value.find_first_of("/\\", start);
    const auto part = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return "must not leave its folder";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> name_fault(std::string_view value, NameRule rule) {
  // EntryPath uses only the path rule; the other rules add their reserved words to the plain-name
  // check.
  if (rule == NameRule::EntryPath) return entry_path_fault(value);
  if (auto fault = plain_name_fault(value)) return fault;
  if (rule == NameRule::ProjectSkill && value == "global") return "is reserved for the project's global skills";
  if (rule == NameRule::UserId && (value == "global" || value == "market")) return "is reserved";
  return std::nullopt;
}

// The answer of a remote call that got through: JSON on 2xx, else the
// service's status with its `detail` text.
boost::asio::awaitable<RemoteResult> read_remote_answer(vq_infra::http_client::Response& response) {
  const long status = response.status();
  auto body = co_await response.read_all();
  // For a non-2xx status the default detail is replaced only by a string "detail" in a JSON object
  // body; a body that cannot be read keeps the default.
  if (status < 200 || status > 299) {
    std::string detail = "Remote request failed";
    if (body) {
      if (auto parsed = vq_infra::json::parse(*body); parsed && parsed->is_object()) {
        if (auto it = parsed->find("detail"); it != parsed->end() && it->is_string()) detail = it->get<std::string>();
      }
    }
    // A status between 100 and 999 is passed through, and anything else, like 0, becomes 502. A
    // 404 with {"detail":"no skill"} comes back as 404 {"detail":"no skill"}.
    const unsigned code = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502;
    co_return std::unexpected(error_response(code, detail));
  }
  // On 2xx a body that cannot be read or parsed gives 502 with the reason.
  if (!body) co_return std::unexpected(error_response(502, "Failed to parse remote response: " + body.error().message));
  auto parsed = vq_infra::json::parse(*body);
  if (!parsed) co_return std::unexpected(error_response(502, "Failed to parse remote response: " + parsed.error().message));
  co_return std::move(*parsed);
}

boost::asio::awaitable<RemoteResult> remote_call(vq_infra::http_client::Request request,
                                                 std::chrono::milliseconds timeout) {
  // A new client per call, so calls share no connection state; failing to build it is a 500, while
  // a send that fails below is a 502.
  auto client = vq_infra::http_client::HttpClient::create({.total_timeout = timeout});
  if (!client) co_return std::unexpected(error_response(500, client.error().message));
  auto sending = (*client)->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(error_response(502, "Remote request failed: " + response.error().message));
  auto reading = read_remote_answer(*response);
  co_return co_await std::move(reading);
}

std::optional<std::string> action_url(std::string_view action) {
  auto base = remote_base_url();
  if (!base) return std::nullopt;
  // action is appended as given, with no encoding.
  return *base + "/api/coding/skills/" + std::string(action);
}

}  // namespace

http::Response error_response(unsigned status, std::string_view message) {
  // The body is always a one-key object, so clients read every error from detail.
  Json body = Json::object();
  body["detail"] = std::string(message);
  return http::Response::json(status, vq_infra::json::to_string(body));
}

bool is_local_mode() {
  auto value = env_text("VELQUIN_LOCAL_MODE");
  if (!value) return false;
  // Lower-cased byte by byte, so "TRUE" and "True" count, while surrounding blanks do not.
  for (auto& c : *value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *value == "true";
}

std::expected<fs::path, http::Response> project_path_from_header(const http::Headers& headers,
                                                                 const ProjectPathState& state) {
  auto raw = services::shared::readable_header(headers, "X-Project-Path");
  // A header that readable_header does not give is a 400 before any path work.
  if (!raw) return std::unexpected(error_response(400, "X-Project-Path header is required"));
  const std::string decoded = percent_decoded_utf8(*raw);
  const fs::path path(decoded);
  // In direct mode the path is used as given, and only its existence is checked.
  if (!state.use_direct_project_path) {
    // Checked before existence, so nothing outside the base can be probed.
    std::error_code ec;
    // Both sides are made absolute and passed through resolve_real before comparing, so a relative
    // header path counts from the working directory. The base itself is refused too: a project
    // must lie strictly beneath it.
    const fs::path base = vq_infra::fs::resolve_real(fs::absolute(state.base_path, ec));
    const fs::path real = decoded.empty() ? fs::path() : vq_infra::fs::resolve_real(fs::absolute(path, ec));
    if (decoded.empty() || real == base || !vq_infra::fs::is_within(base, real))
      return std::unexpected(error_response(403, "Project path is outside the projects base: " + decoded));
  }
  std::error_code ec;
  if (decoded.empty() || !fs::exists(path, ec))
    return std::unexpected(error_response(404, "Project path not found: " + decoded));
  // The returned path is the decoded text as sent, not the resolved one.
  return path;
}

std::optional<std::string> project_name_from_header(const http::Headers& headers) {
  auto raw = services::shared::readable_header(headers, "X-Project-Name");
  if (!raw) return std::nullopt;
  return percent_decoded_utf8(*raw);
}

std::optional<std::string> remote_base_url() {
  // REMOTE_AGENT_URL is taken exactly as set, trailing slash included.
  if (auto url = env_text("REMOTE_AGENT_URL")) return url;
  auto base = env_text("LITELLM_PROXY_API_BASE");
  if (!base) return std::nullopt;
  while (base->ends_with('/')) base->pop_back();
  while (base->ends_with("/v1")) base->resize(base->size() - 3);
  return base;
}

boost::asio::awaitable<RemoteResult> remote_post(std::string action, Json body) {
  auto url = action_url(action);
  // No base address from either variable gives 503.
  if (!url) co_return std::unexpected(error_response(503, "REMOTE_AGENT_URL not configured"));
  vq_infra::http_client::Request request{
      "POST", *url, {{"Content-Type", "application/json"}}, vq_infra::json::to_string(body)};
  auto call = remote_call(std::move(request), kPostTimeout);
  co_return co_await std::move(call);
}

boost::asio::awaitable<RemoteResult> remote_get(std::string action,
                                                std::vector<std::pair<std::string, std::string>> query) {
  auto url = action_url(action);
  if (!url) co_return std::unexpected(error_response(503, "REMOTE_AGENT_URL not configured"));
  std::string target = *url;
  // Each key and value is form-encoded; the first pair opens with "?", the rest join with "&", and
  // an empty list leaves the URL bare.
  for (std::size_t i = 0; i < query.size(); ++i)
    target += (i == 0 ? "?" : "&") + vq_infra::text::form_encode(query[i].first) + "=" +
              vq_infra::text::form_encode(query[i].second);
  vq_infra::http_client::Request request{"GET", std::move(target), {}, {}};
  auto call = remote_call(std::move(request), kGetTimeout);
  co_return co_await std::move(call);
}

std::optional<http::Response> refuse_name(std::string_view field, std::string_view value, NameRule rule) {
  auto fault = name_fault(value, rule);
  if (!fault) return std::nullopt;
  // For field "skill_name" and value "..", the answer is a 400 whose detail reads Invalid
  // skill_name "..": must be a plain name, the value JSON-quoted by shown.
  return error_response(400, fmt::format("Invalid {} {}: {}", field, shown(value), *fault));
}

std::expected<fs::path, http::Response> join_inside(const fs::path& root, std::initializer_list<std::string_view> parts) {
  std::string relative;
  for (std::string_view part : parts) {
    if (!relative.empty()) relative += '/';
    // Backslashes become "/" so confine sees both separators the same way; parts {"alice", "a\\b"}
    // give "alice/a/b".
    for (char c : part) relative += c == '\\' ? '/' : c;
  }
  std::error_code ec;
  const fs::path absolute_root = fs::absolute(root, ec);
  // A root that cannot be made absolute is refused like a path that leaves it.
  if (ec || !vq_infra::fs::confine(absolute_root, relative))
    return std::unexpected(error_response(400, fmt::format("Path {} is outside allowed directories", shown(relative))));
  // The result keeps root as passed, relative if it was, not the absolute form used for the check.
  return root / relative;
}

}  // namespace vq_server::api::skills
