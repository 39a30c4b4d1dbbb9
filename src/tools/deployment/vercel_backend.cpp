/*
 * Publishes a project folder to Vercel in one of two ways, and provides the helpers both ways use.
 * The REST path walks the folder into (relative path, bytes) pairs, base64-encodes them into one
 * create request, writes the answer to the project's log, and then polls the deployment by id
 * until it reaches READY, fails or runs out of attempts. The CLI path runs the vercel program with
 * the token in its environment and sends its output to a private temporary file. Only the redacted
 * copy of that output is written to the project log and searched for URLs. Each back end returns a
 * DeploymentResult whose metadata records the back end used and the log path.
 */
#include "tools/deployment/vercel_backend.h"

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/process/child.h"
#include "infra/process/run.h"
#include "infra/text/base64.h"
#include "infra/text/utf8.h"
#include "tools/deployment/kept.h"
#include "tools/deployment/workspace_files.h"

namespace vq_tools::deployment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = vq_infra::process;
namespace http = vq_infra::http_client;
using vq_infra::json::Json;
constexpr const char* kTarget = "vq_tools::deployment::vercel_backend";
// Each entry is compared with every path component as a whole name, so "dist" excludes "a/dist/x"
// but not "distro/x".
constexpr const char* kExcluded[] = {"node_modules", ".git", ".vercel", ".next", "dist", "build", ".deployment_logs"};
// 120 attempts with 5 seconds before each one give at most 600 seconds, which is the "10 minutes"
// named in the timeout message.
constexpr int kPollAttempts = 120;
constexpr int kPollSeconds = 5;
// Same ten-minute ceiling for the vercel program; once it passes, the child's whole process tree
// is killed.
constexpr auto kCliLimit = std::chrono::seconds(600);

// True when any component of the relative path is in kExcluded, or when the last component starts
// with ".env", so ".env.local" is excluded in any folder.
bool excluded(const fs::path& rel) {
  for (const auto& part : rel) {
    const std::string name = part.string();
    for (const char* ex : kExcluded)
      if (name == ex) return true;
  }
  const std::string file = rel.filename().string();
  return file.starts_with(".env");
}

// server-owned: a private temporary file this server made.
std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  // Opens in binary mode so the bytes come back unchanged for redaction.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() separates a real read failure from the normal eof that ends the iterator copy.
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return bytes;
}

// Falls back both when the key is absent and when its value is not a string, so a numeric
// "readyState" reads as the fallback.
std::string text_or(const Json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Json value_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() ? *it : Json(nullptr);
}

std::string as_url(const std::string& text) {
  return text.starts_with("http://") || text.starts_with("https://") ? text : "https://" + text;
}


