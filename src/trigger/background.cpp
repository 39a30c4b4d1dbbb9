/*
 * Builds the trigger engine's background loops over the manager's storage and publisher, and
 * spawns each detached on one executor. The cron scheduler, the event router and one worker each
 * run inside a small coroutine that holds its shared_ptr, so each object lives as long as its
 * loop. The file-watch engine is started through its own spawn. All of them share the one stop
 * flag.
 */
#include "trigger/background.h"

#include "infra/log/log.h"
#include "trigger/file_watch/engine.h"
#include "trigger/manager.h"
#include "trigger/router.h"
#include "trigger/scheduler.h"
#include "trigger/worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vq_trigger {

namespace {
constexpr const char* kTarget = "vq_trigger::manager";

// Taking the shared_ptr by value keeps the scheduler alive until run finishes, long after the
// caller's local copy is gone.
boost::asio::awaitable<void> run_scheduler(std::shared_ptr<CronScheduler> scheduler, StopFlag stop) {
  co_await scheduler->run(std::move(stop));
}
boost::asio::awaitable<void> run_router(std::shared_ptr<EventRouter> router, StopFlag stop) {
  co_await router->run(std::move(stop));
}
boost::asio::awaitable<void> run_worker(std::shared_ptr<Worker> worker, StopFlag stop) {
  co_await worker->run(std::move(stop));
}
}  // namespace

void start_trigger_background_tasks(std::shared_ptr<TriggerManager> manager, std::uint16_t port,
                                    boost::asio::any_io_executor ex, StopFlag stop) {
  const std::string base_url = trigger_base_url(port);
  auto scheduler = std::make_shared<CronScheduler>(manager->storage, manager->publisher);
  boost::asio::co_spawn(ex, run_scheduler(scheduler, stop), boost::asio::detached);

  RouterSettings router_settings;
  // The base URL is the only router setting changed from the RouterSettings defaults.
  router_settings.default_params["base_url"] = base_url;
  auto router = std::make_shared<EventRouter>(manager->storage, std::move(router_settings), manager->publisher);
  boost::asio::co_spawn(ex, run_router(router, stop), boost::asio::detached);

  // The worker gets the storage and default settings but no publisher.
  auto worker = std::make_shared<Worker>(manager->storage, WorkerSettings{});
  boost::asio::co_spawn(ex, run_worker(worker, stop), boost::asio::detached);

  FileTriggerEDA::spawn(std::make_shared<FileTriggerEDA>(manager->storage, manager->publisher), ex, stop);

  VQ_INFO(kTarget, "TriggerManager background tasks started (base_url={})", base_url);
  VQ_INFO(kTarget, "Trigger background tasks started (base_url={})", base_url);
}

}  // namespace vq_trigger
