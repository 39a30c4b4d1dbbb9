/*
 * Keeps the coding-agent profile files in a project's `.velquin/.agent` folder and downloads
 * missing ones from the object storage's public URL under a fixed key prefix. Every presence check
 * and write goes through the project's Beneath root from open_project_folder. fetch_agent_file
 * gets one file, and ensure_agent_files gets all missing files in parallel. The two download_*
 * endpoints turn these outcomes into an AgentFilesAnswer: a status with a JSON body, or a plain
 * text with no JSON through text_answer.
 */
#include "server/services/projects/agent_files.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "infra/fs/beneath.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/object_storage/object_storage.h"
#include "server/services/projects/project_folder.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vq_infra::json::Json;

namespace {

constexpr const char* kTarget = "vq_server::api::projects";
constexpr const char* kKeyPrefix = "velquin/prompts/coding_agent";

// The profile files live in the project's `.velquin/.agent`; every look and
// write goes beneath the project, so a link there that leads out of the
// project is neither counted as present nor written through.
const fs::path kAgentFolder = fs::path(".velquin") / ".agent";

// Empty when the project folder cannot be opened; callers treat that as not present or as a failed
// write.
std::optional<vq_infra::fs::Beneath> project_root(const fs::path& project) {
  auto root = open_project_folder(project);
  if (!root) return std::nullopt;
  return std::move(*root);
}

bool is_present(const fs::path& project, std::string_view name) {
  auto root = project_root(project);
  if (!root) return false;
  // Only a regular file counts: a folder or other entry with the profile's name is reported as
  // missing.
  auto st = root->stat(kAgentFolder / name);
  return st && S_ISREG(st->st_mode);
}

std::error_code make_agent_folder(const fs::path& project) {
  auto root = open_project_folder(project);
  if (!root) return root.error();
  return root->create_directories(kAgentFolder);
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The path key is the project path joined with the name, without resolving. It is left out when no
// path is passed, which is the case for every failure.
Json file_result(bool success, std::string message, std::string_view name, const fs::path* path, bool downloaded) {
  Json r = Json::object();
  r["success"] = success;
  r["message"] = std::move(message);
  r["filename"] = name;
  if (path) r["path"] = path->string();
  r["downloaded"] = downloaded;
  return r;
}

AgentFilesAnswer text_answer(unsigned status, std::string text) { return {status, nullptr, std::move(text)}; }

bool project_exists(const fs::path& project) { return open_project_folder(project).has_value(); }

// Relies on every entry coming from file_result, which always sets success and downloaded. E.g.
// one downloaded, one already there and one failed give success false, "2/3 successful",
// downloaded 1, already_existed 1, failed 1.
Json batch_answer(std::vector<Json> results) {
  std::size_t successful = 0, downloaded = 0, existed = 0;
  for (const Json& r : results) {
    if (r["success"].get<bool>()) {
      ++successful;
      if (r["downloaded"].get<bool>()) ++downloaded;
      else ++existed;
    }
  }
  Json answer = Json::object();
  answer["success"] = successful == results.size();
  answer["message"] = fmt::format("Batch download completed: {}/{} successful", successful, results.size());
  Json stats = Json::object();
  stats["total"] = results.size();
  stats["successful"] = successful;
  stats["downloaded"] = downloaded;
  stats["already_existed"] = existed;
  stats["failed"] = results.size() - successful;
  answer["statistics"] = std::move(stats);
  answer["results"] = std::move(results);
  return answer;
}

}  // namespace

fs::path agent_profile_folder(const fs::path& project) { return project / ".velquin" / ".agent"; }

// Answers true when the file is already present (without force) or was written. Answers false when
// the request failed or the status was outside 2xx, logged as a warning. Answers an error string
// when the client cannot be made, the body cannot be read, or the write fails.
asio::awaitable<std::expected<bool, std::string>> fetch_agent_file(std::string name, fs::path project, bool force) {
  const fs::path target = agent_profile_folder(project) / name;
  if (!force && is_present(project, name)) co_return true;
  // Storage settings are read from the environment on every call.
  const std::string url = vq_infra::object_storage::StorageSettings::from_env().public_object_url(
      fmt::format("{}/{}", kKeyPrefix, name));
  VQ_INFO(kTarget, "Downloading agent file: {} from {}", name, url);
  vq_infra::http_client::Options options;
  options.total_timeout = std::chrono::seconds(30);
  auto client = vq_infra::http_client::HttpClient::create(options);
  if (!client) co_return std::unexpected(client.error().message);
  vq_infra::http_client::Request request;
  request.method = "GET";
  request.url = url;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    VQ_WARN(kTarget, "Failed to download {}: {}", name, response.error().message);
    co_return false;
  }
  if (response->status() < 200 || response->status() > 299) {
    VQ_WARN(kTarget, "Failed to download {}: HTTP {} {}", name, response->status(),
            vq_infra::http_client::reason_phrase(response->status()));
    co_return false;
  }
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(body.error().message);
  auto root = project_root(project);
  // A result from replace_file that tests true counts as failure, and the error names the target
  // path.
  if (!root || root->replace_file(kAgentFolder / name, *body))
    co_return std::unexpected(fmt::format("Failed to write {}", target.string()));
  VQ_INFO(kTarget, "Downloaded agent file: {}", name);
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> ensure_agent_files(fs::path project) {
  // A folder that cannot be made is the only error this function returns.
  if (auto ec = make_agent_folder(project)) co_return std::unexpected(ec.message());
  std::vector<std::string> missing;
  for (auto name : kAgentProfileFiles)
    if (!is_present(project, name)) missing.emplace_back(name);
  // When nothing is missing, no request is made at all.
  if (missing.empty()) co_return std::expected<void, std::string>{};
  VQ_INFO(kTarget, "Downloading {} missing agent files...", missing.size());
  const auto start = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, fetch_agent_file("", project, false), asio::deferred));
  std::vector<Op> operations;
  for (const auto& name : missing) operations.push_back(asio::co_spawn(executor, fetch_agent_file(name, project, false), asio::deferred));
  // All fetches run together and every one is awaited. `errors` holds each fetch's exception and
  // `results` its expected value.
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(operations)).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::size_t arrived = 0;
  // Only fetches that ended without an exception and returned true are counted. Failures are only
  // logged, and the caller sees them by checking presence again.
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!errors[i] && results[i] && *results[i]) ++arrived;
  VQ_INFO(kTarget, "Downloaded {}/{} agent files in {}ms", arrived, missing.size(), millis_since(start));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<AgentFilesAnswer> download_agent_files(fs::path project, std::string project_id, bool force) {
  VQ_INFO(kTarget, "Batch download agent files: project={}, force={}", project_id, force);
  if (!project_exists(project)) co_return text_answer(404, fmt::format("Project not found: {}", project_id));
  const fs::path folder = agent_profile_folder(project);
  std::vector<bool> present_before;
  // Recorded before any download. Afterwards, a file present now but not before was downloaded
  // here, and one present before was skipped.
  for (auto name : kAgentProfileFiles) present_before.push_back(is_present(project, name));
  std::vector<Json> results;
  if (!force) {
    auto ensured = co_await ensure_agent_files(project);
    for (std::size_t i = 0; i < kAgentProfileFiles.size(); ++i) {
      const std::string_view name = kAgentProfileFiles[i];
      const fs::path path = folder / name;
      // A failed ensure, meaning the folder could not be made, marks every file as failed with the
      // same text.
      if (!ensured) {
        results.push_back(file_result(false, ensured.error(), name, nullptr, false));
      } else if (!is_present(project, name)) {
        results.push_back(file_result(false, fmt::format("Failed to download {}", name), name, nullptr, false));
      } else if (present_before[i]) {
        results.push_back(file_result(true, "File already exists, skipped", name, &path, false));
      } else {
        results.push_back(file_result(true, fmt::format("Successfully downloaded {}", name), name, &path, true));
      }
    }
    if (!ensured) VQ_WARN(kTarget, "Batch download error: {}", ensured.error());
  } else {
    // With force, the folder is made here, each file is fetched in turn rather than in parallel,
    // and existing files are downloaded again.
    if (auto ec = make_agent_folder(project))
      co_return text_answer(500, fmt::format("Failed to create agent directory: {}", ec.message()));
    for (auto name : kAgentProfileFiles) {
      const fs::path path = folder / name;
      auto fetched = co_await fetch_agent_file(std::string(name), project, true);
      if (!fetched)
        results.push_back(file_result(false, fmt::format("Error downloading {}: {}", name, fetched.error()), name, nullptr, false));
      else if (*fetched)
        results.push_back(file_result(true, fmt::format("Successfully downloaded {}", name), name, &path, true));
      else
        results.push_back(file_result(false, fmt::format("Failed to download {}", name), name, nullptr, false));
    }
  }
  // The status is 200 even when some files failed; failures show only in success and the
  // statistics.
  co_return AgentFilesAnswer{200, batch_answer(std::move(results)), {}};
}