// A file of the server's own, in the temporary folder, made with O_EXCL and
// removed with the object: its plain path is safe, nobody else names it.
class PrivateTempFile {
 public:
  // mkostemp replaces the trailing XXXXXX of `pattern` in place, so after a successful call the
  // string holds the real path that was created.
  static std::expected<PrivateTempFile, std::string> create() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vq-vercel-XXXXXX").string();
    // When the system temporary folder cannot be found, /tmp is used instead.
    if (ec) pattern = "/tmp/vq-vercel-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
    ::close(fd);
    return PrivateTempFile(pattern);
  }
  // The moved-from object is left with an empty path, so only one destructor unlinks the file.
  // Move assignment is deleted, so a path is never overwritten without being removed.
  PrivateTempFile(PrivateTempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  ~PrivateTempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTempFile(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// How a wait for READY ended.
struct WaitOutcome {
  std::optional<std::string> final_state;  // "READY"
  std::string failure;                     // when there is no final state
  std::string last_state;                  // the last state a status answer named
};

// Default PollSleep when the constructor is given none.
asio::awaitable<void> timer_sleep(std::chrono::seconds s) { co_await pause(s); }

// Returns when the state is READY (final_state set), when the state is ERROR or CANCELED, when a
// transport, read or JSON error occurs (failure set), or after kPollAttempts attempts. last_state
// always holds the most recent state a 2xx answer named, even if it was empty.
asio::awaitable<WaitOutcome> wait_for_deployment_ready(const std::string& api, const std::string& id,
                                                       const std::string& token, const std::string& team,
                                                       const PollSleep& sleep) {
  WaitOutcome outcome;
  auto client = http::HttpClient::create({.total_timeout = std::chrono::seconds(30)});
  if (!client) {
    outcome.failure = client.error().message;
    co_return outcome;
  }
  const std::string url = api + "/v13/deployments/" + id + "?teamId=" + team;
  for (int attempt = 1; attempt <= kPollAttempts; ++attempt) {
    // The sleep comes before each request, including the first, so the deployment gets 5 seconds
    // before it is first polled.
    co_await sleep(std::chrono::seconds(kPollSeconds));
    auto sending = (*client)->send({"GET", url, {{"Authorization", "Bearer " + token}}, {}});
    auto response = co_await std::move(sending);
    if (!response) {
      outcome.failure = response.error().message;
      co_return outcome;
    }
    auto body = co_await response->read_all();
    if (!body) {
      outcome.failure = body.error().message;
      co_return outcome;
    }
    // A non-2xx status is logged and counts as a spent attempt, but polling goes on. Only
    // transport, read and parse errors end the wait at once.
    if (response->status() < 200 || response->status() > 299) {
      VQ_WARN(kTarget, "Failed to get deployment status (attempt {}): HTTP {}", attempt, status_line(response->status()));
      continue;
    }
    auto status = vq_infra::json::parse(*body);
    if (!status) {
      outcome.failure = status.error().message;
      co_return outcome;
    }
    // A missing or non-string readyState yields "", which matches no known state and goes to the
    // unknown-state warning.
    const std::string state = text_or(*status, "readyState", "");
    outcome.last_state = state;
    if (state == "READY") {
      VQ_INFO(kTarget, "Deployment ready after {} attempts ({} seconds)", attempt, attempt * kPollSeconds);
      outcome.final_state = state;
      co_return outcome;
    }
    if (state == "ERROR" || state == "CANCELED") {
      std::string text = "Deployment failed with state: " + state;
      if (auto m = text_or(*status, "errorMessage", ""); !m.empty()) text += "\nError: " + m;
      if (auto c = text_or(*status, "errorCode", ""); !c.empty()) text += "\nError Code: " + c;
      // The nested build error is looked up only when a "build" key exists. text_or also returns
      // "" when that value is not an object.
      if (status->contains("build"))
        if (auto b = text_or((*status)["build"], "error", ""); !b.empty()) text += "\nBuild Error: " + b;
      if (status->contains("inspectorUrl") && (*status)["inspectorUrl"].is_string())
        text += "\nInspector URL: " + (*status)["inspectorUrl"].get<std::string>();
      VQ_ERROR(kTarget, "{}", text);
      // The logged text leaves out the full status body; only the returned failure carries it,
      // pretty-printed.
      outcome.failure = text + "\n\nDeployment Response:\n" + vq_infra::json::to_string_pretty(*status);
      co_return outcome;
    }
    if (state == "BUILDING" || state == "INITIALIZING" || state == "QUEUED") {
      // Every sixth attempt means one progress line per 30 seconds of waiting.
      if (attempt % 6 == 0)
        VQ_INFO(kTarget, "Still waiting for deployment (state: {}, elapsed: {}s)", state, attempt * kPollSeconds);
      continue;
    }
    // An unknown state, including "", does not end the wait; the loop simply goes on to the next
    // attempt.
    VQ_WARN(kTarget, "Unknown deployment state: {}", state);
  }
  outcome.failure = "Deployment did not reach READY state within 10 minutes";
  co_return outcome;
}

}  // namespace

fs::path deployment_log_path(const fs::path& project_dir) {
  return project_dir / ".deployment_logs" / "vercel_deploy.log";
}

std::string status_line(long status) {
  const auto reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::vector<std::pair<std::string, std::string>> collect_project_files(const fs::path& project_dir) {
  VQ_INFO(kTarget, "Scanning project files in {}", project_dir.string());
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  // Real path of the project root, used only to check where symlinked files lead. Any error from
  // absolute is ignored here.
  const fs::path root = vq_infra::fs::resolve_real(fs::absolute(project_dir, ec));
  // All reads go through this handle, which is opened on the project root. If opening fails, every
  // file is skipped with that error.
  const auto beneath = vq_infra::fs::Beneath::open_root(project_dir);
  fs::recursive_directory_iterator it(project_dir, fs::directory_options::skip_permission_denied, ec), end;
  // An error while iterating ends the walk and keeps the files collected so far. Folders that
  // cannot be read because of permissions are skipped, not treated as errors.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(project_dir);
    // Invalid UTF-8 in a name is made lossy, so the uploaded path can differ from the one on disk.
    const std::string rel_text = vq_infra::text::utf8_lossy(rel.native());
    std::error_code kind_ec;
    const bool link = it->is_symlink(kind_ec);
    if (it->is_directory(kind_ec)) {
      // Leaves out the whole folder; a link to a folder is never entered.
      if (link || excluded(rel) || rel_text.starts_with(".")) it.disable_recursion_pending();
      continue;
    }
    // A dot check on the whole relative text excludes top-level dot files such as ".npmrc". A
    // nested dot file such as "src/.keep" stays unless kExcluded names it.
    if (!it->is_regular_file(kind_ec) || excluded(rel) || rel_text.starts_with(".")) continue;
    // A symlinked file is kept only if its fully resolved target lies inside the real project
    // root.
    if (link && !vq_infra::fs::is_within(root, vq_infra::fs::resolve_real(fs::absolute(it->path())))) continue;
    // Read beneath the project, so a link swapped in after the check above
    // still cannot upload a file from outside.
    auto bytes = beneath ? beneath->read_file(rel) : vq_infra::fs::FsResult<std::string>(std::unexpected(beneath.error()));
    if (!bytes) {
      VQ_WARN(kTarget, "Failed to read file {}: {}", it->path().string(), bytes.error().message());
      continue;
    }
    files.emplace_back(rel_text, std::move(*bytes));
  }
  VQ_INFO(kTarget, "Collected {} files", files.size());
  return files;
}

std::optional<std::string> deployment_url(const Json& answer) {
  const Json* aliases = nullptr;
  // "automaticAliases" is used only when "alias" is entirely absent. An "alias" that is present
  // but not an array leaves no alias candidates, and the function falls through to "url".
  if (answer.contains("alias")) aliases = &answer["alias"];
  else if (answer.contains("automaticAliases")) aliases = &answer["automaticAliases"];
  if (aliases && aliases->is_array()) {
    std::optional<std::string> first;
    for (const auto& a : *aliases) {
      if (!a.is_string()) continue;
      const std::string url = as_url(a.get<std::string>());
      if (url.find("-prod.") != std::string::npos) return url;
      if (!first) first = url;
    }
    if (first) return first;
  }
  if (answer.contains("url") && answer["url"].is_string()) return as_url(answer["url"].get<std::string>());
  return std::nullopt;
}

// The log path is derived from the constructor's folder. deploy() collects files from its own
// project_dir argument but writes the log under project_dir_.
RestApiBackend::RestApiBackend(const fs::path& project_dir, std::string api_base, PollSleep sleep)
    : project_dir_(project_dir), log_path_(deployment_log_path(project_dir)), api_base_(std::move(api_base)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = timer_sleep;
}

asio::awaitable<std::expected<DeploymentResult, std::string>> RestApiBackend::deploy(fs::path project_dir,
                                                                                     std::string project_name,
                                                                                     std::string token,
                                                                                     std::string team) {
  VQ_INFO(kTarget, "Using REST API backend for deployment");
  auto files = collect_project_files(project_dir);
  DeploymentResult result;
  result.metadata["backend"] = "rest_api";
  // An empty upload is reported as a failed result, not as an outright error, so the caller still
  // gets the metadata.
  if (files.empty()) {
    result.error = "No files found in project directory";
    co_return result;
  }
  // The log folder must exist before any write_workspace_file call on log_path_. Failing to create
  // it is the only folder error returned outright.
  if (auto made = make_workspace_folder(project_dir_, log_path_.parent_path()); !made) co_return std::unexpected(made.error());
  std::string log = "=== Vercel REST API Deployment ===\n";
  log += fmt::format("Project: {}\nTeam: {}\nFiles: {} items\n\n", project_name, team, files.size());
  auto client = http::HttpClient::create({.total_timeout = std::chrono::seconds(600)});
  if (!client) co_return std::unexpected(client.error().message);

  Json entries = Json::array();
  for (auto& [rel, bytes] : files) {
    entries.push_back({{"file", rel}, {"data", vq_infra::text::base64_encode(bytes)}, {"encoding", "base64"}});
    // Each file's raw bytes are released as soon as they are encoded, so a file is not held both
    // raw and in base64.
    std::string().swap(bytes);
  }
  Json settings = Json::object();
  settings["installCommand"] = "npm install --legacy-peer-deps";
  for (const char* key : {"buildCommand", "devCommand", "outputDirectory", "rootDirectory", "framework"})
    settings[key] = nullptr;
  Json body = Json::object();
  body["name"] = project_name;
  body["project"] = project_name;
  body["files"] = std::move(entries);
  body["projectSettings"] = std::move(settings);
  body["target"] = "production";

  VQ_INFO(kTarget, "Creating deployment with {} files", files.size());
  log += fmt::format("Creating deployment with {} files\n", files.size());
  VQ_INFO(kTarget, "Sending deployment request to Vercel API");
  log += "Sending deployment request to Vercel API\n\n";
  http::Request create{"POST", api_base_ + "/v13/deployments?teamId=" + team + "&skipAutoDetectionConfirmation=1",
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                       vq_infra::json::to_string(body)};
  // The serialized request already holds the body, so the JSON tree is dropped before the long
  // upload.
  body = Json();
  auto sending = (*client)->send(std::move(create));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected("Failed to send deployment request: " + response.error().message);
  auto answer_text = co_await response->read_all();
  if (!answer_text) co_return std::unexpected("Failed to read response: " + answer_text.error().message);
  const long status = response->status();
  log += "Response Status: " + status_line(status) + "\nResponse Body:\n" + *answer_text + "\n\n";
  // The log is written right after the create answer, before any status is checked, so failed
  // requests are logged too. A write failure only produces a warning.
  if (auto written = write_workspace_file(project_dir_, log_path_, log); !written)
    VQ_WARN(kTarget, "Failed to write deployment log: {}", written.error());

  const std::string log_text = log_path_.string();
  // A non-2xx create answer becomes a failed result carrying the status code, the raw body and the
  // log path, not an outright error.
  if (status < 200 || status > 299) {
    VQ_ERROR(kTarget, "Deployment failed: HTTP {}", status_line(status));
    VQ_ERROR(kTarget, "\nResponse: {}", *answer_text);
    result.error = "API request failed: " + status_line(status) + " - " + *answer_text;
    result.metadata["status"] = status;
    result.metadata["response"] = *answer_text;
    result.metadata["log_path"] = log_text;
    co_return result;
  }
  auto answer = vq_infra::json::parse(*answer_text);
  if (!answer) co_return std::unexpected("Failed to parse deployment response: " + answer.error().message);
  result.url = deployment_url(*answer);
  if (result.url) VQ_INFO(kTarget, "Deployment created: {}", *result.url);
  const std::string id = text_or(*answer, "id", "");
  // Used as the reported state when there is no id to poll, or when polling never read a state.
  std::string ready_state = text_or(*answer, "readyState", "UNKNOWN");

  // With no id in the answer there is nothing to poll, and the deployment is reported as
  // successful using the create answer's readyState.
  if (!id.empty()) {
    VQ_INFO(kTarget, "Waiting for deployment to be ready: {}", id);
    auto waited = co_await wait_for_deployment_ready(api_base_, id, token, team, sleep_);
    if (waited.final_state) {
      VQ_INFO(kTarget, "Deployment ready: status={}", *waited.final_state);
      log += "\nDeployment final status: " + *waited.final_state + "\n";
      ready_state = *waited.final_state;
    } else {
      // A deployment not known to be READY is not reported as made: the
      // agent would hand the user a URL that does not serve.
      const std::string error = "Failed to wait for deployment ready: " + waited.failure;
      VQ_ERROR(kTarget, "{}", error);
      log += "\nDeployment failed: " + error + "\n";
      (void)write_workspace_file(project_dir_, log_path_, log);
      const bool failed_state = waited.last_state == "ERROR" || waited.last_state == "CANCELED";
      result.error = error;
      result.metadata["deployment_id"] = id;
      // ERROR or CANCELED is reported as "ERROR". Otherwise the last polled state is used, or the
      // create answer's state when no poll read one. For example, a timeout after "BUILDING"
      // reports "BUILDING".
      result.metadata["ready_state"] = failed_state ? std::string("ERROR") : (waited.last_state.empty() ? ready_state : waited.last_state);
      result.metadata["log_path"] = log_text;
      result.metadata["error_details"] = error;
      co_return result;
    }
    if (auto written = write_workspace_file(project_dir_, log_path_, log); !written)
      VQ_WARN(kTarget, "Failed to update deployment log: {}", written.error());
  }
  // Reached only when the wait saw READY or when no id was returned.
  result.success = true;
  result.metadata["deployment_id"] = id;
  result.metadata["status"] = value_or_null(*answer, "status");
  result.metadata["ready_state"] = ready_state;
  result.metadata["created_at"] = value_or_null(*answer, "createdAt");
  result.metadata["log_path"] = log_text;
  co_return result;
}

std::string redact_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  constexpr std::string_view kRedacted = "[REDACTED_TOKEN]";
  // The search resumes after the inserted placeholder, so a token that occurs inside
  // "[REDACTED_TOKEN]" is not matched again. For example, token "abc" turns "xabcyabc" into
  // "x[REDACTED_TOKEN]y[REDACTED_TOKEN]".
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + kRedacted.size()))
    text.replace(pos, token.size(), kRedacted);
  return text;
}

