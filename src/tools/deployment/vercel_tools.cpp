/*
 * Provides two agent tools: one publishes a session workspace to Vercel, the other runs one
 * restricted vercel CLI command. The deploy tool confines the requested folder to the session
 * workspace and derives a project name from the folder name and a hash of its real path. It then
 * removes any existing .vercel and vercel.json, detaches a Git link through the project API,
 * writes a fresh vercel.json, deploys through a VercelBackend, and finally looks up the URL if
 * needed and turns off SSO protection. The command tool rejects deploy and credential words,
 * splits the line into argv with a small quote-aware parser, appends the team scope, passes the
 * token in the environment and redacts it from all output.
 */
#include "tools/deployment/vercel_tools.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "infra/async/blocking.h"
#include "infra/fs/confine.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/process/run.h"
#include "infra/text/utf8.h"
#include "tools/deployment/workspace_files.h"
#include "tools/web/call_id.h"

namespace vq_tools::deployment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = vq_infra::http_client;
using vq_core::tools::ToolResult;
constexpr const char* kDeployTarget = "vq_tools::deployment::vercel_deploy_tool";
constexpr const char* kCommandTarget = "vq_tools::deployment::vercel_command_tool";
// Limit, in bytes, on output shown in a display; the full output still goes into the result data.
constexpr std::size_t kDisplayLimit = 1000;

// Lowercases with ICU. The result can differ in byte length from the input, so callers only search
// it and never index back into the original.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Called only with 13, 16, 17, 21 and 32, so neither shift is ever by 64 or 0.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipRound: the add, rotate and xor steps of SipHash applied to the four state words.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// Returns "" both when the key is missing and when its value is not a string; validate() treats ""
// as invalid.
std::string non_empty_text(const Json& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || !params[key].is_string()) return {};
  return params[key].get<std::string>();
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so runs of spaces are not fully collapsed;
  // listing_url skips any blanks that remain.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// The first `limit` bytes, cut back to a character boundary.
std::string cut_display(const std::string& text) {
  if (text.size() <= kDisplayLimit) return text;
  std::size_t end = kDisplayLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// ---- deploy_to_vercel steps ----

struct ProjectApi {
  // Endpoint of one project under the team: vercel_api + "/v9/projects/<name>?teamId=<team>".
  std::string url;
  std::string token;
};

struct Answer {
  long status = 0;
  std::string body;
};

// The whole exchange inside one client's life (a response must not outlive it).
asio::awaitable<std::expected<Answer, std::string>> project_request(const ProjectApi& api, const char* method,
                                                                   const char* body, int seconds) {
  // Each call makes its own client, with a total timeout of `seconds`, and reads the whole body
  // before returning.
  auto client = http::HttpClient::create({.total_timeout = std::chrono::seconds(seconds)});
  if (!client) co_return std::unexpected(client.error().message);
  http::Request request{method, api.url, {{"Authorization", "Bearer " + api.token}}, body};
  // Only PATCH sends a JSON body; GET is sent with an empty body and no content type.
  if (request.method == "PATCH") request.headers.emplace_back("Content-Type", "application/json");
  auto sending = (*client)->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error().message);
  auto text = co_await response->read_all();
  if (!text) co_return std::unexpected(text.error().message);
  co_return Answer{response->status(), std::move(*text)};
}

asio::awaitable<std::expected<void, std::string>> clean_vercel_files(const fs::path& folder) {
  // Removal stops at the first error. A name that is not there is not an error; the call logs
  // "clean state" and moves on.
  auto work = [folder]() -> std::expected<void, std::string> {
    // A link standing at either name is removed itself, never what it leads to.
    auto removed = remove_from_workspace(folder, ".vercel");
    if (!removed) return std::unexpected(removed.error());
    if (*removed) {
      VQ_INFO(kDeployTarget, "Removed existing .vercel directory: {}", (folder / ".vercel").string());
    } else {
      VQ_INFO(kDeployTarget, "No .vercel directory found (clean state)");
    }
    removed = remove_from_workspace(folder, "vercel.json");
    if (!removed) return std::unexpected(removed.error());
    if (*removed) {
      VQ_INFO(kDeployTarget, "Removed existing vercel.json: {}", (folder / "vercel.json").string());
    } else {
      VQ_INFO(kDeployTarget, "No vercel.json found (clean state)");
    }
    return {};
  };
  // Runs the file removals off the I/O thread.
  co_return co_await vq_infra::blocking(std::move(work));
}

