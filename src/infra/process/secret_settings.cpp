#include "infra/process/secret_settings.h"

#include <algorithm>
#include <array>

namespace vq_infra::process {
namespace {

// Each with the place that reads it.
constexpr std::array<std::string_view, 14> kSecretSettings = {
    "VERCEL_TOKEN",               // tools/deployment/settings
    "NGROK_AUTHTOKEN",            // tools/deployment/settings
    "LITELLM_PROXY_API_KEY",      // core/llm/registry, the models file
    "LLM_PROXY_API_KEY",          // server/api/llm_proxy
    "OBJECT_STORAGE_SECRET_KEY",  // infra/object_storage
    "COS_SECRET_KEY",             // infra/object_storage/cos_uploader, tools/media
    "VOLC_SECRET_ACCESS_KEY",     // tools/media
    "CONTEXT7_ACCESS_KEY",        // tools/web
    "BAIDU_QIANFAN_API_KEY",      // tools/web
    "TAVILY_API_KEY",             // tools/web
    "SHARE_JWT_SECRET",           // tools/share
    "REDIS_PASSWORD",             // infra/redis/settings
    "REDIS_URL",                  // the cancellation back end; its URL may hold the password
    "VQ_CONFIG_ENCRYPTION_KEY",   // core/config/encryption
};

}  // namespace

std::span<const std::string_view> secret_settings() { return kSecretSettings; }

bool is_secret_setting(std::string_view name) { return std::ranges::find(kSecretSettings, name) != kSecretSettings.end(); }

}  // namespace vq_infra::process
