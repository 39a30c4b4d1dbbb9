#include "infra/async/loop_runner.h"

namespace vq_infra::async {

void run_keeping_awake(boost::asio::io_context& io, std::chrono::microseconds awake_after_work) {
  if (awake_after_work <= std::chrono::microseconds::zero()) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  // run_one sleeps until a handler is ready; it and poll give 0 once the
  // context is stopped or out of work, which ends both loops. The polls do
  // not yield: a yield hands the processor to another thread for its whole
  // time slice, and an answer that arrives meanwhile waits for it (the first
  // token of relayed streams came later than without polling at all). The
  // scheduler still preempts a polling thread for one that wakes.
  while (io.run_one() > 0) {
    auto awake_until = Clock::now() + awake_after_work;
    while (!io.stopped()) {
      if (io.poll() > 0) {
        awake_until = Clock::now() + awake_after_work;
      } else if (Clock::now() >= awake_until) {
        break;
      }
    }
  }
}

}  // namespace vq_infra::async