asio::awaitable<std::expected<void, std::string>> disconnect_git_integration(const ProjectApi& api,
                                                                             const std::string& project) {
  VQ_INFO(kDeployTarget, "Checking and disconnecting Git integration for project: {}", project);
  // A transport error here is returned as an error, but the caller only logs it and goes on
  // deploying.
  auto response = co_await project_request(api, "GET", "", 15);
  if (!response) co_return std::unexpected(response.error());
  const long status = response->status;
  // A missing project is fine: it will be created as new, with no Git binding.
  if (status == 404) {
    VQ_INFO(kDeployTarget, "Project not found in team - will be created as new project (no Git binding)");
    co_return std::expected<void, std::string>{};
  }
  // Any other non-2xx answer is only a warning and leaves the project as it is.
  if (status < 200 || status > 299) {
    VQ_WARN(kDeployTarget, "Could not get project info (HTTP {}), continuing deployment", status_line(status));
    co_return std::expected<void, std::string>{};
  }
  auto info = vq_infra::json::parse(response->body);
  // A 2xx body that is not JSON is returned as an error.
  if (!info) co_return std::unexpected(info.error().message);
  // No "link", or a null link, means there is no Git binding to remove.
  if (!info->is_object() || !info->contains("link") || (*info)["link"].is_null()) {
    VQ_INFO(kDeployTarget, "Project exists but has no Git integration - CLI deployment allowed");
    co_return std::expected<void, std::string>{};
  }
  const Json& link = (*info)["link"];
  const std::string repo = link.is_object() && link.contains("repo") && link["repo"].is_string()
                               ? link["repo"].get<std::string>()
                               : std::string("unknown");
  VQ_INFO(kDeployTarget, "Git integration detected: {}", repo);
  VQ_INFO(kDeployTarget, "Disconnecting Git integration to allow CLI deployment...");
  // Setting link to null detaches the repository. A non-2xx answer to the PATCH is only logged and
  // still counts as success.
  auto patched = co_await project_request(api, "PATCH", R"({"link":null})", 30);
  if (!patched) co_return std::unexpected(patched.error());
  if (patched->status >= 200 && patched->status <= 299)
    VQ_INFO(kDeployTarget, "Successfully disconnected Git integration - CLI deployment now allowed");
  else
    VQ_WARN(kDeployTarget, "Could not disconnect Git integration, deployment may fail");
  co_return std::expected<void, std::string>{};
}

