/*
 * Builds the LLM registry at start-up. The default provider entry of llm_providers chooses the
 * road. Router settings go to router_road, which loads the default models configuration and
 * registers a RouterProvider under "router". Any other settings go to configuration_road, which
 * reads the YAML file named by LLM_CONFIG_PATH, or the default path. On success, the registry's
 * configured model prices are added to the global cost estimator.
 */
#include "core/llm/assembly.h"

#include "core/config/encryption.h"
#include "core/config/loader.h"
#include "core/llm/config/router_settings.h"
#include "core/llm/cost_estimator.h"
#include "core/llm/providers/router/router_provider.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <fstream>
#include <sstream>

namespace vq_core::llm {
namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";
using Built = std::expected<std::shared_ptr<LLMRegistry>, std::string>;

// router_config is taken by value so the coroutine frame owns it while the coroutine is suspended.
boost::asio::awaitable<Built> router_road(config::RouterConfig router_config) {
  auto models = vq_core::config::encryption::load_default_models_config();
  if (!models) co_return std::unexpected(models.error().message);
  VQ_INFO(kTarget, "Loaded {} providers from {}", models->config.providers.size(), models->source.display());
  auto router = co_await providers::router::RouterProvider::from_llm_config(std::move(router_config), models->config);
  if (!router) co_return std::unexpected(router.error().message);
  auto registry = LLMRegistry::empty(models->config);
  registry->register_provider("router", std::move(*router));
  VQ_INFO(kTarget, "LLM registry built: {} providers, {} model_max_tokens entries", registry->providers().size(),
          registry->model_max_tokens().size());
  co_return registry;
}

// Errors from reading or parsing name the file path. A failure of LLMRegistry::build is passed on
// with only its own message.
Built configuration_road() {
  const char* named = vq_infra::process::env_setting("LLM_CONFIG_PATH");
  std::string path = named ? named : config::kDefaultModelsPath;
  auto failed = [&](const std::string& error) {
    return std::unexpected("Failed to load LLM config from " + path + ": " + error);
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) return failed("Failed to read LLM config file");
  std::ostringstream text;
  // The whole file is read into memory before the YAML is parsed.
  text << file.rdbuf();
  auto llm_config = config::LLMConfig::from_yaml(text.str());
  if (!llm_config) return failed(llm_config.error().message);
  auto registry = LLMRegistry::build(*llm_config);
  if (!registry) return std::unexpected(registry.error().message);
  VQ_INFO(kTarget, "LLM registry built: {} providers", (*registry)->providers().size());
  return std::move(*registry);
}

// The prices written in the model configuration join the estimator's table.
Built with_config_prices(Built built) {
  // A failed build is passed on untouched, and no prices are registered.
  if (built) {
    cost_estimator::global().register_config_pricing(
        providers::router::RouterProvider::collect_models((*built)->config()));
  }
  return built;
}

}  // namespace

boost::asio::awaitable<Built> build_llm_registry(std::optional<vq_core::config::Value> llm_providers) {
  std::map<std::string, config::ProviderConfig> entries;
  if (llm_providers) {
    auto read = config::read_provider_settings(*llm_providers);
    if (!read) co_return std::unexpected(read.error());
    entries = std::move(*read);
  }
  auto chosen = config::default_provider(entries);
  if (!chosen) co_return std::unexpected("No default LLM provider configured");
  // at throws std::out_of_range if the chosen name is not a key of entries.
  const auto& settings = entries.at(*chosen).settings;
  // Only router settings take the router road; every other provider kind uses the configuration
  // file.
  if (const auto* router = std::get_if<config::RouterProviderSettings>(&settings)) {
    co_return with_config_prices(co_await router_road(router->system.router_config));
  }
  co_return with_config_prices(configuration_road());
}

// Reads the llm_providers section from the process-wide server configuration; it is absent when
// missing.
boost::asio::awaitable<Built> build_llm_registry() {
  auto section = vq_core::config::get_value("llm_providers");
  co_return co_await build_llm_registry(std::move(section));
}

}  // namespace vq_core::llm
