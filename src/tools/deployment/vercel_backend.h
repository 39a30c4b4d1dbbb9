#pragma once
// Publishing one project folder to Vercel as a production deployment, behind
// one interface with two back ends: RestApiBackend uploads the files itself
// through the REST API and polls until the deployment is ready; CliBackend
// runs the vercel program. Both write a log of the attempt to
// .deployment_logs/vercel_deploy.log in the project.
#include "infra/json/json.h"
#include "tools/deployment/settings.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq_tools::deployment {

struct DeploymentResult {
  std::optional<std::string> url;
  std::optional<std::string> error;
  vq_infra::json::Json metadata = vq_infra::json::Json::object();
  bool success = false;
};

class VercelBackend {
 public:
  virtual ~VercelBackend() = default;
  virtual std::string name() const = 0;
  // Fails outright only for faults that leave no result to report.
  virtual boost::asio::awaitable<std::expected<DeploymentResult, std::string>> deploy(
      std::filesystem::path project_dir, std::string project_name, std::string token, std::string team) = 0;
  virtual boost::asio::awaitable<bool> is_available() = 0;
};

// project_dir/.deployment_logs/vercel_deploy.log
std::filesystem::path deployment_log_path(const std::filesystem::path& project_dir);

// The files the REST back end uploads: (path relative to the project, bytes),
// in walk order. Leaves out folders named like build output or tooling
// (node_modules, .git, .vercel, .next, dist, build, .deployment_logs) as
// whole path components, dot entries at the top, ".env*" files anywhere, and
// links that lead outside the project.
std::vector<std::pair<std::string, std::string>> collect_project_files(const std::filesystem::path& project_dir);

// The URL a create answer gives: a "-prod." alias, else the first alias
// ("alias", or "automaticAliases" when there is no "alias"), else "url".
std::optional<std::string> deployment_url(const vq_infra::json::Json& answer);

// "200 OK", or "<code> <unknown status code>".
std::string status_line(long status);

// Waits between status polls; tests pass one that returns at once.
using PollSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

class RestApiBackend final : public VercelBackend {
 public:
  RestApiBackend(const std::filesystem::path& project_dir, std::string api_base, PollSleep sleep = {});
  std::string name() const override { return "RestAPI"; }
  boost::asio::awaitable<std::expected<DeploymentResult, std::string>> deploy(std::filesystem::path project_dir,
                                                                              std::string project_name,
                                                                              std::string token,
                                                                              std::string team) override;
  boost::asio::awaitable<bool> is_available() override { co_return true; }

 private:
  std::filesystem::path project_dir_;
  std::filesystem::path log_path_;
  std::string api_base_;
  PollSleep sleep_;
};

class CliBackend final : public VercelBackend {
 public:
  CliBackend(const std::filesystem::path& project_dir, std::string app_domain);
  std::string name() const override { return "CLI"; }
  boost::asio::awaitable<std::expected<DeploymentResult, std::string>> deploy(std::filesystem::path project_dir,
                                                                              std::string project_name,
                                                                              std::string token,
                                                                              std::string team) override;
  boost::asio::awaitable<bool> is_available() override;

 private:
  std::filesystem::path project_dir_;
  std::filesystem::path log_path_;
  std::string app_domain_;
};

// `text` with every occurrence of `token` replaced by "[REDACTED_TOKEN]":
// whatever the vercel program printed reaches the agent, the user and the
// project's files only this way.
std::string redact_token(std::string text, std::string_view token);

// Every "https://<word chars or '-'>.<app_domain>" in `text`, in order.
std::vector<std::string> deployment_urls_in(const std::string& text, const std::string& app_domain);

}  // namespace vq_tools::deployment
