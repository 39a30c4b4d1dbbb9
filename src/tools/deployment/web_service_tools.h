#pragma once
// The agent's tools for local web services: start_web_service publishes a
// project's dev server under its stable tunnel domain; get_all_domains_ports
// lists the tunnels of the local ngrok agents with their ports.
#include "core/tools/tool.h"
#include "tools/deployment/local_ngrok.h"
#include "tools/deployment/settings.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vq_tools::deployment {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class StartWebServiceLocalTool : public vq_core::tools::Tool {
 public:
  // `workspace`: the session's folder; a call may only start a project inside it.
  StartWebServiceLocalTool(std::filesystem::path workspace, std::string user_id, DeploymentSettings settings,
                           std::shared_ptr<TunnelClient> tunnels = default_tunnel_client());

  std::string name() const override { return "start_web_service"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
  std::string user_id_;
  DeploymentSettings settings_;
  std::shared_ptr<TunnelClient> tunnels_;
};

class GetAllDomainsPortsTool : public vq_core::tools::Tool {
 public:
  GetAllDomainsPortsTool(std::filesystem::path workspace, std::string user_id);

  std::string name() const override { return "get_all_domains_ports"; }
  std::string description() const override { return "Get all active ngrok tunnels with their ports and domains"; }
  Json parameters() const override;
  bool validate(const Json&) const override { return true; }
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
  std::string user_id_;
};

}  // namespace vq_tools::deployment