// Runs after every successful deployment, even when no URL was found.
asio::awaitable<std::expected<void, std::string>> disable_protection(const ProjectApi& api, const std::string& project) {
  VQ_INFO(kDeployTarget, "Disabling protection for project: {}", project);
  auto response = co_await project_request(api, "GET", "", 15);
  if (!response) co_return std::unexpected(response.error());
  // The GET only checks that the project can be read; its body is not used. A non-2xx answer skips
  // the PATCH without an error.
  if (response->status < 200 || response->status > 299) {
    VQ_WARN(kDeployTarget, "Could not get project info");
    co_return std::expected<void, std::string>{};
  }
  // Nulling ssoProtection opens the deployment to the public; a refusal is only a warning.
  auto patched = co_await project_request(api, "PATCH", R"({"ssoProtection":null})", 30);
  if (!patched) co_return std::unexpected(patched.error());
  if (patched->status >= 200 && patched->status <= 299)
    VQ_INFO(kDeployTarget, "Successfully disabled project protection");
  else
    VQ_WARN(kDeployTarget, "Could not disable SSO protection");
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> ensure_vercel_json(const fs::path& folder) {
  const fs::path path = folder / "vercel.json";
  // An existing vercel.json is kept as it is. In execute it normally was just removed, so a fresh
  // one is written.
  if (exists_in_workspace(folder, "vercel.json")) {
    VQ_INFO(kDeployTarget, "vercel.json already exists at {}", path.string());
    return {};
  }
  VQ_INFO(kDeployTarget, "Creating vercel.json at {}", path.string());
  if (auto written = write_workspace_file(folder, "vercel.json", vercel_json_text()); !written)
    return std::unexpected(written.error());
  VQ_INFO(kDeployTarget, "Created vercel.json");
  return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_url_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// The first "<name><blanks>https://..." in the listing.
std::optional<std::string> listing_url(std::string text, const std::string& project) {
  // Newlines become spaces so that a name and its URL on neighbouring lines can still match.
  replace_all(text, "\n", " ");
  replace_all(text, "  ", " ");
  for (auto pos = text.find(project); pos != std::string::npos; pos = text.find(project, pos + 1)) {
    std::size_t at = pos + project.size();
    const std::size_t blanks = at;
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == blanks || text.compare(at, 8, "https://") != 0) continue;
    std::size_t end = at + 8;
    while (end < text.size() && is_url_char(text[end])) ++end;
    if (end > at + 8) return text.substr(at, end - at);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> get_production_url(const std::string& project,
                                                               const DeploymentSettings& settings) {
  VQ_INFO(kDeployTarget, "Getting production URL for project: {}...", project);
  vq_infra::process::RunOptions options{.timeout = std::chrono::seconds(30)};
  options.env.set["VERCEL_TOKEN"] = settings.vercel_token;
  // The token travels in the environment, never in argv.
  std::vector<std::string> argv{"vercel", "project", "ls", "--scope=" + settings.vercel_team};
  auto running = vq_infra::process::run(std::move(argv), std::move(options));
  auto out = co_await std::move(running);
  // The exit status is not checked; any output produced within 30 seconds is searched.
  if (!out || out->timed_out) co_return std::nullopt;
  // stderr comes first, then stdout, because the listing can appear on either stream.
  const std::string text =
      vq_infra::text::utf8_lossy(out->stderr_.text()) + vq_infra::text::utf8_lossy(out->stdout_.text());
  if (text.empty()) {
    VQ_WARN(kDeployTarget, "No output from vercel project ls command");
    co_return std::nullopt;
  }
  VQ_INFO(kDeployTarget, "Project list output (truncated)");
  auto url = listing_url(text, project);
  if (url) VQ_INFO(kDeployTarget, "Found production URL: {}", *url);
  else VQ_WARN(kDeployTarget, "Could not find production URL for project: {}", project);
  co_return url;
}

// ---- vercel_command parsing ----

struct Word {
  // Marks a bare '|' token, so a quoted "|" stays ordinary text and cannot act as the pipe.
  std::string text;
  bool pipe = false;
};

// Splits into words the way a shell would for plain quoting only. For example, echo 'a b' | vercel
// env add k production becomes echo, "a b", |, vercel, env, add, k, production. Any other shell
// syntax is refused.
std::expected<std::vector<Word>, std::string> split_words(std::string_view line) {
  std::vector<Word> words;
  std::string current;
  bool in_word = false;
  const std::string refused =
      "Only one vercel command can run, optionally fed by echo '...' |; other shell syntax is not supported";
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Single quotes are fully literal, backslashes included. An empty pair '' still produces an
    // empty word.
    if (c == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(std::string("Unclosed quote in command"));
      current.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only ", \, $ and `; an unescaped $ or ` refuses
        // the whole line.
        if (line[j] == '\\' && j + 1 < line.size() && std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos)
          ++j;
        else if (line[j] == '$' || line[j] == '`')
          return std::unexpected(refused);
        current += line[j];
      }
      if (j >= line.size()) return std::unexpected(std::string("Unclosed quote in command"));
      in_word = true;
      i = j;
    } else if (c == '\\' && i + 1 < line.size()) {
      current += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back({std::move(current), false});
      current.clear();
      in_word = false;
    } else if (c == '|') {
      if (in_word) words.push_back({std::move(current), false});
      current.clear();
      in_word = false;
      words.push_back({"|", true});
    } else if (std::string_view(";&<>`$()\n\r{}").find(c) != std::string_view::npos) {
      return std::unexpected(refused);
    } else {
      current += c;
      in_word = true;
    }
  }
  // Adds the last word when the line does not end in a blank.
  if (in_word) words.push_back({std::move(current), false});
  return words;
}

// A short option cluster naming the token (-t) or the scope (-S).
bool short_credential(const std::string& arg) {
  // Looks only at the letters before any '='. "-t=x", "-St" and "-at" all match, while "-ab" and
  // "--team" do not; long forms are checked elsewhere.
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  const std::string letters = arg.substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
  return letters.find('t') != std::string::npos || letters.find('S') != std::string::npos;
}

std::string command_description(const DeploymentSettings& settings) {
  return "Complete Vercel CLI command to execute (include the 'vercel' prefix).\n\nImportant:\n"
         "  • Do NOT include --token or --scope (auto-injected for security)\n"
         "  • Do NOT use 'vercel deploy' (use deploy_to_vercel tool instead)\n\n📋 Common Commands:\n\n"
         "List all projects: vercel project ls\n"
         "Create custom domain alias (for friendly URLs): vercel alias set <deployment-url> <custom-name>." +
         settings.vercel_app_domain +
         "\nGet deployment details: vercel inspect <url>\n"
         "Add environment variable: echo '12345' | vercel env add test_key production";
}

asio::awaitable<ToolOutcome> finish_deployment(const std::string& call_id, const std::string& workspace,
                                               const std::string& project, DeploymentResult deployed,
                                               const ProjectApi& api, const DeploymentSettings& settings) {
  // A failed deployment keeps the back end's metadata as the result data, so the status, log path
  // and error details still reach the agent.
  if (!deployed.success) {
    const std::string error = deployed.error.value_or("Unknown error");
    VQ_ERROR(kDeployTarget, "Deployment failed: {}", error);
    auto failed = ToolResult::make_error(call_id, error);
    failed.result = std::move(deployed.metadata);
    co_return std::move(failed).with_display("Deployment failed: " + error);
  }
  // An empty URL from the back end, which the CLI gives when it prints no match, triggers a lookup
  // with vercel project ls.
  std::string url = deployed.url.value_or("");
  if (!url.empty()) {
    const Json& backend = deployed.metadata.is_object() && deployed.metadata.contains("backend")
                              ? deployed.metadata["backend"]
                              : Json();
    VQ_INFO(kDeployTarget, "Step 4: Using production URL from {} backend: {}",
            backend.is_string() ? backend.get<std::string>() : std::string(), url);
  } else {
    VQ_INFO(kDeployTarget, "Step 4: Getting production URL for project '{}'...", project);
    if (auto listed = co_await get_production_url(project, settings)) {
      VQ_INFO(kDeployTarget, "Got production URL: {}", *listed);
      url = *listed;
    } else {
      VQ_WARN(kDeployTarget, "Could not get production URL for '{}'", project);
    }
  }
  VQ_INFO(kDeployTarget, "Step 5: Ensuring public access for project '{}'...", project);
  // Still attempted when no URL was found. A failure here leaves the result as a success and only
  // logs warnings.
  if (auto opened = co_await disable_protection(api, project); opened) {
    VQ_INFO(kDeployTarget, "SSO protection disabled - public access enabled");
  } else {
    VQ_WARN(kDeployTarget, "Could not disable SSO protection: {}", opened.error());
    VQ_WARN(kDeployTarget, "Project may require manual access configuration");
  }
  // The extra fields are added only when the metadata is an object, which both back ends always
  // produce.
  Json data = std::move(deployed.metadata);
  if (data.is_object()) {
    data["workspace"] = workspace;
    data["project_name"] = project;
    data["team"] = settings.vercel_team;
    data["deployment_url"] = url;
    data["tip_for_llm"] = "You can offer the user to create a friendlier domain name using: vercel alias set " + url +
                          " <custom-name>." + settings.vercel_app_domain + " using the vercel_command tool";
  }
  std::string display = "deployment successful!\n\ndeployment url: " + url;
  // CLI results have no ready_state, so no note is shown for them. A REST deployment with no id
  // can carry "UNKNOWN" or another non-READY state.
  if (data.is_object() && data.contains("ready_state") && data["ready_state"].is_string()) {
    const std::string state = data["ready_state"].get<std::string>();
    if (!state.empty() && state != "READY")
      display += "\n\nNote: Deployment state is '" + state +
                 "'. The site may not be fully accessible yet. Please wait a moment and refresh the page if needed.";
  }
  co_return ToolResult::make_success(call_id, std::move(data)).with_display(std::move(display));
}

}  // namespace

