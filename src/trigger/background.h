#pragma once
// Start of the trigger engine's background work once the server's listening
// port is known.
#include <cstdint>
#include <memory>

namespace vq_trigger {

struct TriggerManager;

// Works out the base address the engine's agent runs post to and starts the
// background tasks (scheduler, event router, worker, file watcher) that share
// the manager's store. Never fails.
void start_trigger_background_tasks(std::shared_ptr<TriggerManager> manager, std::uint16_t port);

}  // namespace vq_trigger