asio::awaitable<AgentFilesAnswer> download_agent_file(fs::path project, std::string project_id, std::string filename,
                                                      bool force) {
  VQ_INFO(kTarget, "Download agent file: project={}, file={}, force={}", project_id, filename, force);
  bool known = false;
  // Only names in kAgentProfileFiles are accepted, and this is checked before the project is
  // looked at, so no other name is ever joined to the folder path.
  for (auto name : kAgentProfileFiles) known = known || name == filename;
  if (!known)
    co_return text_answer(400, fmt::format("Invalid filename: {}. Must be one of: {}", filename,
                                           fmt::join(kAgentProfileFiles, ", ")));
  if (!project_exists(project)) co_return text_answer(404, fmt::format("Project not found: {}", project_id));
  const fs::path folder = agent_profile_folder(project);
  if (auto ec = make_agent_folder(project))
    co_return text_answer(500, fmt::format("Failed to create agent directory: {}", ec.message()));
  const fs::path path = folder / filename;
  // Without force, an existing file answers 200 with downloaded false and no elapsed_ms.
  if (!force && is_present(project, filename))
    co_return AgentFilesAnswer{200, file_result(true, fmt::format("File {} already exists", filename), filename, &path, false), {}};
  // The timing covers only the fetch.
  const auto start = std::chrono::steady_clock::now();
  auto fetched = co_await fetch_agent_file(filename, project, force);
  if (!fetched) co_return text_answer(500, fmt::format("Failed to download {}: {}", filename, fetched.error()));
  // A false result (failed request or non-2xx) and an error string both answer 500, with different
  // wording.
  if (!*fetched) co_return text_answer(500, fmt::format("Failed to download {} from OSS", filename));
  Json answer = file_result(true, fmt::format("Successfully downloaded {}", filename), filename, &path, true);
  answer["elapsed_ms"] = millis_since(start);
  co_return AgentFilesAnswer{200, std::move(answer), {}};
}

}  // namespace vq_server::services::projects