std::uint64_t siphash13_text(std::string_view bytes) {
  std::string m(bytes);
  // One 0xFF byte is always appended, so the empty string still hashes one byte and the final
  // length byte is never zero.
  m.push_back('\xFF');
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // Whole 8-byte words are read little-endian, each followed by one compression round.
  const std::size_t full = m.size() / 8 * 8;
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < n; ++k) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(m[at + k])) << (8 * k);
    return w;
  };
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t w = word(i, 8);
    v3 ^= w;
    sip_round(v0, v1, v2, v3);
    v0 ^= w;
  }
  // The leftover 0 to 7 bytes go in the low bytes and the total length mod 256 in the top byte.
  // For "ab", m is "ab\xFF", so last = 'a' | 'b'<<8 | 0xFF<<16 | 3<<56.
  const std::uint64_t last = word(full, m.size() - full) | (static_cast<std::uint64_t>(m.size() & 0xFF) << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  // Finalization xors 0xFF into v2 and then runs three rounds.
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string generate_project_name(const std::string& workspace) {
  std::string trimmed = workspace;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path path(trimmed);
  std::string base = path.filename().string();
  // Names that carry no folder ("", ".", "..", "/") or are not valid UTF-8 become "project".
  if (base.empty() || base == ".." || base == "." || base == "/" || !vq_infra::text::is_valid_utf8(base)) base = "project";
  std::error_code ec;
  const fs::path canonical = fs::canonical(workspace, ec);
  // The hash is taken over the real path when it resolves, so different spellings of one folder
  // get the same name. Otherwise the given text is hashed.
  const std::string text = ec ? workspace : vq_infra::text::utf8_lossy(canonical.native());
  // Unpadded lowercase hex cut to eight digits, so a small hash gives fewer digits.
  const std::string hex = fmt::format("{:x}", siphash13_text(text)).substr(0, 8);
  std::string name;
  const std::string lowered = lower(base + "-" + hex);
  for (const char c : lowered) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    // A non-ASCII character becomes one '-': its lead byte maps to '-' and its continuation bytes
    // are skipped. For example, "My App_1" gives "my-app-1-" followed by the hex.
    name += (std::islower(u) || std::isdigit(u) || c == '-') && u < 0x80 ? c : '-';
  }
  return name;
}

