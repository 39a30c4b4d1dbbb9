#pragma once
// Start of the trigger engine's background work once the server's listening
// port is known.
#include "trigger/loop_support.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace vq_trigger {

struct TriggerManager;

// Works out the base address the engine's agent runs post to and starts, on
// `ex`, the loops that share the manager's store: the cron scheduler, the
// event router, one worker and the file-watch engine. Each ends at its next
// check once `stop` is set. Never fails.
void start_trigger_background_tasks(std::shared_ptr<TriggerManager> manager, std::uint16_t port,
                                    boost::asio::any_io_executor ex, StopFlag stop);

}  // namespace vq_trigger
