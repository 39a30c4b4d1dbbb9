#include "server/startup.h"

#include <cstdio>
#include <cstdlib>

#include "core/conversation/token_counter.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "server/services/git/startup.h"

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
  // 5: cost estimator and its price loading (joins here with the usage log).
  // 6: model request log; until its SQLite store exists the no-op log serves.
}

}  // namespace vq_server