std::string vercel_json_text() {
  Json header = Json::object();
  header["key"] = "Access-Control-Allow-Origin";
  header["value"] = "*";
  Json rule = Json::object();
  rule["source"] = "/(.*)";
  rule["headers"] = Json::array({header});
  Json config = Json::object();
  config["headers"] = Json::array({rule});
  // Same install command the REST back end sets in projectSettings.
  config["installCommand"] = "npm install --legacy-peer-deps";
  return vq_infra::json::to_string_pretty(config);
}

VercelDeployTool::VercelDeployTool(fs::path workspace, std::string user_id, DeploymentSettings settings,
                                   PollSleep poll_sleep)
    : workspace_(std::move(workspace)),
      user_id_(std::move(user_id)),
      settings_(std::move(settings)),
      poll_sleep_(std::move(poll_sleep)) {}

std::string VercelDeployTool::description() const {
  return "Automated deployment tool for web projects to Vercel. Deploys a project to production and returns a public "
         "URL. The tool will let Vercel handle the build process and return any build errors for debugging.";
}

Json VercelDeployTool::parameters() const {
  Json props = Json::object();
  props["workspace"] = {{"type", "string"},
                        {"description", "Full absolute path to the project directory to deploy. The directory must "
                                        "contain package.json. Vercel will handle the build process."}};
  return {{"type", "object"}, {"properties", props}, {"required", Json::array({"workspace"})}};
}

