#pragma once
// The agent's Vercel tools: deploy_to_vercel publishes a project folder of
// the session as a public production deployment; vercel_command runs one
// vercel command (never a deployment) under the product's team without the
// agent ever seeing the access token.
#include "core/tools/tool.h"
#include "tools/deployment/settings.h"
#include "tools/deployment/vercel_backend.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vq_tools::deployment {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

// SipHash-1-3 with a zero key, over `bytes` and a closing 0xFF byte.
std::uint64_t siphash13_text(std::string_view bytes);
// "<last component>-<8 hex digits of the path's hash>", lower-cased, every
// character outside a-z, 0-9 and '-' made '-'.
std::string generate_project_name(const std::string& workspace);
// The fixed vercel.json written into every deployed project (231 bytes).
std::string vercel_json_text();

class VercelDeployTool : public vq_core::tools::Tool {
 public:
  VercelDeployTool(std::filesystem::path workspace, std::string user_id, DeploymentSettings settings,
                   PollSleep poll_sleep = {});

  std::string name() const override { return "deploy_to_vercel"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
  std::string user_id_;
  DeploymentSettings settings_;
  PollSleep poll_sleep_;
};

// One vercel command as argument words: an optional "echo '<text>' |" in
// front gives its standard input; the first word must be "vercel".
struct VercelInvocation {
  std::vector<std::string> args;  // after "vercel"
  std::optional<std::string> stdin_text;
};
std::expected<VercelInvocation, std::string> parse_vercel_command(std::string_view command);

class VercelCommandTool : public vq_core::tools::Tool {
 public:
  VercelCommandTool(std::filesystem::path workspace, std::string user_id, DeploymentSettings settings);

  std::string name() const override { return "vercel_command"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
  std::string user_id_;
  DeploymentSettings settings_;
};

}  // namespace vq_tools::deployment