std::vector<std::string> deployment_urls_in(const std::string& text, const std::string& app_domain) {
  std::vector<std::string> urls;
  const std::string scheme = "https://";
  for (auto pos = text.find(scheme); pos != std::string::npos; pos = text.find(scheme, pos + 1)) {
    std::size_t end = pos + scheme.size();
    while (end < text.size() && (is_word(text[end]) || text[end] == '-')) ++end;
    if (end == pos + scheme.size()) continue;
    if (text.compare(end, 1 + app_domain.size(), "." + app_domain) != 0) continue;
    urls.push_back(text.substr(pos, end + 1 + app_domain.size() - pos));
  }
  return urls;
}

CliBackend::CliBackend(const fs::path& project_dir, std::string app_domain)
    : project_dir_(project_dir), log_path_(deployment_log_path(project_dir)), app_domain_(std::move(app_domain)) {}

asio::awaitable<bool> CliBackend::is_available() {
  std::vector<std::string> argv{"vercel", "--version"};
  auto running = process::run(std::move(argv), {.timeout = std::chrono::seconds(30)});
  auto out = co_await std::move(running);
  // Available only when "vercel --version" starts, finishes within 30 seconds and exits with
  // success.
  co_return out && !out->timed_out && out->status.success();
}

asio::awaitable<std::expected<DeploymentResult, std::string>> CliBackend::deploy(fs::path project_dir,
                                                                                 std::string project_name,
                                                                                 std::string token,
                                                                                 std::string team) {
  VQ_INFO(kTarget, "Using CLI backend for deployment");
  if (auto made = make_workspace_folder(project_dir_, log_path_.parent_path()); !made) co_return std::unexpected(made.error());
  const std::string log_text = log_path_.string();
  DeploymentResult result;
  result.metadata["backend"] = "cli";
  result.metadata["log_path"] = log_text;
  // Logs the text, stores it as the error and returns a copy of the current result, which keeps
  // the "backend" and "log_path" metadata.
  auto fail = [&](std::string text) {
    VQ_ERROR(kTarget, "❌ {}", text);
    result.error = std::move(text);
    return result;
  };
  VQ_INFO(kTarget, "Deploying via CLI: project={}, log={}", project_name, log_text);
  // The project log is emptied first, so an earlier run's text does not survive a failure that
  // happens before publish_log.
  if (auto emptied = write_workspace_file(project_dir_, log_path_, ""); !emptied)
    co_return fail(fmt::format("CLI command failed: {}. Check log: {}", emptied.error(), log_text));
  // The program prints the token it was given; its raw output goes to a
  // private file of the server and only the redacted text into the project.
  auto raw = PrivateTempFile::create();
  if (!raw) co_return fail(fmt::format("CLI command failed: {}. Check log: {}", raw.error(), log_text));
  // Reads the raw output, redacts the token and writes the result over the project log. It returns
  // the redacted text, or nullopt when the raw file cannot be read; in that case the project log
  // is left as it was.
  auto publish_log = [&]() -> std::optional<std::string> {
    std::string error;
    auto printed = read_file(raw->path(), error);
    if (!printed) return std::nullopt;
    std::string redacted = redact_token(std::move(*printed), token);
    if (auto written = write_workspace_file(project_dir_, log_path_, redacted); !written)
      VQ_WARN(kTarget, "Failed to write deployment log: {}", written.error());
    return redacted;
  };
  // Every value is one argument and the token travels in the environment, so
  // neither a project name nor a team can add options or commands.
  process::SpawnOptions options{
      .argv = {"vercel", "--yes", "--scope=" + team, "--name=" + project_name, "--prod"}, .cwd = project_dir};
  options.env.set["VERCEL_TOKEN"] = token;
  // Both streams go into one file, so the URLs are searched in stdout and stderr together.
  options.stdout_ = process::Stdio::file(raw->path());
  options.stderr_ = process::Stdio::file(raw->path());
  auto child = process::Child::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!child) co_return fail(fmt::format("CLI command failed: {}. Check log: {}", child.error().message, log_text));
  // An empty result means the limit passed before the child exited.
  auto status = co_await wait_at_most(*child, kCliLimit);
  if (!status) {
    child->kill_tree(SIGKILL);
    // Whatever the program printed before it was killed is still published, in redacted form.
    publish_log();
    co_return fail(fmt::format("CLI deployment timeout (10 minutes). Check log: {}", log_text));
  }
  // The log is published before the exit status is checked, so a failed deployment also leaves its
  // redacted output in the project.
  auto printed = publish_log();
  if (!status->success()) co_return fail(fmt::format("CLI deployment failed. Check log: {}", log_text));
  // A successful exit whose output cannot be read is an outright error, not a failed result.
  if (!printed) co_return std::unexpected(fmt::format("cannot read the output of vercel for {}", log_text));
  const auto urls = deployment_urls_in(*printed, app_domain_);
  if (urls.empty()) {
    VQ_WARN(kTarget, "Deployment succeeded but could not extract URL");
  } else {
    // The last matching URL printed is taken as the deployment's URL.
    result.url = urls.back();
    VQ_INFO(kTarget, "CLI deployment successful: {}", *result.url);
  }
  result.success = true;
  // All matches go into the metadata, in the order they were printed; the list is empty when none
  // were found.
  result.metadata["all_urls"] = urls;
  co_return result;
}

}  // namespace vq_tools::deployment
