#pragma once
// Watches one child process of the server until it exits, and reaps it.
// The exit is seen through a pidfd (polled where the kernel has none), so a
// later process that reuses the pid can never be mistaken for it; until the
// child is reaped its pid, group id and session id stay reserved, so
// signalling them cannot reach a stranger.
//
// Used by Child and by the pseudo-terminal; both start their process and
// hand the pid over at once. Until it is reaped, the process is on the list
// of started processes that shutdown ends (see started.h).
#include "infra/process/error.h"
#include "infra/process/started.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <sys/types.h>

namespace vq_infra::process {

class ExitWatch {
 public:
  // `signal_all` reaches what the process leads; `polite_signal` asks it to end.
  ExitWatch(const boost::asio::any_io_executor& ex, pid_t pid, Leads leads, SignalAll signal_all,
            int polite_signal);
  ExitWatch(ExitWatch&&) noexcept = default;
  ExitWatch& operator=(ExitWatch&&) noexcept = default;

  pid_t pid() const { return pid_; }
  const std::optional<ExitStatus>& status() const { return status_; }
  // The process has ended but is not reaped yet (its ids are still reserved).
  bool ended_unreaped() const;
  // Reaps the process if it has ended; never blocks.
  std::optional<ExitStatus> try_reap();
  // Waits until the process has ended, without reaping it. Cancelling the
  // wait gives ProcessError::Kind::Cancelled.
  boost::asio::awaitable<std::expected<void, ProcessError>> wait_ended();

  // For a process that is being dropped: waits up to `grace` on the blocking
  // pool for it to end, then sends SIGKILL to all it leads (while the ids are
  // still reserved) and reaps it.
  void reap_in_background(std::chrono::milliseconds grace);

 private:
  pid_t pid_;
  SignalAll signal_all_;
  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace vq_infra::process
