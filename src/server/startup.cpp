#include "server/startup.h"

#include "infra/log/log.h"
#include "server/services/git/startup.h"

namespace vq_server {

boost::asio::awaitable<void> init_startup_services() {
  // Each step is awaited before the next: git settings and the global ignore
  // file, tokenizer warm-up, cost estimator, model request log.
  co_await services::git::init_git_settings();
}

}  // namespace vq_server
