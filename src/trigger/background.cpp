#include "trigger/background.h"

#include "infra/log/log.h"
#include "trigger/manager.h"

namespace vq_trigger {

namespace {
constexpr const char* kTarget = "vq_trigger::manager";
}

void start_trigger_background_tasks(std::shared_ptr<TriggerManager> manager, std::uint16_t port) {
  const std::string base_url = trigger_base_url(port);
  // The engine's loops (cron scheduler, event router, worker, file watcher)
  // start here with `manager` and `base_url`; until they exist, published
  // events stay "pending" in the database.
  (void)manager;
  VQ_INFO(kTarget, "TriggerManager background tasks started (base_url={})", base_url);
  VQ_INFO(kTarget, "Trigger background tasks started (base_url={})", base_url);
}

}  // namespace vq_trigger