bool VercelDeployTool::validate(const Json& params) const { return !non_empty_text(params, "workspace").empty(); }

asio::awaitable<ToolOutcome> VercelDeployTool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  const std::string requested = non_empty_text(params, "workspace");
  auto parameter_error = [&](const std::string& text) {
    return ToolResult::make_error(call_id, text).with_display("Parameter error: " + text);
  };
  if (requested.empty()) co_return parameter_error("workspace parameter is required");
  // Only this session's projects: the upload would publish any folder named.
  // Everything after the check works on the folder that was checked; the text
  // again would be read from the server's own working folder when relative.
  auto inside = vq_infra::fs::confine(workspace_, requested);
  if (!inside) co_return parameter_error(inside.error());
  const std::string workspace = inside->string();

  // The name depends only on the confined path, so the same folder always deploys to the same
  // project.
  const std::string project = generate_project_name(workspace);
  VQ_INFO(kDeployTarget, "Generated unique project name: {} (from {})", project, workspace);
  VQ_INFO(kDeployTarget, "Starting Vercel deployment: workspace={}", workspace);
  // Git detachment and protection removal both use this project endpoint.
  const ProjectApi api{settings_.vercel_api + "/v9/projects/" + project + "?teamId=" + settings_.vercel_team,
                       settings_.vercel_token};

  VQ_INFO(kDeployTarget, "Step 0: Cleaning existing Vercel configuration files...");
  const fs::path folder(workspace);
  // Each preparation step only logs a warning on failure; deployment goes ahead anyway.
  if (auto cleaned = co_await clean_vercel_files(folder); !cleaned)
    VQ_WARN(kDeployTarget, "Could not clean vercel files: {}", cleaned.error());
  VQ_INFO(kDeployTarget, "Step 1: Checking and disconnecting Git integration (if exists)...");
  if (auto detached = co_await disconnect_git_integration(api, project); !detached)
    VQ_WARN(kDeployTarget, "Git integration check warning: {}", detached.error());
  else
    VQ_INFO(kDeployTarget, "Git integration check completed");
  VQ_INFO(kDeployTarget, "Step 2: Ensuring vercel.json configuration...");
  // Runs after the cleanup, so the generated vercel.json replaces a user's own whenever the
  // removal succeeded.
  if (auto ensured = ensure_vercel_json(workspace); !ensured)
    VQ_WARN(kDeployTarget, "Could not ensure vercel.json: {}", ensured.error());

  VQ_INFO(kDeployTarget, "Step 3: Selecting backend and deploying...");
  // The REST back end is tried first. The CLI is used only when REST reports itself unavailable
  // and "vercel --version" works; with neither, a new REST back end is used.
  std::unique_ptr<VercelBackend> backend = std::make_unique<RestApiBackend>(workspace, settings_.vercel_api, poll_sleep_);
  const bool rest = co_await backend->is_available();
  if (rest) {
    VQ_INFO(kDeployTarget, "Using REST API backend (no CLI dependency required)");
  } else {
    auto cli = std::make_unique<CliBackend>(workspace, settings_.vercel_app_domain);
    const bool has_cli = co_await cli->is_available();
    if (has_cli) {
      VQ_INFO(kDeployTarget, "REST API unavailable, falling back to CLI backend");
      backend = std::move(cli);
    } else {
      VQ_WARN(kDeployTarget, "No backend available, defaulting to REST API");
      backend = std::make_unique<RestApiBackend>(workspace, settings_.vercel_api, poll_sleep_);
    }
  }
  VQ_INFO(kDeployTarget, "Using {} backend for deployment", backend->name());
  auto deploying = backend->deploy(folder, project, settings_.vercel_token, settings_.vercel_team);
  auto deployed = co_await std::move(deploying);
  // Only an outright back-end error becomes a tool error; a failed result goes on to
  // finish_deployment.
  if (!deployed) co_return std::unexpected(vq_core::tools::ToolError{deployed.error()});
  auto finishing = finish_deployment(call_id, workspace, project, std::move(*deployed), api, settings_);
  co_return co_await std::move(finishing);
}

