#include "server/startup.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "core/conversation/token_counter.h"
#include "core/llm/cost_estimator.h"
#include "core/llm/request_logger/request_logger.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "server/services/git/startup.h"
#include "server/services/projects/template_runner.h"

namespace vq_server {

boost::asio::awaitable<void> init_startup_services() {
  // Each step is awaited before the next.
  // 1-3: git's core.quotepath, the global ignore file and core.excludesFile.
  co_await services::git::init_git_settings();

  // 4: tokenizer warm-up. Builds the process-wide encoder now, on a blocking worker, so the first
  // request does not pay for it.
  auto warm_up = [] { return vq_core::conversation::token_counter::warm_up(); };
  auto warmed = co_await vq_infra::blocking(std::move(warm_up));
  if (!warmed) {
    std::fprintf(stderr, "Failed to warm up tokenizer: %s\n", warmed.error().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  VQ_INFO("vq_server::server", "cl100k_base BPE tokenizer warmed up");

  // 5: the process-wide cost estimator, created on a blocking worker; then its
  // built-in prices and the background refresh of the price list.
  auto create_estimator = [] { return &vq_core::llm::cost_estimator::global(); };
  vq_core::llm::CostEstimator* estimator = co_await vq_infra::blocking(std::move(create_estimator));
  auto executor = co_await boost::asio::this_coro::executor;
  estimator->with_default_prices(executor);

  // 6: the model request log (SQLite or no-op); a failure leaves none installed.
  co_await vq_core::llm::request_logger::init(vq_core::config::domains::llm_request_logging::config(), *estimator);

  // 7: template projects start their service through the deployment tools.
  services::projects::register_deployment_template_runner();
}

}  // namespace vq_server
