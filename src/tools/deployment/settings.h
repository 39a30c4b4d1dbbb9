#pragma once
// The deployment tools' outside accounts and domains. None of them is built
// into the program: each comes from the server's environment, read when the
// tools are made, so an operator can rotate a token without a new build.
#include <string>

namespace vq_tools::deployment {

struct DeploymentSettings {
  std::string vercel_token;                        // VERCEL_TOKEN
  std::string vercel_team = "tovrin1";             // VERCEL_TEAM
  std::string vercel_api = "https://api.vercel.com";  // VERCEL_API_URL, no trailing slash
  std::string vercel_app_domain = "vercel.app";    // VERCEL_APP_DOMAIN: where deployments are served
  std::string ngrok_authtoken;                     // NGROK_AUTHTOKEN
  std::string tunnel_domain = "ngrok.app";         // NGROK_TUNNEL_DOMAIN: ends every stable domain

  static DeploymentSettings from_env();
};

}  // namespace vq_tools::deployment