std::expected<VercelInvocation, std::string> parse_vercel_command(std::string_view command) {
  // Surrounding white space is trimmed first, so a leading blank does not shift the first word.
  auto words = split_words(vq_infra::text::trim_white_space(command));
  if (!words) return std::unexpected(words.error());
  VercelInvocation call;
  auto pipe = std::find_if(words->begin(), words->end(), [](const Word& w) { return w.pipe; });
  auto program = words->begin();
  if (pipe != words->end()) {
    // A pipe is allowed only once, only after at least one word, and only when the first word is
    // "echo".
    if (std::find_if(pipe + 1, words->end(), [](const Word& w) { return w.pipe; }) != words->end() ||
        words->begin() == pipe || words->front().text != "echo")
      return std::unexpected(std::string("Only echo '...' | vercel ... may feed a vercel command"));
    std::string fed;
    // The echo words are joined with single spaces and given a newline. For echo 'x y' z | vercel
    // env add k production, stdin is "x y z\n" and the args are env, add, k, production.
    for (auto it = words->begin() + 1; it != pipe; ++it) fed += (fed.empty() ? "" : " ") + it->text;
    call.stdin_text = fed + "\n";
    program = pipe + 1;
  }
  // Also refuses an empty line and a pipe with nothing after it.
  if (program == words->end() || program->text != "vercel")
    return std::unexpected(std::string("The command must start with 'vercel'"));
  for (auto it = program + 1; it != words->end(); ++it) call.args.push_back(it->text);
  return call;
}

VercelCommandTool::VercelCommandTool(fs::path workspace, std::string user_id, DeploymentSettings settings)
    : workspace_(std::move(workspace)), user_id_(std::move(user_id)), settings_(std::move(settings)) {}

std::string VercelCommandTool::description() const {
  return "Execute Vercel CLI commands (except deployment). Automatically injects --token and --scope for "
         "authentication. For deployment, use deploy_to_vercel tool instead.";
}

Json VercelCommandTool::parameters() const {
  Json props = Json::object();
  props["command"] = {{"type", "string"}, {"description", command_description(settings_)}};
  props["timeout"] = {{"type", "integer"},
                      {"description", "Command timeout in seconds"},
                      {"default", 60},
                      {"minimum", 10},
                      {"maximum", 300}};
  return {{"type", "object"}, {"properties", props}, {"required", Json::array({"command"})}};
}

bool VercelCommandTool::validate(const Json& params) const { return !non_empty_text(params, "command").empty(); }

