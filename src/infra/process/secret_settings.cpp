#include "infra/process/secret_settings.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "infra/platform/procfs.h"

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

// What the C library, libcurl, OpenSSL, git and the shells read from the
// environment themselves: a configuration file may name them, but taking them
// away would change how the server and its children work.
constexpr std::array<std::string_view, 21> kSystemVariables = {
    "HOME",        "PATH",        "USER",          "LOGNAME",      "SHELL",       "PWD",         "TMPDIR",
    "LANG",        "LANGUAGE",    "TZ",            "TERM",         "http_proxy",  "https_proxy", "HTTP_PROXY",
    "HTTPS_PROXY", "all_proxy",   "ALL_PROXY",     "no_proxy",     "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR",
};
constexpr std::array<std::string_view, 2> kSystemPrefixes = {"LC_", "XDG_"};

bool is_system_variable(std::string_view name) {
  return std::ranges::find(kSystemVariables, name) != kSystemVariables.end() ||
         std::ranges::any_of(kSystemPrefixes, [&](std::string_view p) { return name.starts_with(p); });
}

struct Store {
  std::shared_mutex mutex;
  // Values are never replaced or erased: env_setting hands out their text.
  std::map<std::string, std::string, std::less<>> withheld;  // guarded by mutex
  std::set<std::string, std::less<>> configured;             // guarded by mutex
};

Store& store() {
  static Store instance;
  return instance;
}

// [env_start, env_end) of /proc/self/stat (its 50th and 51st fields): where
// the strings of the environment the process started with lie, which is what
// /proc/<pid>/environ reads.
std::optional<std::pair<char*, char*>> initial_environment_block() {
  const auto fields = platform::procfs::stat_fields(::getpid());
  constexpr std::size_t kEnvStart = 50 - 3;  // the fields listed start with the third, the state
  if (fields.size() <= kEnvStart + 1) return std::nullopt;
  std::uintptr_t bounds[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& text = fields[kEnvStart + i];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bounds[i]);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  if (bounds[0] == 0 || bounds[1] <= bounds[0]) return std::nullopt;
  return std::pair{reinterpret_cast<char*>(bounds[0]), reinterpret_cast<char*>(bounds[1])};
}

// Overwrites every "NAME=value" of `names` in the initial block with zero bytes.
void scrub_initial_environment(const std::vector<std::string>& names) {
  auto block = initial_environment_block();
  if (!block || names.empty()) return;
  for (char* at = block->first; at < block->second;) {
    const std::size_t length = ::strnlen(at, static_cast<std::size_t>(block->second - at));
    const std::string_view entry(at, length);
    const bool secret = std::ranges::any_of(names, [&](const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (secret) ::explicit_bzero(at, length);
    at += length + 1;
  }
}

}  // namespace

std::span<const std::string_view> secret_settings() { return kSecretSettings; }

bool is_secret_setting(std::string_view name) {
  if (std::ranges::find(kSecretSettings, name) != kSecretSettings.end()) return true;
  Store& s = store();
  std::shared_lock lock(s.mutex);
  return s.configured.contains(name);
}

const char* env_setting(const char* name) {
  {
    Store& s = store();
    std::shared_lock lock(s.mutex);
    if (auto it = s.withheld.find(std::string_view(name)); it != s.withheld.end()) return it->second.c_str();
  }
  return std::getenv(name);
}

const char* configured_setting(const char* name) {
  if (!is_system_variable(name)) {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    s.configured.emplace(name);
  }
  return env_setting(name);
}

std::vector<std::string> withhold_secret_settings() {
  Store& s = store();
  std::vector<std::string> names;
  std::vector<std::string> withheld;
  {
    std::unique_lock lock(s.mutex);
    names.assign(kSecretSettings.begin(), kSecretSettings.end());
    names.insert(names.end(), s.configured.begin(), s.configured.end());
    for (const std::string& name : names) {
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) continue;
      s.withheld.try_emplace(name, value);
      ::unsetenv(name.c_str());
      withheld.push_back(name);
    }
  }
  // No environ entry points at these strings any more.
  scrub_initial_environment(names);
  return withheld;
}

}  // namespace vq_infra::process
