#pragma once
// The cron scheduler: once a second it publishes an event for every active
// schedule trigger whose next run has come, and stores the trigger's
// following run. File-watch rows of the same table belong to the file-watch
// engine and are skipped.
#include "trigger/event_publisher.h"
#include "trigger/loop_support.h"
#include "trigger/storage.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_trigger {

class CronScheduler {
 public:
  CronScheduler(std::shared_ptr<storage::TriggerStorage> storage, std::shared_ptr<EventPublisher> publisher,
                WallClock clock = system_wall_clock());

  // Passes one second apart until `stop` is set.
  boost::asio::awaitable<void> run(StopFlag stop);

  // One pass: every tenth pass (the first included) reloads the triggers,
  // then every due trigger fires.
  boost::asio::awaitable<void> pass();

 private:
  boost::asio::awaitable<void> reload();
  boost::asio::awaitable<void> fire_if_due(storage::Json& trigger, std::chrono::system_clock::time_point now);

  std::shared_ptr<storage::TriggerStorage> storage_;
  std::shared_ptr<EventPublisher> publisher_;
  WallClock clock_;
  std::vector<storage::Json> working_;
  std::uint32_t passes_ = 0;
  // Change times are compared in the database's own timestamp form.
  std::optional<std::string> last_sync_;
};

// Recomputes and stores one trigger's next run. A "once" keeps its stored
// time: it is armed by the task API when written and disarmed after it fired,
// so neither a restart nor a touched row can make it fire again; one written
// paused (no time) is armed here once it is active and has never published.
// At start a
// recurring trigger whose stored run already passed keeps it, so a run missed
// while the server was down fires once.
void reinit_next_time(storage::Store& store, const storage::Json& trigger, bool at_start,
                      std::chrono::system_clock::time_point now);

}  // namespace vq_trigger