asio::awaitable<ToolOutcome> VercelCommandTool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  const std::string command = non_empty_text(params, "command");
  auto refuse = [&](const std::string& error, const std::string& display) {
    return ToolResult::make_error(call_id, error).with_display(display);
  };
  if (command.empty())
    co_return refuse("command parameter is required", "❌ Invalid parameters: command parameter is required");
  const std::string lowered = lower(command);
  // Checked on the whole lowercased line before parsing, so these words are refused even inside
  // echoed text or quotes.
  for (const char* keyword : {"deploy", "--prod"})
    if (lowered.find(keyword) != std::string::npos) {
      const std::string error = fmt::format(
          "Command contains blocked keyword '{}'. For deployment, please use deploy_to_vercel tool.", keyword);
      co_return refuse(error, "❌ " + error);
    }
  const std::string credentials =
      "Do not specify --token or --scope manually. Authentication parameters are automatically injected for "
      "security.";
  // Substring checks for the long forms, written in any case; the short forms are checked after
  // parsing.
  if (lowered.find("--token") != std::string::npos || lowered.find("--scope") != std::string::npos)
    co_return refuse(credentials, "❌ " + credentials);
  auto call = parse_vercel_command(command);
  if (!call) co_return refuse(call.error(), "❌ " + call.error());
  // Catches -t and -S clusters that the substring check above cannot see.
  if (std::any_of(call->args.begin(), call->args.end(), short_credential))
    co_return refuse(credentials, "❌ " + credentials);
  // Seconds from the "timeout" parameter, 60 when it is absent; the value is passed on as given.
  const std::uint64_t limit = vq_core::tools::u64_param(params, "timeout").value_or(60);

  VQ_INFO(kCommandTarget, "🚀 Executing Vercel command: {}", command);
  std::vector<std::string> argv{"vercel"};
  argv.insert(argv.end(), call->args.begin(), call->args.end());
  // The team scope always goes last, after the caller's arguments.
  argv.push_back("--scope=" + settings_.vercel_team);
  vq_infra::process::RunOptions options{.stdin_text = call->stdin_text, .timeout = std::chrono::seconds(limit)};
  options.env.set["VERCEL_TOKEN"] = settings_.vercel_token;
  auto running = vq_infra::process::run(std::move(argv), std::move(options));
  auto out = co_await std::move(running);
  if (!out) {
    VQ_ERROR(kCommandTarget, "❌ Vercel command failed: {}", out.error().message);
    co_return refuse("Command failed: " + out.error().message,
                     "❌ Vercel command failed: " + command + "\nError: " + out.error().message);
  }
  if (out->timed_out) {
    const std::string error = fmt::format("Command timed out after {}s", limit);
    VQ_ERROR(kCommandTarget, "❌ {}", error);
    co_return refuse(error, "❌ Vercel command timed out: " + command);
  }
  // The token never reaches the agent, whichever stream the program printed it to.
  auto redacted = [&](const vq_infra::process::CapturedOutput& captured) {
    return redact_token(vq_infra::text::utf8_lossy(captured.text()), settings_.vercel_token);
  };
  const std::string out_text = redacted(out->stdout_);
  const std::string err_text = redacted(out->stderr_);
  // stderr is preferred when it has text, because the program can print its results there; both
  // streams stay in the data.
  const std::string output = err_text.empty() ? out_text : err_text;
  const std::string shown = cut_display(output);
  // A status with no exit code reads as -1, which is treated as failure.
  const int code = out->status.code.value_or(-1);
  if (code != 0) co_return refuse("Command failed", "❌ Vercel command executed: " + command + "\n\nOutput:\n" + shown);
  Json data = Json::object();
  data["command"] = command;
  data["output"] = output;
  data["stdout"] = out_text;
  data["stderr"] = err_text;
  data["return_code"] = code;
  co_return ToolResult::make_success(call_id, std::move(data))
      .with_display("✅ Vercel command executed: " + command + "\n\nOutput:\n" + shown);
}

}  // namespace vq_tools::deployment
