/*
 * Builds DeploymentSettings from environment settings. A variable that is set and non-empty
 * replaces its default, and any other variable keeps it. The API URL then has its trailing slashes
 * removed.
 */
#include "tools/deployment/settings.h"

#include "infra/process/secret_settings.h"
#include "tools/utils/paths.h"

#include <cstdlib>

namespace vq_tools::deployment {
namespace {

void take(const char* name, std::string& into) {
  // An empty value counts as unset, so the field keeps its default.
  if (const char* value = vq_infra::process::env_setting(name); value && *value) into = value;
}

}  // namespace

DeploymentSettings DeploymentSettings::from_env() {
  DeploymentSettings s;
  take("VERCEL_TOKEN", s.vercel_token);
  take("VERCEL_TEAM", s.vercel_team);
  take("VERCEL_API_URL", s.vercel_api);
  take("VERCEL_APP_DOMAIN", s.vercel_app_domain);
  take("NGROK_AUTHTOKEN", s.ngrok_authtoken);
  take("NGROK_TUNNEL_DOMAIN", s.tunnel_domain);
  // Runs after every take, so a default URL and one from the environment are both normalized.
  s.vercel_api = utils::without_trailing_slashes(s.vercel_api);
  return s;
}

}  // namespace vq_tools::deployment
