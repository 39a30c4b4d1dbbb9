#pragma once
// Programs and tunnels a successful start leaves running: the dev server, the
// tunnel program, an in-process tunnel. Nothing in the tool that started them
// owns them any more; they are held by the io_context that ran the start and
// ended when it shuts down, like every other process the server started.
#include "infra/process/child.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace vq_tools::deployment {

void keep_running(const boost::asio::any_io_executor& ex, vq_infra::process::Child child);
// Holds `handle` (a tunnel) open; dropping it closes it.
void keep_open(const boost::asio::any_io_executor& ex, std::shared_ptr<void> handle);

// A plain timer wait.
boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long);

}  // namespace vq_tools::deployment

namespace vq_tools::deployment {

// Waits for the child's exit for at most `limit`; none when the limit passed
// first (the child is left to the caller, still running).
boost::asio::awaitable<std::optional<vq_infra::process::ExitStatus>> wait_at_most(vq_infra::process::Child& child,
                                                                                 std::chrono::milliseconds limit);

}  // namespace vq_tools::deployment
