#pragma once
// For tests that a FIFO where a file is expected never holds a thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace vq_test {

// Runs `op` on a thread of its own. When it has not returned after five
// seconds it is blocked on the FIFO `fifo`: the FIFO is opened from this side
// for a moment to let it go (a blocked reader then sees the end, a blocked
// writer a broken pipe), and the answer says it was blocked.
template <class Op>
testing::AssertionResult returns_promptly(const std::filesystem::path& fifo, Op op) {
  auto done = std::async(std::launch::async, std::move(op));
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return testing::AssertionSuccess();
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int partner = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (partner >= 0) ::close(partner);
  done.wait();
  return testing::AssertionFailure() << "blocked on the FIFO " << fifo;
}

}  // namespace vq_test
