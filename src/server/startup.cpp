#include "server/startup.h"

#include <cstdio>
#include <cstdlib>

#include "core/conversation/token_counter.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "server/services/git/startup.h"

namespace vq_server {

boost::asio::awaitable<void> init_startup_services() {
  // Each step is awaited before the next: git settings and the global ignore
  // file, tokenizer warm-up, cost estimator, model request log.
  co_await services::git::init_git_settings();

  // Builds the process-wide encoder now, on a blocking worker, so the first
  // request does not pay for it.
  auto warm_up = [] { return vq_core::conversation::token_counter::warm_up(); };
  auto warmed = co_await vq_infra::blocking(std::move(warm_up));
  if (!warmed) {
    std::fprintf(stderr, "Failed to warm up tokenizer: %s\n", warmed.error().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  VQ_INFO("vq_server::server", "cl100k_base BPE tokenizer warmed up");
}

}  // namespace vq_server
